// File: app/flags.hpp
//
// The command line: one command, flags only. Flags are declared once in a
// table (name, type, default, help text, hidden or not); parsing yields their
// typed values and remembers which were given, since several settings consult
// the environment only when their flag was not given.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::app {

struct Flags {
  std::string apiBaseURL;
  bool http = false;
  long long httpPort = 3000;
  core::Duration timeout = std::chrono::seconds(10);
  std::string disabledTools;
  long long cacheSizeMB = 100;
  std::string branding;
  std::string channel;
  bool hosted = false;
  bool deferLoading = false;
  std::string heroTools;
  bool oauth2 = false;
  bool oauth2OpenClients = true;
  std::string oauth2Issuer;
  std::string oauth2EncryptionKey;
  std::string oauth2ClientsJSON;
  core::Duration oauth2AccessTTL = std::chrono::minutes(10);
  core::Duration oauth2RefreshTTL = std::chrono::hours(24);
  core::Duration oauth2CodeTTL = std::chrono::minutes(2);

  bool help = false;
  bool version = false;

  // Flags::changed(): whether the flag (long name without dashes) was given
  // on the command line.
  bool changed(std::string_view name) const { return given.contains(std::string(name)); }

  std::set<std::string, std::less<>> given;
};

// parseFlags(): the flags of `args` (without the program name). Errors read
// like "unknown flag: --foo" or
// `invalid argument "abc" for "--timeout" flag: time: invalid duration "abc"`.
core::Result<Flags> parseFlags(const std::vector<std::string>& args);

// helpText(): the --help output for the command `command`.
std::string helpText(std::string_view command, std::string_view branding);

// versionText(): "<command> version <version>".
std::string versionText(std::string_view command);

}  // namespace velloran::app
