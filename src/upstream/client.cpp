/*
 * Turns a service name and parameters into an HTTP request, sends it with a few retries, and maps
 * the outcome to an answer or a typed error. The three sendRequest variants share send(), which
 * picks the key, has prepareRequest() build the request and passes it to doWithRetry(). They
 * differ in what they do with a 200 answer: decode it, hand it on with its read state for
 * writeAnswer(), or return the plain bytes. A response with another status goes to statusError(),
 * which needs the key actually used, so send() reports that back.
 */
#include "upstream/client.hpp"

#include <chrono>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/defaults.hpp"
#include "core/json_decode.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "core/url.hpp"
#include "ratelimit/limiter.hpp"
#include "upstream/errors.hpp"
#include "upstream/sanitize.hpp"
#include "upstream/services.hpp"

namespace velloran::upstream {

namespace {

using namespace std::chrono_literals;

// Rewrites the query of `url` with `edit`, keys sorted.
template <class Edit>
core::Result<std::string> editQuery(const std::string& url, Edit edit) {
  // Only an unparsable URL fails here. An empty result also clears `hasQuery`, so the URL does not
  // end in a bare question mark.
  auto u = core::parseURL(url);
  if (!u) {
    return core::Wrap("failed to parse endpoint URL",
                      core::Error::Of(URLError{"parse", url, u.error()}));
  }
  QueryValues q = u->hasQuery ? parseQueryLenient(u->query) : QueryValues{};
  edit(q);
  u->query = encodeQuery(std::move(q));
  u->hasQuery = !u->query.empty();
  return u->str();
}

// Cancellation and an expired deadline are ruled out first, so they end the call even if the same
// error also matches one of the transport failures below.
bool isRetryable(const core::Error& err) {
  if (core::is(err, core::errCanceled()) || core::is(err, core::errDeadlineExceeded())) return false;
  return core::as<NetworkError>(err) != nullptr || core::is(err, errConnectionReset()) ||
         core::is(err, errUnexpectedEOF());
}

// WithAnswerStorage() and AnswerStorage() must use this same key object, or the stored value would
// not be found.
const core::ContextKey& answerStorageKey() {
  static const core::ContextKey k{"answer_storage"};
  return k;
}

}  // namespace

// The storage travels in the returned context; sendRequest() reads it back and passes it to the
// decoder for the answer's JSON.
core::Context WithAnswerStorage(const core::Context& ctx, boost::json::storage_ptr sp) {
  return ctx.withValue(answerStorageKey(), std::move(sp));
}

boost::json::storage_ptr AnswerStorage(const core::Context& ctx) {
  const std::any* v = ctx.value(answerStorageKey());
  if (v == nullptr) return {};
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so both a
  // missing and a foreign value end as a default storage_ptr, which is Boost.JSON's default memory
  // resource.
  const auto* sp = std::any_cast<boost::json::storage_ptr>(v);
  return sp == nullptr ? boost::json::storage_ptr() : *sp;
}

std::string userAgentFor(std::string_view version, std::string_view channel) {
  std::string ua = fmt::format("mcp-velloranapi/{} (actor=mcp", version);
  if (!channel.empty()) ua += fmt::format("; channel={}", channel);
  ua += ")";
  return ua;
}

// The limiter thus holds a short digest instead of the key itself. Twelve hex digits are 48 bits;
// two keys sharing them would also share a bucket.
std::string upstreamRateKey(std::string_view key) { return core::sha256Hex(key).substr(0, 12); }

core::Result<HttpRequest> prepareRequest(const RequestSettings& settings, std::string_view service,
                                         std::string_view key, const RequestParams& params) {
  const ServiceEndpoint* found = findService(service);
  HttpRequest req;
  if (settings.urls && found != nullptr) {
    // The table keeps a result per service, so a URL that could not be built fails the requests
    // for that service and not the construction of the client.
    const ServiceURLs::Entry& e = settings.urls->of(*found);
    if (!e.url) return core::Wrap("failed to build service URL", e.url.error());
    req.url = *e.url;
    req.origin = e.origin;
  } else {
    const std::string_view base =
        settings.baseURL.empty() ? defaults::kDefaultBaseURL : std::string_view(settings.baseURL);
    auto url = buildServiceURL(service, base, settings.apiDomain);
    if (!url) return core::Wrap("failed to build service URL", url.error());
    req.url = std::move(*url);
  }
  const ServiceEndpoint& row = *found;
  req.method = std::string(row.Method);
  // doWithRetry() makes a single attempt for such a service, since repeating a request that did
  // reach the upstream could perform the operation twice.
  req.sendOnce = row.NonIdempotent;
  const bool isGet = row.Method == "GET";

  // The query, edited once: a GET's parameters and output format, and the
  // key of a service that takes it in the query (it replaces any apiKey the
  // parameters had).
  const bool keyInQuery = row.AuthMethod == kAuthQuery;
  if (isGet || keyInQuery) {
    auto edited = editQuery(req.url, [&](QueryValues& q) {
      if (isGet) {
        // The parameters go in before the fixed values, so setValue() has the last word on
        // `outputFormat` and `apiKey`.
        q.insert(q.end(), params.query.begin(), params.query.end());
        if (!row.OmitOutputFormat) setValue(q, "outputFormat", "json");
      }
      if (keyInQuery) setValue(q, "apiKey", std::string(key));
    });
    if (!edited) return edited.error();
    req.url = std::move(*edited);
  }
  boost::json::object body;
  if (!isGet) {
    // Works on a copy, because the output format and perhaps the key are added to it while the
    // caller's parameters stay as they are.
    body = params.body;
    if (!row.OmitOutputFormat) body["outputFormat"] = "json";
  }

  switch (row.AuthMethod) {
    case kAuthQuery:
      break;
    case kAuthBearer:
      req.headers.push_back("Authorization: Bearer " + std::string(key));
      break;
    case kAuthBody:
      if (isGet) return core::Error::New("JSON body authentication requires a request body");
      body["apiKey"] = key;
      break;
    default:
      return core::Error::New(fmt::format("unknown authentication method: {}", row.AuthMethod));
  }

  // Encoding has to wait until after the switch, which may still have put the key into the body.
  if (!isGet) {
    req.body = encodeJsonBody(body);
    req.headers.emplace_back("Content-Type: application/json");
  }
  req.headers.push_back("User-Agent: " + settings.userAgent);
  // Taken from the final URL, after the key may have been added to its query.
  req.redactedURL = redactKeyParameters(req.url);
  return req;
}

// The initializers depend on the members' declaration order: `version_` is set before
// userAgentFor() reads it, `settings_` reads `options` before it is moved from, and `clock_` and
// `transport_` then read the stored `options_`.
Client::Client(const ClientConfig& config, std::string version, std::string branding,
               ClientOptions options)
    : version_(std::move(version)),
      token_(config.APIKey),
      branding_(std::move(branding)),
      channel_(config.Channel),
      settings_{config.BaseURL.empty() ? std::string(defaults::kDefaultBaseURL) : config.BaseURL,
                options.apiDomain.empty() ? std::string(defaults::kAPIDomain) : options.apiDomain,
                userAgentFor(version_, config.Channel), nullptr},
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : core::systemClock()),
      transport_(TransportOptions{config.Timeout, options_.httpDebug, options_.successCap,
                                  options_.errorCap, options_.debugCap}) {
  // Built here because it needs the base URL and API domain with their defaults already filled in.
  settings_.urls = std::make_shared<const ServiceURLs>(settings_.baseURL, settings_.apiDomain);
  // A rate of 0 or less leaves the limiter null, and doWithRetry() then skips the check. A burst
  // below 1 becomes 10, so 0.5 gives 10 while 1 stays 1.
  if (config.UpstreamRatePerSec > 0) {
    const double burst = config.UpstreamBurst < 1 ? 10 : config.UpstreamBurst;
    upstreamLimiter_ = ratelimit::New(config.UpstreamRatePerSec, burst, clock_);
    // Buckets idle for two hours go; the sweep runs every hour.
    upstreamLimiter_->StartSweeper(core::Context::background(), 2h);
  }
}

// Defined here because the header only forward-declares Limiter, and unique_ptr needs the complete
// type to delete it.
Client::~Client() = default;

std::string Client::GetBranding() const {
  return branding_.empty() ? std::string(defaults::kBranding) : branding_;
}

core::Result<std::string> Client::buildServiceURL(std::string_view service) const {
  return upstream::buildServiceURL(service, settings_.baseURL, settings_.apiDomain);
}

core::Result<HttpResponse> Client::send(const core::Context& ctx, std::string_view key,
                                        std::string_view service, const RequestParams& params,
                                        std::string& usedKey) {
  // A key given with the call wins over the configured token; with neither, the call fails before
  // a request is built.
  usedKey = key.empty() ? token_ : std::string(key);
  if (usedKey.empty()) return errTokenRequired();

  auto req = prepareRequest(settings_, service, usedKey, params);
  if (!req) return req.error();
  auto resp = doWithRetry(ctx, *req, usedKey);
  if (!resp) return core::Wrap("API request failed", resp.error());
  return resp;
}

JsonResult Client::sendRequest(const core::Context& ctx, std::string_view key,
                               std::string_view service, const RequestParams& params) {
  std::string usedKey;
  auto resp = send(ctx, key, service, params, usedKey);
  if (!resp) return resp.error();
  // Only 200 counts as success, so even a 204 becomes an error.
  if (resp->status != 200) return statusError(service, usedKey, *resp);
  return decodeSuccessBody(resp->body, options_.successCap, resp->cutAtCap, resp->bodyError, AnswerStorage(ctx));
}

core::Result<AnswerBody> Client::sendRequestBody(const core::Context& ctx, std::string_view key,
                                                std::string_view service, const RequestParams& params,
                                                std::span<const core::JsonRename> renames) {
  std::string usedKey;
  auto resp = send(ctx, key, service, params, usedKey);
  if (!resp) return resp.error();
  if (resp->status != 200) return statusError(service, usedKey, *resp);
  // The cut flag and read error travel with the bytes: writeAnswer() is where a truncated or
  // broken body comes to light.
  return AnswerBody{.bytes = std::move(resp->body),
                    .cap = options_.successCap,
                    .cutAtCap = resp->cutAtCap,
                    .readError = resp->bodyError,
                    .renames = renames};
}

core::Error writeAnswer(core::JsonWriter& w, const AnswerBody& answer) {
  // An answer that already holds a decoded value is written from it; otherwise the received bytes
  // are checked and written. An empty error means success.
  if (answer.decoded) {
    w.value(*answer.decoded);
    return {};
  }
  return writeSuccessBody(w, answer.bytes, answer.cap, answer.cutAtCap, answer.readError, answer.renames);
}

core::Result<std::string> Client::sendRequestRaw(const core::Context& ctx, std::string_view key,
                                                 std::string_view service,
                                                 const RequestParams& params) {
  // The token and the method are both checked before anything is sent. A service without a table
  // row passes the method check and is left to send().
  if (key.empty() && token_.empty()) return errTokenRequired();
  if (const ServiceEndpoint* row = findService(service); row != nullptr && row->Method != "GET") {
    return core::Error::New(fmt::format("sendRequestRaw only supports GET, got {} for service {}",
                                        core::quote(row->Method), core::quote(service)));
  }
  std::string usedKey;
  auto resp = send(ctx, key, service, params, usedKey);
  if (!resp) return resp.error();
  if (resp->status != 200) return statusError(service, usedKey, *resp);
  // Bytes are returned whole or not at all: an oversized body is reported as such even if reading
  // it also failed.
  if (resp->cutAtCap || resp->body.size() > options_.successCap) {
    return core::Error::New(
        fmt::format("upstream response exceeded the {}-byte cap", options_.successCap));
  }
  if (resp->bodyError) return core::Wrap("failed to read response body", resp->bodyError);
  return std::move(resp->body);
}

// With three 503 answers the waits are 20 ms and 40 ms, and the third answer is returned as a
// response, so that statusError() can still read its body.
core::Result<HttpResponse> Client::doWithRetry(const core::Context& ctx, const HttpRequest& req,
                                               std::string_view key) {
  const int attempts = req.sendOnce ? 1 : 3;
  core::Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The request is rebuilt from the same saved body on every attempt.
    if (upstreamLimiter_) {
      // Each attempt asks the limiter again, so one call can draw on the allowance up to three
      // times.
      auto [allowed, wait] = upstreamLimiter_->Allow(upstreamRateKey(key));
      if (!allowed) {
        // On a retry the earlier upstream failure is returned, as it says more than the local
        // refusal; `last` is set by then.
        if (attempt > 1) return last;
        // Whole seconds, rounded up in integers: exact even for the longest wait.
        const std::int64_t secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
        // A wait of 1200 ms is reported as 2 seconds, and a zero wait as 1.
        return core::Error::Of(TooManyRequestsError{
            "local upstream rate limit reached for this API token; the request was not sent",
            std::max<std::int64_t>(1, secs), "second", false, ""});
      }
    }

    auto resp = transport_.roundTrip(ctx, req, key);
    if (!resp) {
      // Redacted before it is stored or returned, so both exits carry the cleaned error.
      core::Error err = redactURLError(resp.error());
      if (attempt == attempts || !isRetryable(err)) return err;
      last = std::move(err);
    } else if (attempt < attempts &&
               (resp->status == 502 || resp->status == 503 || resp->status == 504)) {
      last = core::Error::Of(HTTPStatusError{resp->status, resp->statusText});
    } else {
      return resp;
    }

    const core::Duration wait = attempt * 20ms;
    core::Error waited = options_.sleep ? options_.sleep(ctx, wait) : ctx.sleepFor(wait);
    // A failed wait, such as a cancelled context, ends the call with its own error in place of the
    // attempt's.
    if (waited) return waited;
  }
  return last;
}

core::Error Client::statusError(std::string_view service, std::string_view key,
                                const HttpResponse& resp) const {
  // At most `errorCap` bytes are examined. A body that does not decode to a JSON object leaves
  // `message` empty, and the status alone then decides the error.
  const std::string_view bytes =
      std::string_view(resp.body).substr(0, std::min(resp.body.size(), options_.errorCap));
  std::string message;
  if (auto v = core::decodeJson(bytes); v.ok()) {
    if (const auto* o = v->if_object()) message = extractErrorMessage(*o);
  }

  switch (resp.status) {
    case 401:
    case 403:
      return core::Error::Of(UnauthorizedError{std::move(message)});
    case 422:
      return core::Error::Of(InvalidParamsError{std::move(message)});
    case 429: {
      const std::int64_t retryAfter =
          resp.retryAfter ? parseRetryAfter(*resp.retryAfter, clock_.now()) : 0;
      // The message must be classified before it is moved into the error below. A text that
      // matches no bucket is captured first, together with the service and body.
      auto [bucket, terminal] = classifyQuotaBucket(message);
      if (bucket.empty()) captureUnrecognized429(service, key, bytes, bucket);
      return core::Error::Of(TooManyRequestsError{std::move(message), retryAfter, bucket, terminal,
                                                  std::string(bulkAlternative(service))});
    }
    default:
      // A message from the upstream is sanitized and kept with the status; without one, the error
      // carries the status text.
      if (!message.empty()) {
        return core::Error::Of(UpstreamStatusError{resp.status, sanitizeUpstreamMessage(message)});
      }
      return core::Error::Of(HTTPStatusError{resp.status, resp.statusText});
  }
}

std::shared_ptr<Client> NewClient(const ClientConfig& config, std::string version, std::string branding,
                                  ClientOptions options) {
  return std::make_shared<Client>(config, std::move(version), std::move(branding), std::move(options));
}

}  // namespace velloran::upstream
