// velloranapi-sim: the Velloran API stand-in. Reads its flags, binds a
// loopback port, prints "listening on ADDRESS:PORT" as the first line on
// standard output and serves until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <iostream>

#include "core/defaults.hpp"
#include "core/log.hpp"
#include "sim/server.hpp"
#include "sim/sim.hpp"

namespace {

// Shown by --help after the options. It is plain text with no link to the code it describes, so a
// change to the magic words, key prefixes or control paths needs a matching edit here. A closing
// parenthesis directly followed by a double quote would end the raw string early.
constexpr const char* kFooter = R"(
Pointing the MCP server at the stand-in:
  velloranapi-sim --port 8089 &
  VELLORANAPI_API_DOMAIN=sim.localhost:8089 VELLORANAPI_TOKEN=sim-demo \
    velloranapi-mcp --api-base-url http://sim.localhost:8089
  A request is routed by the first label of its Host header plus path and
  method (Host whois-history.sim.localhost:8089 is the whois_history service).
  A Host without a known label (127.0.0.1:8089, sim.localhost:8089) is routed
  by path and method where only one service lives there.

API keys:
  Accepted: every key that starts with "sim-", and each --key. An unknown key
  gets 403, a missing one 401. The key is read only where the service expects
  it: the apiKey query parameter, "Authorization: Bearer", or "apiKey" in the
  JSON body. Account kinds by prefix:
    sim-low-...        42 credits left on every product
    sim-empty-...      0 credits; every product service answers 403
    sim-unlimited-...  every product unlimited
    sim-basic-...      basic plan: plan-gated VPN detection fields are null

Magic words, anywhere in an input as a whole word (between dots, @, /, ...):
  status-NNN         answer with status NNN (401, 403, 422, 503, 201, ...)
  ratelimit-W        429 worded per W: second, minute, hour, day, month, unknown
  retry-after-N      Retry-After: N
  retry-date-N       Retry-After as an HTTP date N seconds ahead
                     (retry-rfc850-N and retry-asctime-N for the older forms)
  flaky-N            play the fault (503 when none is named) only for the
                     first N requests carrying this input, then answer
  delay-MS           answer after MS milliseconds
  conn-reset         reset the connection instead of answering
  truncated          announce the full body, send half of it, close
  oversize           a 200 body of 32 MiB + 1 KiB
  json-array, json-string, json-number, json-bool, json-null, not-json
                     a 200 body that is not a JSON object
  unreachable        409 "Requested URL is unreachable"
  records-N          list answers hold N rows (at most 100000)
  batch-N            cursor-paged answers hold N rows per page (default 10000)
  cursor-repeat, cursor-null, cursor-absent
                     bend the nextPageSearchAfter of cursor-paged answers
  job-seconds-N      a bulk job created now takes N seconds (0: done at once)
  screenshot-datauri, screenshot-wrapped, screenshot-binary, screenshot-invalid
                     the screenshot body as a data URI, as base64 in lines of
                     76 characters ended by CR LF, as raw bytes, or not base64
  Per bulk input: whois-status-N (the record's whoisRecordStatus),
  verify-failed, verify-invalid, verify-unknown, verify-risky (e-mail).
  Examples: "status-503.example", "a@ratelimit-month.example",
  "records-5000.example.com", "https://example.com/screenshot-datauri".

Control endpoint (on any host, e.g. http://127.0.0.1:PORT):
  GET         /_sim/health       liveness
  GET         /_sim/services     the service table
  GET         /_sim/requests     the journal; ?service=NAME&since=SEQ filter it
  DELETE|POST /_sim/requests     clear the journal
  POST        /_sim/scenarios    {"service":"whois","times":2,"status":503}
                                 or a list of such objects
  GET|DELETE  /_sim/scenarios    list or drop pending scenarios
  GET         /_sim/jobs         bulk jobs and their progress
  POST        /_sim/clock        {"advanceSeconds":N}: move the job clock
  POST        /_sim/reset        forget journal, scenarios, jobs, counters
  Scenario members: service, times, match, status, body, json, contentType,
  message, quota, retryAfter, retryAfterDateIn, retryAfterDateForm, delayMs,
  reset, truncate, oversize, shape, headers, records, batch, jobSeconds,
  cursor, screenshot. Answer formats and details: sim/README.md.
  The journal holds requests as sent, API keys included; it is never logged.
)";

}  // namespace

// Returns 0 after --help, --version or a normal stop, and 1 for a bad command line or when
// listening fails.
int main(int argc, char** argv) {
  using namespace velloran;
  // The options below are bound to these members by reference: parse() writes into them, and a
  // member whose flag is absent keeps its initial value.
  sim::Config config;
  // The flag counts MiB while the config stores bytes, so the value is held here until it has been
  // parsed and range-checked.
  int maxBodyMiB = 64;
  CLI::App app{"velloranapi-sim: a stand-in for the Velloran API web services, to run, test and\n"
               "benchmark velloranapi-mcp without them. Listens on loopback only.",
               "velloranapi-sim"};
  // Must come before the add_option() calls, because an option takes these defaults when it is
  // created. It makes --help show the current value of each bound variable as the default.
  app.option_defaults()->always_capture_default();
  app.set_version_flag("--version", "velloranapi-sim " + std::string(defaults::kVersion));
  app.add_option("-p,--port", config.port, "TCP port to listen on; 0 picks a free one");
  app.add_option("--bind", config.bind, "Loopback address to listen on (127.0.0.1 or ::1)");
  // The check runs on each key given; a non-empty return value is the error message and an empty
  // one accepts the key.
  app.add_option("--key", config.keys, "Also accept this API key (repeatable)")
      ->check([](const std::string& k) -> std::string {
        if (k.empty()) return "an API key cannot be empty";
        // unsigned char matters here: where char is signed, bytes from 0x80 up would be negative
        // and refused as blanks. As written, "a b" is refused and a key with UTF-8 letters passes.
        for (unsigned char c : k) {
          if (c <= 0x20 || c == 0x7f) return "an API key cannot hold blanks or control characters";
        }
        return "";
      });
  app.add_option("--threads", config.threads, "I/O threads")->check(CLI::Range(1, 64));
  // The count is not the only bound: the journal also drops old entries once they pass 256 MiB.
  app.add_option("--journal-limit", config.journalLimit,
                 "Requests kept in the journal (oldest dropped first); 0 records nothing");
  // 0 is allowed, since JobStore::processed() treats a job with no duration as finished at once;
  // the upper end is ten minutes per input.
  app.add_option("--job-ms-per-item", config.jobMsPerItem,
                 "Pace of bulk jobs without an asked-for duration, per input")
      ->check(CLI::Range(0, 600000));
  app.add_option("--max-body-mib", maxBodyMiB, "Largest request body accepted, in MiB")
      ->check(CLI::Range(1, 1024));
  app.add_flag("-v,--verbose", config.verbose,
               "Log one line per request (method, host, path, status; never the query or headers)");
  app.footer(kFooter);
  // CLI11 reports --help and --version as exceptions derived from ParseError, so their handlers
  // must stay ahead of the general one. Otherwise both would print an error and return 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // Errors go to standard error, so a program reading standard output for the listening line
    // does not mistake them for it.
    std::cerr << "Error: " << e.what() << "\nRun velloranapi-sim --help for usage.\n";
    return 1;
  }
  // Has to follow parse(); the default of 64 becomes 67108864 bytes. The cast comes before the
  // shift, so the shift is not done in int.
  config.maxBodyBytes = static_cast<std::size_t>(maxBodyMiB) << 20;

  // Declared before the server that is built from it, and therefore destroyed after it.
  sim::Sim simulator(config);
  sim::Server server(simulator, config);
  auto port = server.listen();
  if (!port) {
    std::cerr << "Error: " << port.error().text() << "\n";
    return 1;
  }
  const std::string where = config.bind.find(':') != std::string::npos
                                ? "[" + config.bind + "]:" + std::to_string(*port)
                                : config.bind + ":" + std::to_string(*port);
  // Printed only once listen() has succeeded. std::endl flushes it, because output to a pipe is
  // usually buffered and a program waiting for this line would otherwise not see it while run() is
  // serving.
  std::cout << "listening on " << where << std::endl;
  // Logs how many extra keys there are, not the keys themselves.
  core::logf("velloranapi-sim {} listening on {} ({} I/O threads; keys: prefix \"{}\" and {} more)",
             defaults::kVersion, where, config.threads, sim::kKeyPrefix, config.keys.size());
  // Holds the main thread until the server stops, so the line after it marks a normal end.
  server.run();
  core::logf("velloranapi-sim stopped");
  return 0;
}
