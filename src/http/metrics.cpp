/*
 * Counts HTTP requests and their durations in memory and renders them, with counters kept
 * elsewhere in the server, as a Prometheus text page. The middleware times a request and, once its
 * exchange finishes, reduces path and method to a small fixed set of labels before passing them to
 * observe(), which updates three maps under one mutex. A scrape goes through handler() to
 * render(), which copies those maps under the same mutex and formats them after releasing it.
 * Tool, notice, client and OAuth figures are read from the sources in the options at scrape time,
 * so nothing is cached between scrapes.
 */
#include "http/metrics.hpp"

#include <algorithm>
#include <array>

#include "core/strings.hpp"
#include "core/text_format.hpp"

namespace velloran::http {

namespace {

// header() and sample() both put this in front of the name, so callers pass bare names such as
// "tool_calls_total".
constexpr std::string_view kPrefix = "velloranapi_mcp_";

// `help` is written unescaped, so it must stay on one line: a newline in it would break the page
// format.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(kPrefix).append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(kPrefix).append(name).append(" ").append(type).append("\n");
}

// Labels: name="value" pairs, comma-separated, in the given order.
std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out = "{";
  for (const auto& [k, v] : pairs) {
    // `out` already holds the opening brace, so a size above 1 means that a pair was written and a
    // comma is due.
    if (out.size() > 1) out.push_back(',');
    out.append(k).append("=\"").append(escapeLabelValue(v)).append("\"");
  }
  out.push_back('}');
  return out;
}

// Writes the header even when `lines` is empty, so a family with no samples yet still appears.
// Sorting whole lines gives a stable order whatever order the source delivers; in the duration
// family it puts the "_count" lines before the "_sum" lines.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::vector<std::string> lines) {
  header(out, name, type, help);
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) out.append(l).append("\n");
}

std::string sample(std::string_view name, const std::string& lbls, std::string_view value) {
  std::string s;
  s.append(kPrefix).append(name).append(lbls).append(" ").append(value);
  return s;
}

void writeFamilyCounter(std::string& out, std::string_view name, std::string_view help,
                        const toolmetrics::FamilyRecorder& rec) {
  std::vector<std::string> lines;
  for (const auto& s : rec.Snapshot()) lines.push_back(sample(name, labels({{"family", s.Family}}), std::to_string(s.Count)));
  family(out, name, "counter", help, std::move(lines));
}

}  // namespace

// Maps a request path to one of 14 label values, so clients asking for arbitrary URLs cannot
// create new series without end. Exact matches go first: "/oauth/token" keeps its name, while
// "/oauth/token/x" becomes "/oauth/other". An unknown path such as "/foo" is counted under "/",
// together with the real root.
std::string classifyPath(std::string_view path) {
  static constexpr std::array<std::string_view, 12> kOwn{
      "/", "/mcp", "/live", "/ready", "/health", "/metrics", "/favicon.ico", "/oauth/token", "/oauth/register",
      "/oauth/authorize", "/.well-known/mcp/server-card.json", "/.well-known/openai-apps-challenge"};
  if (std::find(kOwn.begin(), kOwn.end(), path) != kOwn.end()) return std::string(path);
  if (path.starts_with("/oauth/")) return "/oauth/other";
  if (path.starts_with("/.well-known/oauth-") || path.starts_with("/.well-known/openid-") ||
      path.starts_with("/mcp/.well-known/"))
    return "/.well-known/oauth";
  return "/";
}

// Case is folded first, so "get" and "GET" share a series. The fallback is lower case and so
// cannot collide with a folded name; "PATCH", for example, gives "other".
std::string classifyMethod(std::string_view method) {
  const std::string m = core::toUpperAscii(method);
  static constexpr std::array<std::string_view, 6> kOwn{"GET", "PUT", "HEAD", "POST", "DELETE", "OPTIONS"};
  if (std::find(kOwn.begin(), kOwn.end(), m) != kOwn.end()) return m;
  return "other";
}

std::string formatPromFloat(double v) { return core::formatFloat(v); }

// Escapes the three characters that would end or corrupt a quoted label value. It works in a
// single pass, so a backslash added for a quote is not escaped again: a"b becomes a\"b.
std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Metrics::Metrics(Options options) : o_(std::move(options)) {}

Handler Metrics::middleware(Handler next) {
  // The returned handler and the finish callback both hold a bare `this`, so the Metrics object
  // must outlive the server's handlers and any exchange still in progress.
  return [this, next = std::move(next)](Exchange& ex) {
    const auto start = std::chrono::steady_clock::now();
    next(ex);  // a handler that throws is not counted
    // Recording waits for the finish callback because a deferred answer may not have its final
    // status when next() returns. The measured time therefore runs from before the handler to the
    // end of the exchange.
    ex.onFinish([this, start](Exchange& e) {
      const auto method = e.req.method_string();
      observe(classifyPath(e.path()), classifyMethod(std::string_view(method.data(), method.size())),
              e.res.result_int(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
  };
}

// Expects labels already reduced by classifyPath() and classifyMethod(), since each new
// combination adds a map entry that is not removed here. Durations are keyed without the status
// code: a 200 and a 404 on GET "/mcp" make two request entries but one duration entry with a count
// of 2.
void Metrics::observe(std::string_view path, std::string_view method, int code, double seconds) {
  std::lock_guard lock(mu_);
  ++requests_[{std::string(path), std::string(method), std::to_string(code)}];
  const std::pair<std::string, std::string> key{std::string(path), std::string(method)};
  durSum_[key] += seconds;
  ++durCount_[key];
}

Handler Metrics::handler() {
  return [this](Exchange& ex) {
    ex.res.result(status::ok);
    ex.res.set(field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    ex.res.body() = render();
  };
}

// Builds the whole page. The sources `tools`, `notices`, `initializes`, `authorizations` and
// `clock` are dereferenced unchecked and must be set; `oauthErrors` and `shared` may be left out.
std::string Metrics::render() const {
  decltype(requests_) requests;
  decltype(durSum_) durSum;
  decltype(durCount_) durCount;
  {
    // One lock covers the three copies, so request counts and durations come from the same moment.
    // Formatting happens outside it, so a scrape delays observe() only for the time of the copy.
    std::lock_guard lock(mu_);
    requests = requests_;
    durSum = durSum_;
    durCount = durCount_;
  }
  std::string out;
  out.reserve(4096);

  std::vector<std::string> lines;
  for (const auto& [k, n] : requests) {
    const auto& [path, method, code] = k;
    lines.push_back(sample("http_requests_total", labels({{"path", path}, {"method", method}, {"code", code}}),
                           std::to_string(n)));
  }
  family(out, "http_requests_total", "counter",
         "Total HTTP requests served, by matched route, method, and status code.", std::move(lines));

  // The vector was moved from just above, which leaves its contents unspecified; clear() makes it
  // safely empty for the next family.
  lines.clear();
  for (const auto& [k, sum] : durSum) {
    const std::string l = labels({{"path", k.first}, {"method", k.second}});
    lines.push_back(sample("http_request_duration_seconds_sum", l, formatPromFloat(sum)));
    const auto c = durCount.find(k);
    lines.push_back(sample("http_request_duration_seconds_count", l,
                           std::to_string(c == durCount.end() ? 0 : c->second)));
  }
  // The family is declared under the base name, while its samples carry the "_sum" and "_count"
  // suffixes that the Prometheus format expects of a summary.
  family(out, "http_request_duration_seconds", "summary",
         "HTTP request duration in seconds, by matched route and method (summary without quantiles).",
         std::move(lines));

  lines.clear();
  for (const auto& s : o_.tools->Snapshot())
    lines.push_back(sample("tool_calls_total", labels({{"tool", s.Tool}, {"outcome", s.Outcome}}), std::to_string(s.Count)));
  family(out, "tool_calls_total", "counter", "MCP tool calls, by tool and outcome (success|error).", std::move(lines));

  lines.clear();
  for (const auto& s : o_.tools->ErrorSnapshot())
    lines.push_back(sample("tool_errors_total", labels({{"tool", s.Tool}, {"cause", s.Cause}}), std::to_string(s.Count)));
  family(out, "tool_errors_total", "counter", "Failed MCP tool calls, by tool and cause.", std::move(lines));

  lines.clear();
  for (const auto& s : o_.notices->Snapshot())
    lines.push_back(sample("low_balance_notices_total", labels({{"product", s.Product}}), std::to_string(s.Count)));
  family(out, "low_balance_notices_total", "counter", "Low-balance notices appended to tool responses, by product.",
         std::move(lines));

  writeFamilyCounter(out, "client_initializes_total",
                     "Successful MCP initializes, and successful server/discover calls from clients on protocol "
                     "version 2026-07-28 (which send no initialize), by client family.",
                     *o_.initializes);
  writeFamilyCounter(out, "oauth_authorizations_total",
                     "Completed OAuth authorizations (an authorization code exchanged for tokens), by client family.",
                     *o_.authorizations);

  lines.clear();
  // Without an error source the loop is skipped, but the family's header is still written below.
  if (o_.oauthErrors) {
    for (const auto& s : o_.oauthErrors())
      lines.push_back(sample("oauth_errors_total",
                             labels({{"route", s.Route}, {"error", s.Error}, {"reason", s.Reason}}),
                             std::to_string(s.Count)));
  }
  family(out, "oauth_errors_total", "counter",
         "OAuth error responses, by route, OAuth error code, and the check that refused the request.",
         std::move(lines));

  // An info-style metric: the facts are in the labels and the value stays constant. An empty
  // version or revision is shown as "unknown" rather than as an empty label.
  family(out, "build_info", "gauge", "Build metadata; the value is always 1.",
         {sample("build_info",
                 labels({{"version", o_.version.empty() ? "unknown" : o_.version},
                         {"revision", o_.revision.empty() ? "unknown" : o_.revision},
                         {"modified", o_.modified ? "true" : "false"}}),
                 "1")});
  if (o_.shared) {  // only with Redis: without it the page is as it always was
    family(out, "shared_store_up", "gauge", "Whether the Redis shared with other replicas answers (1) or not (0).",
           {sample("shared_store_up", labels({{"backend", "redis"}}), o_.shared->up() ? "1" : "0")});
  }
  // `start` has to come from the same clock as now(), or the difference means nothing.
  const double uptime = std::chrono::duration<double>(o_.clock->now() - o_.start).count();
  family(out, "uptime_seconds", "gauge", "Process uptime in seconds, computed at scrape time.",
         {std::string(kPrefix) + "uptime_seconds " + formatPromFloat(uptime)});
  return out;
}

}  // namespace velloran::http
