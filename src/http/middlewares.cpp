/*
 * Builds the links of the HTTP handler chain: a factory returns a closure that owns the next
 * handler and either calls it or fills in the answer and returns, which ends the chain. What one
 * link learns reaches the later ones through the shared Exchange: the too-large mark, the context
 * and the rewritten Mcp-Session-Id header. Response headers are set before the next handler runs,
 * so they are also on an answer that a later link gives itself. Work that must wait for the
 * finished answer is registered on the Exchange and run by runFinishers.
 */
#include "http/middlewares.hpp"

#include <boost/json/parse.hpp>

#include "callctx/values.hpp"
#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "core/url.hpp"

namespace velloran::http {

namespace {

constexpr std::string_view kCorsAllowHeaders =
    "Authorization, Content-Type, Accept, Mcp-Session-Id, Mcp-Protocol-Version, Mcp-Method, Mcp-Name";

void setCorsHeaders(std::string_view origin, Response& res) {
  res.set(field::access_control_allow_origin, origin);
  // The answer echoes the request's Origin, so a cache must keep one copy per origin. Insert adds
  // a field, where set would drop a Vary value already present.
  res.insert(field::vary, "Origin");
  res.set(field::access_control_allow_methods, "GET, POST, OPTIONS");
  res.set(field::access_control_allow_headers, kCorsAllowHeaders);
  res.set(field::access_control_expose_headers, "Mcp-Session-Id");
  res.set(field::access_control_max_age, "600");
}

// startsLikeBatch(): among the first 64 bytes, the first non-blank one is "[".
bool startsLikeBatch(std::string_view body) {
  // Only the head is scanned, so a long run of blanks costs no more than 64 steps; a body that is
  // empty or starts with 64 blanks does not count as a batch.
  const std::string_view head = body.substr(0, 64);
  for (char c : head) {
    if (!core::isJsonSpace(c)) return c == '[';
  }
  return false;
}

// bearerCandidate(): the Authorization value, trimmed, without a "bearer "
// prefix in any letter case.
std::string_view bearerCandidate(std::string_view header) {
  std::string_view v = core::trimSpace(header);
  // The value is already trimmed, so a bare "Bearer" has no trailing blank, does not match and
  // comes back as it is. A value without the prefix is returned whole.
  if (v.size() > 7 && core::equalsIgnoreCaseAscii(v.substr(0, 7), "bearer ")) v = core::trimSpace(v.substr(7));
  return v;
}

bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

}  // namespace

// Replaces the status, content type and body but keeps other headers, so a caller can set
// Retry-After first.
void setPlain(Response& res, status s, std::string body) {
  res.result(s);
  res.set(field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
}

// Runs the finishers in the order of the list. The list is moved out and cleared first, so a
// second call does not run them again, and a finisher that registers another one does not change
// the list being walked.
void runFinishers(Exchange& ex) {
  auto finishers = std::move(ex.finishers);
  ex.finishers.clear();
  for (auto& f : finishers) f(ex);
}

void writeJSONRPCError(Response& res, status s, int code, std::string_view message) {
  res.set(field::content_type, "application/json");
  res.result(s);
  std::string body = R"({"jsonrpc":"2.0","id":null,"error":{"code":)";
  body += std::to_string(code);
  body += R"(,"message":)";
  // Escaping matters here: localOriginMiddleware passes messages holding quoted header values sent
  // by the client.
  core::appendJsonString(body, message);
  body += "}}";
  res.body() = std::move(body);
}

Handler LoggingMiddleware(Handler next) {
  return [next = std::move(next)](Exchange& ex) {
    const auto start = std::chrono::steady_clock::now();
    std::string_view ua = ex.header(field::user_agent);
    // Registered before the next handler runs, so the line does not depend on that handler
    // returning normally. The user agent is copied because the view points into the request, which
    // may change before the finisher runs.
    ex.onFinish([start, ua = std::string(ua.empty() ? "(none)" : ua)](Exchange& e) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // An answer of 400 or more is a refusal or a failure.
      const int status = static_cast<int>(e.res.result_int());
      const core::LogLevel level = status >= 400 ? core::LogLevel::warn : core::LogLevel::info;
      // Checked before the text is built, so a disabled level costs no formatting.
      if (!core::logEnabled(level)) return;
      const auto m = e.req.method_string();
      const std::string_view method(m.data(), m.size());
      const auto duration = std::chrono::duration_cast<core::Duration>(elapsed);
      core::logLine(level,
                    fmt::format("{} {} (user-agent={} remote-addr={} duration={})", core::quote(method),
                                core::quote(e.path()), core::quote(ua), core::quote(e.remoteAddr),
                                core::quote(core::formatDuration(duration))),
                    {.method = method,
                     .path = e.path(),
                     .status = status,
                     .durationMs = std::chrono::duration<double, std::milli>(duration).count(),
                     .remoteAddr = e.remoteAddr,
                     .userAgent = ua});
    });
    next(ex);
  };
}

Handler securityHeadersMiddleware(Handler next) {
  return [next = std::move(next)](Exchange& ex) {
    ex.res.set(field::strict_transport_security, "max-age=31536000; includeSubDomains");
    ex.res.set("X-Content-Type-Options", "nosniff");
    ex.res.set("X-Frame-Options", "DENY");
    ex.res.set("Referrer-Policy", "no-referrer");
    next(ex);
  };
}

Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](Exchange& ex) {
    // Set before the next handler, so that a browser page can also read refusals such as the 400
    // for a batch. A request without Origin gets none of these headers.
    if (auto origin = ex.header(field::origin); !origin.empty()) setCorsHeaders(origin, ex.res);
    // Every OPTIONS request ends here, with or without an Origin; the next handler does not see
    // it.
    if (ex.req.method() == verb::options) {
      ex.res.result(status::no_content);
      return;
    }
    next(ex);
  };
}

Handler requestGuardMiddleware(Handler next, std::size_t maxBodyBytes) {
  return [next = std::move(next), maxBodyBytes](Exchange& ex) {
    // An empty body alone does not end the checks: the mark may already be set on a request whose
    // body was never kept.
    if (ex.req.method() != verb::post || (ex.req.body().empty() && !ex.bodyTooLarge)) return next(ex);
    // The limit itself is allowed: with 1000, a body of 1000 bytes passes and one of 1001 is
    // marked and dropped.
    if (maxBodyBytes > 0 && ex.req.body().size() > maxBodyBytes) {
      ex.bodyTooLarge = true;
      ex.req.body().clear();
    }
    if (ex.bodyTooLarge) {
      ex.closeAfter = true;  // the rest of the body was not read
      return next(ex);
    }
    if (startsLikeBatch(ex.req.body())) {
      return writeJSONRPCError(ex.res, status::bad_request, -32600,
                               "JSON-RPC batch requests are not supported by this server; send a single request object");
    }
    next(ex);
  };
}

Handler clientFamilyMiddleware(FamilyLookup lookup, Handler next) {
  return [lookup = std::move(lookup), next = std::move(next)](Exchange& ex) {
    const std::string_view token = bearerCandidate(ex.header(field::authorization));
    // An empty std::function throws when called, so a missing lookup is tested too. An unknown
    // token is not refused here; the request goes on with its context unchanged.
    if (!token.empty() && lookup) {
      if (std::string family = lookup(token); !family.empty())
        ex.ctx = callctx::WithClientFamily(ex.ctx, std::move(family));
    }
    next(ex);
  };
}

bool isCancelNotification(const Exchange& ex) {
  // The body of such a request may be cleared or incomplete, so it is not parsed.
  if (ex.bodyTooLarge) return false;
  boost::json::error_code ec;
  // With the error code argument, malformed JSON is reported through ec instead of an exception.
  const boost::json::value v = boost::json::parse(ex.req.body(), ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* m = v.get_object().if_contains("method");
  return m != nullptr && m->is_string() && m->get_string() == "notifications/cancelled";
}

Handler callerSessionMiddleware(Handler next) {
  return [next = std::move(next)](Exchange& ex) {
    // The key must already be in the context when this handler runs. Without one, the request
    // passes with the client's own session header untouched.
    const std::string key = callctx::TokenFromContext(ex.ctx);
    if (key.empty()) return next(ex);
    // Dates written year first sort as text: "2025-06-18" is below the bound, and so is a missing
    // header. The body is parsed only after the two cheaper tests have passed.
    if (ex.req.method() == verb::post && ex.header("Mcp-Protocol-Version") >= std::string_view("2026-07-28") &&
        isCancelNotification(ex)) {
      ex.res.result(status::accepted);
      return;
    }
    std::string scope = callctx::TokenCacheScope(key);
    // Two callers that both send session "abc" get different ids, because each one starts with the
    // scope of its own key. Without a session the scope alone is the id. The value is copied into
    // scope before the header it points to is replaced.
    if (const std::string_view session = ex.header("Mcp-Session-Id"); !session.empty()) {
      scope += "-";
      scope += session;
    }
    ex.req.set("Mcp-Session-Id", scope);
    next(ex);
  };
}

// Trims and lower-cases each name and drops empty ones: " Example.com ", "" and "*" give extra =
// {"example.com"} and any = true.
LocalOrigins LocalOrigins::of(const std::vector<std::string>& names) {
  LocalOrigins o;
  for (const std::string& piece : names) {
    const std::string name = core::toLowerAscii(core::trimSpace(piece));
    if (name == "*") o.any = true;
    if (!name.empty() && name != "*") o.extra.push_back(name);
  }
  return o;
}

// Compares whole names, so the argument must be lower-cased already and subdomains of a listed
// name do not match. A listed IPv6 address matches only when written with brackets.
bool LocalOrigins::allowsName(std::string_view lowerHost) const {
  if (any || isLoopbackName(lowerHost)) return true;
  for (const std::string& e : extra) {
    if (e == lowerHost) return true;
  }
  return false;
}

namespace {

// authorityName(): the lower-cased host of a URL that is nothing but a
// scheme-less or http(s) authority without user information ("[::1]" keeps
// its brackets, so it compares with the loopback names); empty otherwise.
std::string authorityName(const core::Result<core::URL>& u) {
  if (!u || !u->hasAuthority || !u->userinfo.empty() || !u->path.empty() || u->hasQuery || u->hasFragment ||
      u->hostKind == core::URL::HostKind::None)
    return {};
  if (u->hostKind == core::URL::HostKind::IPv6) return "[" + u->host + "]";
  return u->host;
}

}  // namespace

bool LocalOrigins::allowsHost(std::string_view hostHeader) const {
  if (any) return true;
  // A Host value is an authority without user information: host, or
  // host ":" port; read as the authority of "//" + value.
  const std::string_view text = core::trimSpace(hostHeader);
  // A missing Host header arrives here as empty text and is refused unless "*" is set.
  if (text.empty()) return false;
  const std::string name = authorityName(core::parseURL("//" + std::string(text)));
  return !name.empty() && allowsName(name);
}

bool LocalOrigins::allowsOrigin(std::string_view origin) const {
  if (any) return true;
  // An Origin is scheme "://" host [":" port] and nothing more.
  const auto parsed = core::parseURL(core::trimSpace(origin));
  // The opaque origin "null" has no http scheme and is refused here.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  const std::string name = authorityName(parsed);
  return !name.empty() && allowsName(name);
}

Handler localOriginMiddleware(LocalOrigins allowed, Handler next) {
  return [allowed = std::move(allowed), next = std::move(next)](Exchange& ex) {
    const std::string_view host = ex.header(field::host);
    const std::string_view origin = ex.header(field::origin);
    const bool hostOk = allowed.allowsHost(host);
    // Clients other than browsers usually send no Origin, so its absence is accepted; the Host
    // must pass in either case.
    if (hostOk && (origin.empty() || allowed.allowsOrigin(origin))) return next(ex);
    // When both values are bad, only the Host is named in the log and the answer.
    const std::string what = hostOk ? "Origin " + core::quote(origin) : "Host " + core::quote(host);
    core::logf(core::LogLevel::warn, "refused /mcp request with {} (only loopback hosts and origins are accepted; set "
               "VELLORANAPI_ALLOWED_HOSTS to allow more)",
               what);
    writeJSONRPCError(ex.res, status::forbidden, -32000,
                      "Forbidden: " + what +
                          " is not allowed; this server accepts only loopback hosts and origins "
                          "(VELLORANAPI_ALLOWED_HOSTS names more)");
  };
}

}  // namespace velloran::http
