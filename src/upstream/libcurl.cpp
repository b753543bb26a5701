#include "upstream/libcurl.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "core/no_destructor.hpp"

namespace velloran::upstream {

namespace {

// The name the linker would have recorded: libcurl4's (OpenSSL) build, the
// one the headers in use came from.
constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  LibCurl curl{};
  core::Error err;
};

// symbol(): `name` of `lib` into `fn`, or an error naming it.
template <class Fn>
core::Error symbol(void* lib, const char* name, Fn& fn) {
  void* p = ::dlsym(lib, name);
  if (p == nullptr) return core::Error::New(std::string("libcurl could not be loaded: ") + kLibrary + " has no " + name);
  fn = reinterpret_cast<Fn>(p);
  return {};
}

Loaded load() {
  Loaded out;
  // Never closed: handles may be cleaned up until the process ends.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    out.err = core::Error::New(std::string("libcurl could not be loaded: ") + (why ? why : kLibrary));
    return out;
  }
  LibCurl& c = out.curl;
  decltype(&::curl_global_init) globalInit = nullptr;
  for (core::Error err : {
           symbol(lib, "curl_global_init", globalInit),
           symbol(lib, "curl_easy_init", c.easy_init),
           symbol(lib, "curl_easy_cleanup", c.easy_cleanup),
           symbol(lib, "curl_easy_reset", c.easy_reset),
           symbol(lib, "curl_easy_setopt", c.easy_setopt),
           symbol(lib, "curl_easy_getinfo", c.easy_getinfo),
           symbol(lib, "curl_easy_perform", c.easy_perform),
           symbol(lib, "curl_easy_strerror", c.easy_strerror),
           symbol(lib, "curl_slist_append", c.slist_append),
           symbol(lib, "curl_slist_free_all", c.slist_free_all),
           symbol(lib, "curl_share_init", c.share_init),
           symbol(lib, "curl_share_setopt", c.share_setopt),
           symbol(lib, "curl_share_cleanup", c.share_cleanup),
           symbol(lib, "curl_multi_init", c.multi_init),
           symbol(lib, "curl_multi_cleanup", c.multi_cleanup),
           symbol(lib, "curl_multi_add_handle", c.multi_add_handle),
           symbol(lib, "curl_multi_remove_handle", c.multi_remove_handle),
           symbol(lib, "curl_multi_perform", c.multi_perform),
           symbol(lib, "curl_multi_poll", c.multi_poll),
           symbol(lib, "curl_multi_wakeup", c.multi_wakeup),
           symbol(lib, "curl_multi_info_read", c.multi_info_read),
       }) {
    if (err) {
      out.err = std::move(err);
      return out;
    }
  }
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.err = core::Error::New("libcurl could not be initialised: " + std::string(c.easy_strerror(rc)));
  }
  return out;
}

}  // namespace

core::Result<const LibCurl*> libcurl() {
  // Kept past static destruction: a transfer may still clean up its handles.
  static core::NoDestructor<Loaded> loaded(load());
  if (loaded->err) return loaded->err;
  return &loaded->curl;
}

}  // namespace velloran::upstream
