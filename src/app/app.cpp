#include "app/app.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/flags.hpp"
#include "app/launch.hpp"
#include "app/settings.hpp"
#include "core/defaults.hpp"
#include "core/log.hpp"
#include "pagination/page_token_key.hpp"

namespace velloran::app {

namespace {

int fail(const core::Error& err) {
  if (core::logOptions().format == core::LogFormat::json) {
    core::logLine(core::LogLevel::error, "Error: " + err.text());
    return 1;
  }
  const std::string line = "Error: " + err.text() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

std::string commandName(const char* argv0) {
  std::string name = argv0 ? argv0 : "";
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name.empty() ? "velloranapi-mcp" : name;
}

// limitMallocArenas(): one malloc arena per core, at least two. By default
// glibc gives each allocating thread its own arena, up to eight per core,
// each keeping its own free space: in the soak run the served memory crept
// up about 3% in 8 minutes, and with one arena per core it grew less than
// half as fast, at the same request rate. An operator who sets
// MALLOC_ARENA_MAX or GLIBC_TUNABLES decides instead. Runs before any
// thread starts.
void limitMallocArenas() {
#if defined(__GLIBC__)
  for (const char* name : {"MALLOC_ARENA_MAX", "GLIBC_TUNABLES"}) {
    if (std::getenv(name) != nullptr) return;
  }
  const unsigned arenas = std::max(2u, std::thread::hardware_concurrency());
  (void)mallopt(M_ARENA_MAX, static_cast<int>(arenas));
#endif
}

}  // namespace

int run(int argc, char** argv) {
  limitMallocArenas();
  // A client that goes away mid-reply must end serving, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string command = commandName(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto flags = parseFlags(args);
  if (!flags) return fail(flags.error());
  if (flags->help) {
    std::fputs(helpText(command, defaults::kBranding).c_str(), stdout);
    return 0;
  }
  if (flags->version) {
    std::puts(versionText(command).c_str());
    return 0;
  }

  // The log settings first, so that every line follows them; a bad one
  // stops start-up in its turn below.
  const Environment env = processEnvironment();
  if (auto log = resolveLogOptions(env)) core::setLogOptions(*log);
  auto settings = resolveSettings(*flags, env);
  if (!settings) return fail(settings.error());
  pagination::SetTokenKey(settings->pageTokenKey, settings->legacyPageTokenKey);

  if (auto err = launch(*settings)) return fail(err);
  return 0;
}

}  // namespace velloran::app
