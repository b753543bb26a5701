// File: upstream/whois_client.hpp
//
// WhoisClient: the one interface through which tools reach the Velloran API.
// Each operation is one upstream call: a parameter record in, the upstream's
// JSON object (or the typed errors of errors.hpp) out. An empty `apiKey`
// means the server-wide key.
//
//   auto answer = client.GetWhoisDetails(ctx, TokenFromContext(ctx), params);
//   if (!answer) return response::Error(core::Wrap("failed to get whois details", answer.error()));
//
// Tools are tested against fakes of this interface; `Client` (client.hpp)
// is the real one. Implementations are safe for concurrent calls.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "upstream/params.hpp"

namespace velloran::upstream {

using JsonResult = core::Result<boost::json::object>;

// WithAnswerStorage(): a context whose upstream answers are decoded into
// `sp`, for a caller that uses an answer and drops it within one call: a
// monotonic arena allocates by bumping a pointer and frees all at once.
// Values hold a counted reference, so the arena lives while any value does;
// it is not safe for concurrent use, so such answers stay on one thread.
core::Context WithAnswerStorage(const core::Context& ctx, boost::json::storage_ptr sp);
boost::json::storage_ptr AnswerStorage(const core::Context& ctx);

// AnswerBody: a 200 answer as it was received, for a tool that writes it
// out without building it, with the renames its operation gives members;
// or, from a client that has only the decoded answer (the test fakes), that.
struct AnswerBody {
  std::string bytes;
  std::size_t cap = 0;       // the success-body cap it was read under
  bool cutAtCap = false;     // more arrived than `cap`
  core::Error readError;     // what ended the body early
  std::span<const core::JsonRename> renames;
  std::optional<boost::json::object> decoded;
};

// writeAnswer(): the answer's object through `w`, as JsonWriter::value
// writes the decoded, renamed object; a failure is the decoding's
// (JSONError), and nothing is written then.
core::Error writeAnswer(core::JsonWriter& w, const AnswerBody& answer);

class WhoisClient {
 public:
  virtual ~WhoisClient() = default;

  // GetBranding(): the branding, "velloranapi" when none was configured.
  virtual std::string GetBranding() const = 0;

  using Ctx = const core::Context&;
  using Key = std::string_view;

  virtual JsonResult GetAccountBalance(Ctx ctx, Key apiKey) = 0;
  virtual JsonResult GetBrandAlert(Ctx ctx, Key apiKey, const GetBrandAlertParams& p) = 0;
  virtual JsonResult CreateBulkEmailVerification(Ctx ctx, Key apiKey,
                                                 const CreateBulkEmailVerificationParams& p) = 0;
  virtual JsonResult GetBulkEmailVerificationStatus(
      Ctx ctx, Key apiKey, const GetBulkEmailVerificationStatusParams& p) = 0;
  virtual JsonResult GetBulkEmailVerificationCompleted(
      Ctx ctx, Key apiKey, const GetBulkEmailVerificationResultsParams& p) = 0;
  virtual JsonResult GetBulkEmailVerificationFailed(
      Ctx ctx, Key apiKey, const GetBulkEmailVerificationResultsParams& p) = 0;
  virtual JsonResult CreateBulkWhois(Ctx ctx, Key apiKey, const CreateBulkWhoisParams& p) = 0;
  virtual JsonResult GetBulkWhoisRecords(Ctx ctx, Key apiKey,
                                         const GetBulkWhoisRecordsParams& p) = 0;
  virtual JsonResult GetDomainCategories(Ctx ctx, Key apiKey,
                                         const GetDomainCategoriesParams& p) = 0;
  // GetDNSHistory(): the record type is sent in lower case.
  virtual JsonResult GetDNSHistory(Ctx ctx, Key apiKey, const GetDNSHistoryParams& p) = 0;
  // GetDNSLookup(): the type is validated first; a bad one fails without a call.
  virtual JsonResult GetDNSLookup(Ctx ctx, Key apiKey, const GetDNSLookupParams& p) = 0;
  virtual JsonResult GetDomainInfo(Ctx ctx, Key apiKey, const GetDomainInfoParams& p) = 0;
  virtual JsonResult GetDomainReputation(Ctx ctx, Key apiKey,
                                         const GetDomainReputationParams& p) = 0;
  virtual JsonResult GetDomainSubdomainDiscovery(Ctx ctx, Key apiKey,
                                                 const GetDomainSubdomainDiscoveryParams& p) = 0;
  // GetEmailVerification(): the check flags come back under descriptive names.
  virtual JsonResult GetEmailVerification(Ctx ctx, Key apiKey,
                                          const GetEmailVerificationParams& p) = 0;
  virtual JsonResult GetIPGeolocationDetails(Ctx ctx, Key apiKey,
                                             const GetIPGeolocationDetailsParams& p) = 0;
  virtual JsonResult GetIPNetblocksDetails(Ctx ctx, Key apiKey,
                                           const GetIPNetblocksDetailsParams& p) = 0;
  virtual JsonResult GetRegistrantAlert(Ctx ctx, Key apiKey, const GetRegistrantAlertParams& p) = 0;
  virtual JsonResult GetReverseDNSDetails(Ctx ctx, Key apiKey,
                                          const GetReverseDNSDetailsParams& p) = 0;
  virtual JsonResult GetReverseIPDetails(Ctx ctx, Key apiKey, const GetReverseIPDetailsParams& p) = 0;
  virtual JsonResult GetReverseMXDetails(Ctx ctx, Key apiKey, const GetReverseMXDetailsParams& p) = 0;
  virtual JsonResult GetReverseNSDetails(Ctx ctx, Key apiKey, const GetReverseNSDetailsParams& p) = 0;
  virtual JsonResult GetReverseWhois(Ctx ctx, Key apiKey, const GetReverseWhoisParams& p) = 0;
  virtual JsonResult GetReverseWhoisAdvanced(Ctx ctx, Key apiKey,
                                             const GetReverseWhoisAdvancedParams& p) = 0;
  virtual JsonResult GetSSLCertificates(Ctx ctx, Key apiKey, const GetSSLCertificatesParams& p) = 0;
  // GetSubdomains(): "firstSeen"/"lastSeen" come back as "...UnixTimestamp".
  virtual JsonResult GetSubdomains(Ctx ctx, Key apiKey, const GetSubdomainsParams& p) = 0;
  virtual JsonResult GetThreatIntelligenceDetails(Ctx ctx, Key apiKey,
                                                  const GetThreatIntelligenceDetailsParams& p) = 0;
  // GetTyposquatting(): Mode exactly "enriched" calls the enriched service.
  virtual JsonResult GetTyposquatting(Ctx ctx, Key apiKey, const GetTyposquattingParams& p) = 0;
  virtual JsonResult GetVPNProxyDetection(Ctx ctx, Key apiKey,
                                          const GetVPNProxyDetectionParams& p) = 0;
  virtual JsonResult GetVPNProxyDetectionBatch(Ctx ctx, Key apiKey,
                                               const GetVPNProxyDetectionBatchParams& p) = 0;
  // GetWebsiteScreenshot(): the image bytes as sent (at most 32 MiB).
  virtual core::Result<std::string> GetWebsiteScreenshot(Ctx ctx, Key apiKey,
                                                         const GetWebsiteScreenshotParams& p) = 0;
  // GetWhoisDetails(): asks for parsing when a raw text is to be parsed;
  // "estimatedDomainAge" comes back as "estimatedDomainAgeInDays".
  virtual JsonResult GetWhoisDetails(Ctx ctx, Key apiKey, const GetWhoisDetailsParams& p) = 0;
  // GetWhoisDetailsBody(): the same call, its answer as received.
  virtual core::Result<AnswerBody> GetWhoisDetailsBody(Ctx ctx, Key apiKey, const GetWhoisDetailsParams& p) {
    auto answer = GetWhoisDetails(ctx, apiKey, p);
    if (!answer) return answer.error();
    return AnswerBody{.decoded = std::move(*answer)};
  }
  // GetWhoisHistory(): the raw-text members are removed from every record.
  virtual JsonResult GetWhoisHistory(Ctx ctx, Key apiKey, const GetWhoisHistoryParams& p) = 0;
};

}  // namespace velloran::upstream
