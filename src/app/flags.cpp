/*
 * Turns command-line arguments into a typed Flags value and builds the help and version texts.
 * Parsing runs in stages: value flags are first joined to their arguments, CLI11 then collects
 * each flag's value as raw text, leftovers become errors, and the text of the flags that were
 * given is converted and stored. One constant table drives both parsing and help, so a new flag
 * needs a member in Flags and a row in that table. The values a flag has when it is not given also
 * come from one place for both uses. Problems with the arguments come back as error values;
 * nothing here prints or ends the process.
 */
#include "app/flags.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <variant>

#include "core/defaults.hpp"
#include "core/text_format.hpp"

namespace velloran::app {

namespace {

using Target = std::variant<std::string Flags::*, bool Flags::*, long long Flags::*,
                            core::Duration Flags::*>;

// One row of the flag table. The alternative held in `target` fixes the flag's type as well as
// where its value goes, so there is no separate type field that could disagree with the member.
struct FlagSpec {
  std::string_view name;
  char shorthand;  // 0: none
  Target target;
  std::string_view help;
  bool hidden;
};

// The one table of flags. The help texts are the command's own; a "%s" in the
// api-base-url text is the default base URL.
const std::vector<FlagSpec>& flagSpecs() {
  // Built on first use and kept for the life of the process, so pointers to its rows, and the name
  // views used as map keys in parseFlags, stay valid.
  static const std::vector<FlagSpec> specs = {
      {"api-base-url", 0, &Flags::apiBaseURL, "Custom API base URL (%s)", false},
      {"http", 0, &Flags::http, "Enable HTTP server mode", false},
      {"http-port", 0, &Flags::httpPort, "HTTP server port (if HTTP server mode is enabled)", false},
      {"timeout", 0, &Flags::timeout, "Timeout for API requests", false},
      {"disabled-tools", 0, &Flags::disabledTools, "Comma-separated list of tools to disable", false},
      {"cache-size-mb", 0, &Flags::cacheSizeMB, "Maximum cache size in MB (0 to disable caching)", false},
      {"branding", 0, &Flags::branding, "Branding for the server", true},
      {"channel", 0, &Flags::channel,
       "Distribution channel tag (npm, docker, binary or hosted) added to the outbound User-Agent "
       "for install attribution; overrides VELLORANAPI_CHANNEL and the default this build ships with",
       false},
      {"hosted", 0, &Flags::hosted, "Enable hosted mode (fetch tokens from HTTP headers)", true},
      {"defer-loading", 0, &Flags::deferLoading,
       "Mark all tools except tool_search with defer_loading for dynamic tool discovery", false},
      {"hero-tools", 0, &Flags::heroTools,
       "Comma-separated list of tool names that stay always-loaded when --defer-loading is on (the "
       "rest are deferred). Set to empty string to defer every tool.",
       false},
      {"oauth2", 0, &Flags::oauth2, "Enable OAuth2 facade endpoints in hosted HTTP mode", false},
      {"oauth2-open-clients", 0, &Flags::oauth2OpenClients,
       "Allow OAuth2 clients without pre-registration (recommended for MCP CLI tools)", false},
      {"oauth2-issuer", 0, &Flags::oauth2Issuer, "OAuth2 issuer URL (required if --oauth2)", false},
      {"oauth2-encryption-key", 0, &Flags::oauth2EncryptionKey,
       "OAuth2 token encryption key (required if --oauth2)", false},
      {"oauth2-clients-json", 0, &Flags::oauth2ClientsJSON,
       "JSON map of pre-registered OAuth2 clients and redirect URIs", false},
      {"oauth2-access-ttl", 0, &Flags::oauth2AccessTTL, "OAuth2 access token TTL", false},
      {"oauth2-refresh-ttl", 0, &Flags::oauth2RefreshTTL, "OAuth2 refresh token TTL", false},
      {"oauth2-code-ttl", 0, &Flags::oauth2CodeTTL, "OAuth2 authorization code TTL", false},
      {"help", 'h', &Flags::help, "", false},
      {"version", 'v', &Flags::version, "", false},
  };
  return specs;
}

// The starting values for both parsing and the defaults shown in help. A plain `Flags{}` is not
// the same: its heroTools is empty, while this one carries the default list.
Flags defaults() {
  Flags f;
  f.heroTools = std::string(defaults::kDefaultHeroTools);
  return f;
}

bool isBool(const FlagSpec& s) { return std::holds_alternative<bool Flags::*>(s.target); }

// For the value "70000" and the name "http-port" the text is: invalid argument "70000" for
// "--http-port" flag: port out of range (0 to 65535). Callers pass the name without dashes.
core::Error invalidArgument(std::string_view value, std::string_view name, std::string_view why) {
  return core::Error::New("invalid argument " + core::quote(value) + " for " +
                          core::quote("--" + std::string(name)) + " flag: " + std::string(why));
}

// The boolean spellings a flag accepts: 1, t, T, TRUE, true, True and the
// matching false forms.
std::optional<bool> parseBool(std::string_view s) {
  static const std::map<std::string_view, bool> kForms = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}};
  // The match is exact, so "tRUE" or an empty string gives nullopt.
  const auto it = kForms.find(s);
  if (it == kForms.end()) return std::nullopt;
  return it->second;
}

// Converts `value` to the type of the row's target and stores it in `f`. An empty Error means
// success; on failure the member keeps its earlier value.
core::Error assign(Flags& f, const FlagSpec& spec, const std::string& value) {
  // One overload for each alternative of Target. A new alternative without an overload here does
  // not compile, which keeps the two in step.
  struct Visitor {
    Flags& f;
    const FlagSpec& spec;
    const std::string& value;
    core::Error operator()(std::string Flags::*m) const {
      f.*m = value;
      return {};
    }
    core::Error operator()(bool Flags::*m) const {
      const auto b = parseBool(value);
      if (!b) return invalidArgument(value, spec.name, "parsing " + core::quote(value) + ": invalid syntax");
      f.*m = *b;
      return {};
    }
    core::Error operator()(long long Flags::*m) const {
      long long n = 0;
      std::string_view digits = value;
      // std::from_chars accepts a leading minus but no plus, so one plus is dropped first: "+5" is
      // read as 5.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range) {
        return invalidArgument(value, spec.name, "parsing " + core::quote(value) + ": value out of range");
      }
      // All of the text must be used: "12x" stops at the "x" and is refused. The size comparison
      // tells whether a plus was dropped, which refuses "+-5"; without it that would be read as
      // -5. The empty test has to come before front(), since "+" alone leaves no characters.
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
          (digits.size() != value.size() && digits.front() == '-')) {
        return invalidArgument(value, spec.name, "parsing " + core::quote(value) + ": invalid syntax");
      }
      f.*m = n;
      return {};
    }
    core::Error operator()(core::Duration Flags::*m) const {
      auto d = core::parseDuration(value);
      if (!d) return invalidArgument(value, spec.name, d.error().text());
      f.*m = *d;
      return {};
    }
  };
  return std::visit(Visitor{f, spec, value}, spec.target);
}

// Exact long names only, without dashes; an abbreviation finds nothing. The result points into the
// static table.
const FlagSpec* findLong(std::string_view name) {
  for (const auto& s : flagSpecs()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A value flag written without "=" takes the next argument as its value,
// whatever it looks like: "--disabled-tools --http" disables a tool named
// "--http" and leaves HTTP mode off, and "--oauth2-encryption-key -Abc" keeps
// the key. CLI11 would read an argument that starts with "-" as the next flag,
// so each such pair is joined into "--name=value" before CLI11 sees it.
// Booleans never take the next argument. A lone "--" ends the flags.
core::Result<std::vector<std::string>> joinValueFlags(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The "--" itself is copied too, and nothing after it is joined.
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // Arguments that already hold "=", short forms such as "-h" and unknown names give a null row
    // here and go on unchanged, so that unknown ones are reported later by parseFlags.
    const FlagSpec* s = arg.starts_with("--") && arg.find('=') == std::string::npos
                            ? findLong(std::string_view(arg).substr(2))
                            : nullptr;
    if (s == nullptr || isBool(*s)) {
      out.push_back(arg);
      continue;
    }
    if (i + 1 == args.size()) return core::Error::New("flag needs an argument: " + arg);
    // Advancing `i` consumes the value, so it is not examined as a flag itself: "--timeout", "5s"
    // becomes the single argument "--timeout=5s", and "--timeout", "--" becomes "--timeout=--".
    out.push_back(arg + "=" + args[++i]);
  }
  return out;
}

}  // namespace

// Stops at the first error, so a caller gets either a complete Flags or one message.
core::Result<Flags> parseFlags(const std::vector<std::string>& args) {
  auto joined = joinValueFlags(args);
  if (!joined) return joined.error();

  CLI::App cli;
  // Called without a name, this removes CLI11's built-in help flag. The table has its own
  // "-h,--help", which would clash with it, and help is to come back as an ordinary value.
  cli.set_help_flag();
  // Unknown arguments are gathered for cli.remaining() instead of making parse() throw, so the
  // loop below can word the errors.
  cli.allow_extras();
  // CLI11 keeps references to these strings until it has parsed. A std::map does not move its
  // elements when others are added, so the references stay valid while the loop fills it.
  std::map<std::string_view, std::string> raw;
  std::map<std::string_view, CLI::Option*> options;
  for (const FlagSpec& s : flagSpecs()) {
    std::string names = s.shorthand ? std::string("-") + s.shorthand + ",--" + std::string(s.name)
                                    : "--" + std::string(s.name);
    if (isBool(s)) {
      // A bare "--http" stores the text "true", which assign() later reads like any written value.
      options[s.name] = cli.add_flag(names + "{true}", raw[s.name]);
    } else {
      // Zero values are allowed so that "--hero-tools=" counts as given with an empty string,
      // which differs from leaving the flag out.
      options[s.name] = cli.add_option(names, raw[s.name])->expected(0, 1);
    }
    // A flag given twice: the last value wins.
    options[s.name]->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  // CLI11 reads the list from its back.
  std::vector<std::string> reversed(joined->rbegin(), joined->rend());
  try {
    cli.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return core::Error::New(e.what());
  }
  // Whatever is left over is an error, and the first one decides the message.
  for (const std::string& extra : cli.remaining()) {
    if (extra.starts_with("--")) {
      // Cuts off the value, so "--foo=bar" is reported as "--foo".
      const std::string name = extra.substr(0, extra.find('='));
      return core::Error::New("unknown flag: " + name);
    }
    // A lone "-" has no letter to name and falls through to the last message.
    if (extra.starts_with("-") && extra.size() > 1) {
      return core::Error::New("unknown shorthand flag: '" + extra.substr(1, 1) + "' in " + extra);
    }
    return core::Error::New("unexpected argument " + core::quote(extra) +
                            ": this command takes flags only");
  }

  Flags f = defaults();
  for (const FlagSpec& s : flagSpecs()) {
    // Uses the count, not the value: "--http-port 3000" equals the default but still enters
    // `given`, so changed() reports it and settings can tell it from an absent flag.
    if (options[s.name]->count() == 0) continue;
    f.given.emplace(s.name);
    if (auto err = assign(f, s, raw[s.name])) return err;
  }
  // Tested on the wide integer, before anything could narrow it. The default lies in range, so a
  // failure means the flag was given and raw holds its text. Zero is accepted.
  if (f.httpPort < 0 || f.httpPort > 65535) {
    return invalidArgument(raw["http-port"], "http-port", "port out of range (0 to 65535)");
  }
  return f;
}

std::string helpText(std::string_view command, std::string_view branding) {
  const Flags d = defaults();
  struct Line {
    std::string left, usage;
  };
  std::vector<const FlagSpec*> visible;
  for (const FlagSpec& s : flagSpecs()) {
    if (!s.hidden) visible.push_back(&s);
  }
  // Sorts pointers by flag name, so the help order does not depend on the table's order.
  std::sort(visible.begin(), visible.end(), [](auto* a, auto* b) { return a->name < b->name; });

  std::vector<Line> lines;
  std::size_t width = 0;
  for (const FlagSpec* s : visible) {
    Line l;
    l.left = s->shorthand ? std::string("  -") + s->shorthand + ", --" + std::string(s->name)
                          : "      --" + std::string(s->name);
    std::string help(s->help);
    if (s->name == "help") help = "help for " + std::string(command);
    if (s->name == "version") help = "version for " + std::string(command);
    if (const auto pos = help.find("%s"); pos != std::string::npos) {
      help.replace(pos, 2, defaults::kDefaultBaseURL);
    }
    // Adds the type word to the left column and the default to the usage text. Empty strings, zero
    // integers and false booleans show no default, while durations show theirs regardless. The
    // final branch is the boolean one, which gets no type word.
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::string Flags::*>) {
            l.left += " string";
            if (!(d.*member).empty()) help += " (default " + core::quote(d.*member) + ")";
          } else if constexpr (std::is_same_v<M, long long Flags::*>) {
            l.left += " int";
            if (d.*member != 0) help += " (default " + std::to_string(d.*member) + ")";
          } else if constexpr (std::is_same_v<M, core::Duration Flags::*>) {
            l.left += " duration";
            help += " (default " + core::formatDuration(d.*member) + ")";
          } else {
            if (d.*member) help += " (default true)";
          }
        },
        s->target);
    l.usage = std::move(help);
    width = std::max(width, l.left.size());
    lines.push_back(std::move(l));
  }

  std::string out;
  out += "A Model Context Protocol (MCP) server that provides access to various ";
  out += branding;
  out += " services including WHOIS lookups, DNS queries, IP geolocation, and more through a "
         "standardized interface.\n\n";
  out += "Usage:\n  ";
  out += command;
  out += " [flags]\n\nFlags:\n";
  for (const Line& l : lines) {
    // `width` is the longest left part, so the subtraction cannot wrap below zero, and that line
    // gets three spaces. With the longest at 36 characters (--oauth2-encryption-key string), "
    // -h, --help" has 12 and gets 27 spaces; both usage texts then start after 39 characters.
    out += l.left + std::string(width - l.left.size() + 3, ' ') + l.usage + "\n";
  }
  out += R"(
Environment (values are trimmed; the VELLORANAPI_ prefix wins over the branded one):
  VELLORANAPI_TOKEN                      the API key (required in stdio mode)
  VELLORANAPI_DISABLED_TOOLS             like --disabled-tools
  VELLORANAPI_CACHE_SIZE_MB              replaces --cache-size-mb when set
  VELLORANAPI_TIMEOUT                    used when --timeout is not given
  VELLORANAPI_DEFER_LOADING              "true" or "1" turns deferral on
  VELLORANAPI_HERO_TOOLS                 used when --hero-tools is not given ("__none__": no heroes)
  VELLORANAPI_CHANNEL                    used when --channel is not given
  VELLORANAPI_UPSTREAM_RATE_PER_SEC      client-side limit of upstream requests per API key (0: off)
  VELLORANAPI_UPSTREAM_BURST             burst of that limit (default 10)
  VELLORANAPI_OAUTH2_ISSUER, VELLORANAPI_OAUTH2_ENCRYPTION_KEY, VELLORANAPI_OAUTH2_CLIENTS,
  VELLORANAPI_OAUTH2_OPEN_CLIENTS, VELLORANAPI_OAUTH2_ACCESS_TTL, VELLORANAPI_OAUTH2_REFRESH_TTL,
  VELLORANAPI_OAUTH2_CODE_TTL            the OAuth2 settings, as their flags
  VELLORANAPI_API_DOMAIN                 the upstream API domain (for staging hosts)
  VELLORANAPI_HTTP_DEBUG                 trace upstream requests to "stderr" (or "-") or to a file path
  VELLORANAPI_HTTP_BIND                  HTTP mode: the one IP address to listen on (0.0.0.0 or :: for every
                                         interface; default: 127.0.0.1 and ::1, every interface when hosted)
  VELLORANAPI_REDIS_URL                  redis://[user:password@]host:port/db (rediss:// for TLS): share caches,
                                         replay guards, rate limits and cooldowns with other replicas
  VELLORANAPI_REDIS_TIMEOUT              connect and command timeout for that Redis (default 500ms)
  VELLORANAPI_LOG_LEVEL                  debug, info (default), warn or error: the least level logged
  VELLORANAPI_LOG_FORMAT                 text (default) or json: one JSON object per line
)";
  return out;
}

std::string versionText(std::string_view command) {
  return std::string(command) + " version " + std::string(defaults::kVersion);
}

}  // namespace velloran::app
