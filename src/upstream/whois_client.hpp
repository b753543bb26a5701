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
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "upstream/params.hpp"

namespace velloran::upstream {

using JsonResult = core::Result<boost::json::object>;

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
  // GetWhoisHistory(): the raw-text members are removed from every record.
  virtual JsonResult GetWhoisHistory(Ctx ctx, Key apiKey, const GetWhoisHistoryParams& p) = 0;
};

}  // namespace velloran::upstream
