// File: upstream/client.hpp
//
// Client: the one upstream client of the process, the real WhoisClient. It
// turns a service name and parameters into an HTTPS request (address,
// authentication, User-Agent), sends it through the optional client-side
// rate limit with a small retry policy, and turns the answer into a JSON
// object or a typed error (errors.hpp).
//
//   auto client = upstream::NewClient(config, "1.16.1", "velloranapi");
//   auto answer = client->GetDomainInfo(ctx, "", {.DomainName = "example.com"});
//
// Read-only after construction; shared by every tool call of every session.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "upstream/client_config.hpp"
#include "upstream/encoding.hpp"
#include "upstream/services.hpp"
#include "upstream/transport.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::ratelimit {
class Limiter;
}

namespace velloran::upstream {

// RequestParams: an operation's parameters on their way out: `query` for GET
// services, `body` for the others.
struct RequestParams {
  QueryValues query;
  boost::json::object body;
};

// RequestSettings: what a request is built from besides its parameters.
struct RequestSettings {
  std::string baseURL;    // empty: the default base URL
  std::string apiDomain;  // the host the service labels go in front of
  std::string userAgent;
  // The services' URLs for this base URL and domain, built once; null: each
  // request builds its own.
  std::shared_ptr<const ServiceURLs> urls;
};

// prepareRequest(): the request for `service` with `key` placed as the
// service authenticates. Errors: "failed to build service URL: ...", and the
// authentication failures ("unknown authentication method: %d", ...).
core::Result<HttpRequest> prepareRequest(const RequestSettings& settings, std::string_view service,
                                         std::string_view key, const RequestParams& params);

// userAgentFor(): "mcp-velloranapi/<version> (actor=mcp; channel=<channel>)";
// the channel part is left out when empty.
std::string userAgentFor(std::string_view version, std::string_view channel);

// upstreamRateKey(): the limiter key of an API key: the first 12 hex digits
// of its SHA-256.
std::string upstreamRateKey(std::string_view key);

// ClientOptions: the settings-dependent and test-facing parts of a client.
// Start-up fills the first two (app/settings.cpp).
struct ClientOptions {
  std::string apiDomain;  // VELLORANAPI_API_DOMAIN; empty: the built-in API domain
  std::string httpDebug;  // VELLORANAPI_HTTP_DEBUG, the request-trace setting; empty: off
  const core::Clock* clock = nullptr;  // wall clock for the limiter and Retry-After; null: system
  // The wait between attempts; default: ctx.sleepFor.
  std::function<core::Error(const core::Context&, core::Duration)> sleep;
  std::size_t successCap = kMaxSuccessBody;
  std::size_t errorCap = kMaxErrorBody;
  std::size_t debugCap = kMaxDebugBody;
};

class Client final : public WhoisClient {
 public:
  Client(const ClientConfig& config, std::string version, std::string branding,
         ClientOptions options);
  ~Client() override;

  std::string GetBranding() const override;

  // Client::sendRequest(): one call of `service`; the answer's JSON object
  // (a non-object answer comes back as {"result": value}) or a typed error.
  JsonResult sendRequest(const core::Context& ctx, std::string_view key, std::string_view service,
                         const RequestParams& params);

  // Client::sendRequestBody(): sendRequest's call, its answer as received
  // (AnswerBody) for writing out without decoding; the same failures, but
  // those of decoding, which writing the answer meets instead.
  core::Result<AnswerBody> sendRequestBody(const core::Context& ctx, std::string_view key,
                                           std::string_view service, const RequestParams& params,
                                           std::span<const core::JsonRename> renames);

  // Client::sendRequestRaw(): the body bytes of a GET service (at most
  // 32 MiB).
  core::Result<std::string> sendRequestRaw(const core::Context& ctx, std::string_view key,
                                           std::string_view service, const RequestParams& params);

  // Client::buildServiceURL(): the URL of `service` for this client.
  core::Result<std::string> buildServiceURL(std::string_view service) const;

  const std::string& userAgent() const { return settings_.userAgent; }
  const ratelimit::Limiter* upstreamLimiter() const { return upstreamLimiter_.get(); }

  // WhoisClient
  JsonResult GetAccountBalance(Ctx ctx, Key apiKey) override;
  JsonResult GetBrandAlert(Ctx ctx, Key apiKey, const GetBrandAlertParams& p) override;
  JsonResult CreateBulkEmailVerification(Ctx ctx, Key apiKey,
                                         const CreateBulkEmailVerificationParams& p) override;
  JsonResult GetBulkEmailVerificationStatus(Ctx ctx, Key apiKey,
                                            const GetBulkEmailVerificationStatusParams& p) override;
  JsonResult GetBulkEmailVerificationCompleted(
      Ctx ctx, Key apiKey, const GetBulkEmailVerificationResultsParams& p) override;
  JsonResult GetBulkEmailVerificationFailed(Ctx ctx, Key apiKey,
                                            const GetBulkEmailVerificationResultsParams& p) override;
  JsonResult CreateBulkWhois(Ctx ctx, Key apiKey, const CreateBulkWhoisParams& p) override;
  JsonResult GetBulkWhoisRecords(Ctx ctx, Key apiKey, const GetBulkWhoisRecordsParams& p) override;
  JsonResult GetDomainCategories(Ctx ctx, Key apiKey, const GetDomainCategoriesParams& p) override;
  JsonResult GetDNSHistory(Ctx ctx, Key apiKey, const GetDNSHistoryParams& p) override;
  JsonResult GetDNSLookup(Ctx ctx, Key apiKey, const GetDNSLookupParams& p) override;
  JsonResult GetDomainInfo(Ctx ctx, Key apiKey, const GetDomainInfoParams& p) override;
  JsonResult GetDomainReputation(Ctx ctx, Key apiKey, const GetDomainReputationParams& p) override;
  JsonResult GetDomainSubdomainDiscovery(Ctx ctx, Key apiKey,
                                         const GetDomainSubdomainDiscoveryParams& p) override;
  JsonResult GetEmailVerification(Ctx ctx, Key apiKey, const GetEmailVerificationParams& p) override;
  JsonResult GetIPGeolocationDetails(Ctx ctx, Key apiKey,
                                     const GetIPGeolocationDetailsParams& p) override;
  JsonResult GetIPNetblocksDetails(Ctx ctx, Key apiKey, const GetIPNetblocksDetailsParams& p) override;
  JsonResult GetRegistrantAlert(Ctx ctx, Key apiKey, const GetRegistrantAlertParams& p) override;
  JsonResult GetReverseDNSDetails(Ctx ctx, Key apiKey, const GetReverseDNSDetailsParams& p) override;
  JsonResult GetReverseIPDetails(Ctx ctx, Key apiKey, const GetReverseIPDetailsParams& p) override;
  JsonResult GetReverseMXDetails(Ctx ctx, Key apiKey, const GetReverseMXDetailsParams& p) override;
  JsonResult GetReverseNSDetails(Ctx ctx, Key apiKey, const GetReverseNSDetailsParams& p) override;
  JsonResult GetReverseWhois(Ctx ctx, Key apiKey, const GetReverseWhoisParams& p) override;
  JsonResult GetReverseWhoisAdvanced(Ctx ctx, Key apiKey,
                                     const GetReverseWhoisAdvancedParams& p) override;
  JsonResult GetSSLCertificates(Ctx ctx, Key apiKey, const GetSSLCertificatesParams& p) override;
  JsonResult GetSubdomains(Ctx ctx, Key apiKey, const GetSubdomainsParams& p) override;
  JsonResult GetThreatIntelligenceDetails(Ctx ctx, Key apiKey,
                                          const GetThreatIntelligenceDetailsParams& p) override;
  JsonResult GetTyposquatting(Ctx ctx, Key apiKey, const GetTyposquattingParams& p) override;
  JsonResult GetVPNProxyDetection(Ctx ctx, Key apiKey, const GetVPNProxyDetectionParams& p) override;
  JsonResult GetVPNProxyDetectionBatch(Ctx ctx, Key apiKey,
                                       const GetVPNProxyDetectionBatchParams& p) override;
  core::Result<std::string> GetWebsiteScreenshot(Ctx ctx, Key apiKey,
                                                 const GetWebsiteScreenshotParams& p) override;
  JsonResult GetWhoisDetails(Ctx ctx, Key apiKey, const GetWhoisDetailsParams& p) override;
  core::Result<AnswerBody> GetWhoisDetailsBody(Ctx ctx, Key apiKey, const GetWhoisDetailsParams& p) override;
  JsonResult GetWhoisHistory(Ctx ctx, Key apiKey, const GetWhoisHistoryParams& p) override;

 private:
  // send(): steps shared by sendRequest and sendRequestRaw, up to the
  // answer: key choice, request, retries.
  core::Result<HttpResponse> send(const core::Context& ctx, std::string_view key,
                                  std::string_view service, const RequestParams& params,
                                  std::string& usedKey);
  core::Result<HttpResponse> doWithRetry(const core::Context& ctx, const HttpRequest& req,
                                         std::string_view key);
  core::Error statusError(std::string_view service, std::string_view key,
                          const HttpResponse& resp) const;

  const std::string version_;
  const std::string token_;
  const std::string branding_;
  const std::string channel_;
  RequestSettings settings_;
  ClientOptions options_;
  const core::Clock& clock_;
  Transport transport_;
  std::unique_ptr<ratelimit::Limiter> upstreamLimiter_;
};

// NewClient(): the client of `config`, with the API domain and the request
// trace setting of `options` (start-up's, from VELLORANAPI_API_DOMAIN and
// VELLORANAPI_HTTP_DEBUG).
std::shared_ptr<Client> NewClient(const ClientConfig& config, std::string version, std::string branding,
                                  ClientOptions options = {});

}  // namespace velloran::upstream
