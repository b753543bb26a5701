// File: support/fake_whois_client.hpp
//
// FakeWhoisClient: a gmock fake of the upstream client for tool tests. Every
// operation is a mock method; GetBranding() answers `branding`.
//
//   testing::StrictMock<FakeWhoisClient> client;
//   EXPECT_CALL(client, GetWhoisDetails(_, "", _)).WillOnce(Return(answer));
//   tools::WhoisTool tool(client);
//
// The constructor, the destructor and the Strict and Nice forms are compiled
// once, in fake_whois_client.cpp: instantiated in every test file, the 33
// mock methods cost most of each file's build time.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "upstream/whois_client.hpp"

namespace velloran::testing {

// Stands in for the upstream client wherever a tool takes one by reference. A test sets
// expectations on the mock methods, then runs the tool. A call with no expectation gets a warning
// from gmock on the plain class, fails the test under StrictMock and passes silently under
// NiceMock.
class FakeWhoisClient : public upstream::WhoisClient {
 public:
  using JsonResult = upstream::JsonResult;

  // Declared without a body, so that a file that includes this header does not build the setup of
  // the mock members itself.
  FakeWhoisClient();
  // gmock checks unmet expectations while the mock members are destroyed, so a missing call is
  // reported when the fake goes out of scope, not before.
  ~FakeWhoisClient() override;

  // A test may assign this at any time; the next GetBranding() call returns the new text.
  std::string branding = "velloranapi";
  // A plain override, not a mock method: a StrictMock accepts calls to it without an expectation,
  // and EXPECT_CALL cannot be used on it.
  std::string GetBranding() const override { return branding; }

  // The `override` here and on the mocks below turns a signature that differs from the base class
  // into a compile error, instead of a new method that the tool would never reach.
  MOCK_METHOD(JsonResult, GetAccountBalance, (Ctx, Key), (override));
  MOCK_METHOD(JsonResult, GetBrandAlert, (Ctx, Key, const upstream::GetBrandAlertParams&), (override));
  MOCK_METHOD(JsonResult, CreateBulkEmailVerification,
              (Ctx, Key, const upstream::CreateBulkEmailVerificationParams&), (override));
  MOCK_METHOD(JsonResult, GetBulkEmailVerificationStatus,
              (Ctx, Key, const upstream::GetBulkEmailVerificationStatusParams&), (override));
  // This and the next method take the same parameter type, so the compiler cannot tell a test that
  // it set its expectation on the wrong one of the two.
  MOCK_METHOD(JsonResult, GetBulkEmailVerificationCompleted,
              (Ctx, Key, const upstream::GetBulkEmailVerificationResultsParams&), (override));
  MOCK_METHOD(JsonResult, GetBulkEmailVerificationFailed,
              (Ctx, Key, const upstream::GetBulkEmailVerificationResultsParams&), (override));
  MOCK_METHOD(JsonResult, CreateBulkWhois, (Ctx, Key, const upstream::CreateBulkWhoisParams&), (override));
  MOCK_METHOD(JsonResult, GetBulkWhoisRecords, (Ctx, Key, const upstream::GetBulkWhoisRecordsParams&), (override));
  MOCK_METHOD(JsonResult, GetDomainCategories, (Ctx, Key, const upstream::GetDomainCategoriesParams&), (override));
  MOCK_METHOD(JsonResult, GetDNSHistory, (Ctx, Key, const upstream::GetDNSHistoryParams&), (override));
  MOCK_METHOD(JsonResult, GetDNSLookup, (Ctx, Key, const upstream::GetDNSLookupParams&), (override));
  MOCK_METHOD(JsonResult, GetDomainInfo, (Ctx, Key, const upstream::GetDomainInfoParams&), (override));
  MOCK_METHOD(JsonResult, GetDomainReputation, (Ctx, Key, const upstream::GetDomainReputationParams&), (override));
  MOCK_METHOD(JsonResult, GetDomainSubdomainDiscovery,
              (Ctx, Key, const upstream::GetDomainSubdomainDiscoveryParams&), (override));
  MOCK_METHOD(JsonResult, GetEmailVerification, (Ctx, Key, const upstream::GetEmailVerificationParams&), (override));
  MOCK_METHOD(JsonResult, GetIPGeolocationDetails,
              (Ctx, Key, const upstream::GetIPGeolocationDetailsParams&), (override));
  MOCK_METHOD(JsonResult, GetIPNetblocksDetails, (Ctx, Key, const upstream::GetIPNetblocksDetailsParams&), (override));
  MOCK_METHOD(JsonResult, GetRegistrantAlert, (Ctx, Key, const upstream::GetRegistrantAlertParams&), (override));
  MOCK_METHOD(JsonResult, GetReverseDNSDetails, (Ctx, Key, const upstream::GetReverseDNSDetailsParams&), (override));
  MOCK_METHOD(JsonResult, GetReverseIPDetails, (Ctx, Key, const upstream::GetReverseIPDetailsParams&), (override));
  MOCK_METHOD(JsonResult, GetReverseMXDetails, (Ctx, Key, const upstream::GetReverseMXDetailsParams&), (override));
  MOCK_METHOD(JsonResult, GetReverseNSDetails, (Ctx, Key, const upstream::GetReverseNSDetailsParams&), (override));
  MOCK_METHOD(JsonResult, GetReverseWhois, (Ctx, Key, const upstream::GetReverseWhoisParams&), (override));
  MOCK_METHOD(JsonResult, GetReverseWhoisAdvanced,
              (Ctx, Key, const upstream::GetReverseWhoisAdvancedParams&), (override));
  MOCK_METHOD(JsonResult, GetSSLCertificates, (Ctx, Key, const upstream::GetSSLCertificatesParams&), (override));
  MOCK_METHOD(JsonResult, GetSubdomains, (Ctx, Key, const upstream::GetSubdomainsParams&), (override));
  MOCK_METHOD(JsonResult, GetThreatIntelligenceDetails,
              (Ctx, Key, const upstream::GetThreatIntelligenceDetailsParams&), (override));
  MOCK_METHOD(JsonResult, GetTyposquatting, (Ctx, Key, const upstream::GetTyposquattingParams&), (override));
  MOCK_METHOD(JsonResult, GetVPNProxyDetection, (Ctx, Key, const upstream::GetVPNProxyDetectionParams&), (override));
  MOCK_METHOD(JsonResult, GetVPNProxyDetectionBatch,
              (Ctx, Key, const upstream::GetVPNProxyDetectionBatchParams&), (override));
  // Its result carries a string, where the other mocks return JsonResult, so a Return() written
  // for those does not fit here.
  MOCK_METHOD(core::Result<std::string>, GetWebsiteScreenshot,
              (Ctx, Key, const upstream::GetWebsiteScreenshotParams&), (override));
  MOCK_METHOD(JsonResult, GetWhoisDetails, (Ctx, Key, const upstream::GetWhoisDetailsParams&), (override));
  MOCK_METHOD(JsonResult, GetWhoisHistory, (Ctx, Key, const upstream::GetWhoisHistoryParams&), (override));
};

}  // namespace velloran::testing

// Tells each including file not to instantiate this form, so a test must link with the file that
// does. The line stands outside velloran::testing because an explicit instantiation must appear in
// a namespace that encloses the template.
extern template class ::testing::StrictMock<velloran::testing::FakeWhoisClient>;
extern template class ::testing::NiceMock<velloran::testing::FakeWhoisClient>;
