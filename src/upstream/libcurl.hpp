// File: upstream/libcurl.hpp
//
// libcurl, opened the first time a transfer needs it instead of when the
// program starts. Its Debian build brings some thirty shared libraries
// (Kerberos, LDAP, GnuTLS, SSH, RTMP, ...), all bound at load: mapping and
// binding them cost a fresh process more time than everything else it does
// before it answers. A stdio session answers `initialize`, and an HTTP
// replica is ready, without them; the first upstream call pays once.
//
//   auto curl = upstream::libcurl();   // opened and globally initialised once
//   if (!curl) return curl.error();    // "libcurl could not be loaded: ..."
//   CURL* e = (*curl)->easy_init();
//   (*curl)->easy_setopt(e, CURLOPT_URL, url.c_str());
//
// The functions are libcurl's own, named without their `curl_` prefix. The
// library stays open until the process ends (nothing closes it), so a
// handle may be cleaned up at any time, static destruction included.
#pragma once

#include <curl/curl.h>

#include "core/error.hpp"

namespace velloran::upstream {

struct LibCurl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
};

// libcurl(): the library, opened and initialised by the first call (any
// thread; the others wait for it); the same error on every call when it
// could not be opened or lacks a function this program uses.
core::Result<const LibCurl*> libcurl();

// CurlSlist: a header list that frees itself. A line libcurl could not
// copy (out of memory) is left out and append() says false.
class CurlSlist {
 public:
  explicit CurlSlist(const LibCurl& curl) : curl_(curl) {}
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl_.slist_free_all(list_); }

  bool append(const char* line) {
    curl_slist* grown = curl_.slist_append(list_, line);
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const LibCurl& curl_;
  curl_slist* list_ = nullptr;
};

}  // namespace velloran::upstream
