// The operations of Client: each maps its parameter record to the query or
// body of one service, applies its fix-ups, and calls sendRequest.
#include <boost/json/array.hpp>

#include "core/keyremove.hpp"
#include "core/keyreplace.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "upstream/client.hpp"
#include "upstream/errors.hpp"

namespace velloran::upstream {

namespace {

namespace json = boost::json;

// Body: a JSON body under the record conventions of params.hpp.
class Body {
 public:
  // The key is sent even when the text is empty: text("mode", "") puts "mode":"" in the body,
  // while textOmitEmpty would leave the key out. Choosing between the two therefore changes what
  // goes over the wire.
  Body& text(std::string_view k, const std::string& v) { return set(k, json::string(v)); }
  Body& textOmitEmpty(std::string_view k, const std::string& v) {
    return v.empty() ? *this : text(k, v);
  }
  Body& integer(std::string_view k, std::int64_t v) { return set(k, v); }
  // Zero counts as unset here, so this suits only fields whose record has no way to tell 0 from
  // absent. A value that must reach the upstream as 0 goes through integer() or opt().
  Body& integerOmitZero(std::string_view k, std::int64_t v) { return v == 0 ? *this : integer(k, v); }
  // The test is on presence, not on the value: an OptInt holding 0 is sent as 0, and only an unset
  // one leaves the key out.
  Body& opt(std::string_view k, const OptInt& v) { return v ? set(k, *v) : *this; }
  // The date filters several searches share; the expiry range only where
  // the record has one.
  template <class P>
  Body& dateFilters(const P& p) {
    // An empty date adds no key, so a record with only CreatedDateFrom set contributes
    // createdDateFrom and nothing else.
    textOmitEmpty("createdDateFrom", p.CreatedDateFrom).textOmitEmpty("createdDateTo", p.CreatedDateTo);
    textOmitEmpty("updatedDateFrom", p.UpdatedDateFrom).textOmitEmpty("updatedDateTo", p.UpdatedDateTo);
    // The check is made at compile time for each record type. A record without ExpiredDateFrom
    // compiles with this branch dropped, but one that has it must have ExpiredDateTo as well,
    // since only the first is tested.
    if constexpr (requires { p.ExpiredDateFrom; }) {
      textOmitEmpty("expiredDateFrom", p.ExpiredDateFrom).textOmitEmpty("expiredDateTo", p.ExpiredDateTo);
    }
    return *this;
  }
  // As with OptInt, presence decides: a flag set to false is sent as false, which is not the same
  // request as leaving it out.
  Body& opt(std::string_view k, const OptBool& v) { return v ? set(k, *v) : *this; }
  // What the plain and the advanced reverse WHOIS search share beside their terms.
  template <class P>
  Body& reverseWhoisOptions(const P& p) {
    // Returns the same builder it was called on, so callers set their own terms first and end the
    // chain with this. Both reverse WHOIS operations go through it; a key added here appears in
    // both requests.
    return textOmitEmpty("searchType", p.SearchType)
        .textOmitEmpty("mode", p.Mode)
        .opt("punycode", p.Punycode)
        .opt("includeAuditDates", p.IncludeAuditDates)
        .dateFilters(p)
        .textOmitEmpty("searchAfter", p.SearchAfter);
  }
  // Keeps two cases apart: an absent list is sent as null and a present but empty one as [].
  // listOmitEmpty() drops the key instead, so swapping one for the other changes the request.
  Body& list(std::string_view k, const std::optional<StringList>& v) {
    return v ? set(k, strings(*v)) : set(k, nullptr);
  }
  Body& list(std::string_view k, const std::optional<std::vector<std::int64_t>>& v) {
    // Passing an item function selects the general overload below, which handles the null case and
    // the copying, so numbers follow the same rule as the other lists.
    return list(k, v, [](std::int64_t n) { return json::value(n); });
  }
  // A list sent as null when absent, each item written by item().
  template <class T, class F>
  Body& list(std::string_view k, const std::optional<std::vector<T>>& v, F item) {
    if (!v) return set(k, nullptr);
    json::array a;
    a.reserve(v->size());
    // The items keep the order of the record. item() may return anything a JSON value can be built
    // from; the search term callers return whole objects.
    for (const T& t : *v) a.emplace_back(item(t));
    return set(k, std::move(a));
  }
  Body& listOmitEmpty(std::string_view k, const StringList& v) {
    // Takes a plain list, not an optional one, so "not given" and "given but empty" are the same
    // case here and both leave the key out.
    return v.empty() ? *this : set(k, strings(v));
  }
  Body& set(std::string_view k, json::value v) {
    // Indexing inserts the key when it is new and otherwise finds the existing member, so setting
    // a key twice keeps one member with the later value. The argument is taken by value and moved
    // in, which spares a copy of large lists.
    o_[k] = std::move(v);
    return *this;
  }
  // Ends the life of the builder: the members are moved out, and calling take() again would not
  // return them a second time.
  json::object take() { return std::move(o_); }

  static json::array strings(const StringList& v) {
    json::array a;
    a.reserve(v.size());
    for (const std::string& s : v) a.emplace_back(json::string(s));
    return a;
  }

 private:
  json::object o_;
};

// Query: query parameters under the same conventions.
class Query {
 public:
  Query& text(std::string_view k, const std::string& v) {
    // Appends without looking for the key, so unlike Body::set a repeated key gives two entries
    // rather than replacing the first.
    q_.emplace_back(std::string(k), v);
    return *this;
  }
  Query& textOmitEmpty(std::string_view k, const std::string& v) {
    return v.empty() ? *this : text(k, v);
  }
  Query& opt(std::string_view k, const OptInt& v) {
    // A query holds only text, so the number is written in decimal; a present 0 becomes "0" and is
    // sent.
    return v ? text(k, std::to_string(*v)) : *this;
  }
  Query& opt(std::string_view k, const OptBool& v) {
    // Flags are spelled as the words true and false, not 1 and 0. A present false is sent; an
    // unset flag adds nothing.
    return v ? text(k, *v ? "true" : "false") : *this;
  }
  QueryValues take() { return std::move(q_); }

 private:
  QueryValues q_;
};

// Both move out what the builder holds: each call passes the builder its
// chain returns, a temporary, so taking it by value would copy every body.
RequestParams query(Query& q) { return RequestParams{q.take(), {}}; }
// The reference binds to the Body& that a chain returns, and the temporary behind it lives until
// the caller's whole expression ends, so the move happens in time. A bare body(Body()) would not
// compile, as a temporary cannot bind to a non-const reference. The query half is left empty.
RequestParams body(Body& b) { return RequestParams{{}, b.take()}; }

json::object terms(const SearchTerms& t) {
  // Each side is dropped when empty, so a record with neither gives an empty object. The callers
  // set that object under basicSearchTerms regardless, so the key itself is present in the
  // request.
  return Body().listOmitEmpty("include", t.Include).listOmitEmpty("exclude", t.Exclude).take();
}

json::object filter(const DomainSubdomainFilter& f) {
  return Body().listOmitEmpty("include", f.Include).listOmitEmpty("exclude", f.Exclude).take();
}

// A search term: the field it matches, the text, and whether it excludes.
template <class T>
Body searchTerm(const T& t) {
  // Returns the builder rather than the finished object, so a caller can add members of its own
  // before take(), as the advanced reverse WHOIS search does with exactMatch.
  Body b;
  // Field and term are sent even when empty; exclude is sent only when the record sets it, so
  // true, false and unset remain three different requests.
  b.text("field", t.Field).text("term", t.Term).opt("exclude", t.Exclude);
  return b;
}

// The bulk email operations send a format every time, so an empty one has to become a real value
// first: "" gives "json", and other text passes through unchecked.
std::string formatOrJson(const std::string& format) { return format.empty() ? "json" : format; }

}  // namespace

// ---- records to parameters ----

JsonResult Client::GetAccountBalance(Ctx ctx, Key apiKey) {
  return sendRequest(ctx, apiKey, "account_balance", {});
}

JsonResult Client::GetBrandAlert(Ctx ctx, Key apiKey, const GetBrandAlertParams& p) {
  // The two lists follow different rules: absent include terms are sent as null, while empty
  // exclude terms leave their key out. The mode is sent even when empty.
  return sendRequest(ctx, apiKey, "brand_alert",
                     body(Body()
                              .list("includeSearchTerms", p.IncludeSearchTerms)
                              .listOmitEmpty("excludeSearchTerms", p.ExcludeSearchTerms)
                              .textOmitEmpty("sinceDate", p.SinceDate)
                              .text("mode", p.Mode)
                              .opt("punycode", p.Punycode)
                              .opt("withTypos", p.WithTypos)));
}

JsonResult Client::CreateBulkEmailVerification(Ctx ctx, Key apiKey,
                                               const CreateBulkEmailVerificationParams& p) {
  return sendRequest(ctx, apiKey, "bulk_email_verification_create",
                     body(Body().list("emails", p.Emails).text("format", formatOrJson(p.Format))));
}

JsonResult Client::GetBulkEmailVerificationStatus(Ctx ctx, Key apiKey,
                                                  const GetBulkEmailVerificationStatusParams& p) {
  return sendRequest(ctx, apiKey, "bulk_email_verification_status",
                     body(Body().list("ids", p.IDs).text("format", formatOrJson(p.Format))));
}

JsonResult Client::GetBulkEmailVerificationCompleted(
    Ctx ctx, Key apiKey, const GetBulkEmailVerificationResultsParams& p) {
  // The id is sent whatever its value, 0 included. GetBulkEmailVerificationFailed takes the same
  // record and builds the same body, and differs only in the service it names, so a change to one
  // request usually belongs in both.
  return sendRequest(ctx, apiKey, "bulk_email_verification_completed",
                     body(Body().integer("id", p.ID).text("format", formatOrJson(p.Format))));
}

JsonResult Client::GetBulkEmailVerificationFailed(Ctx ctx, Key apiKey,
                                                  const GetBulkEmailVerificationResultsParams& p) {
  return sendRequest(ctx, apiKey, "bulk_email_verification_failed",
                     body(Body().integer("id", p.ID).text("format", formatOrJson(p.Format))));
}

JsonResult Client::CreateBulkWhois(Ctx ctx, Key apiKey, const CreateBulkWhoisParams& p) {
  return sendRequest(ctx, apiKey, "bulk_whois_create", body(Body().list("domains", p.Domains)));
}

JsonResult Client::GetBulkWhoisRecords(Ctx ctx, Key apiKey, const GetBulkWhoisRecordsParams& p) {
  // maxRecords is sent even when it is 0, but a startIndex of 0 is left out, so a request for the
  // start of the results carries no index.
  return sendRequest(ctx, apiKey, "bulk_whois_records",
                     body(Body()
                              .text("requestId", p.RequestID)
                              .integer("maxRecords", p.MaxRecords)
                              .integerOmitZero("startIndex", p.StartIndex)));
}

JsonResult Client::GetDomainCategories(Ctx ctx, Key apiKey, const GetDomainCategoriesParams& p) {
  return sendRequest(ctx, apiKey, "categorization",
                     body(Body().text("domain", p.Domain).textOmitEmpty("url", p.URL)));
}

JsonResult Client::GetDNSHistory(Ctx ctx, Key apiKey, const GetDNSHistoryParams& p) {
  // The record type is lowercased on its way out, so a caller's "MX" is sent as "mx". Only this
  // operation does so; GetDNSLookup sends its type as given.
  return sendRequest(ctx, apiKey, "dns_history",
                     body(Body()
                              .text("recordType", core::toLowerAscii(p.RecordType))
                              .text("searchType", p.SearchType)
                              .textOmitEmpty("domainName", p.DomainName)
                              .textOmitEmpty("ipAddress", p.IPAddress)
                              .integer("limit", p.Limit)));
}

JsonResult Client::GetDNSLookup(Ctx ctx, Key apiKey, const GetDNSLookupParams& p) {
  // Runs before anything is sent, so an unknown record type costs no upstream call and comes back
  // as an ArgumentError.
  if (core::Error err = p.Validate()) return err;
  return sendRequest(ctx, apiKey, "dns_lookup",
                     query(Query().text("domainName", p.DomainName).text("type", p.Type)));
}

JsonResult Client::GetDomainInfo(Ctx ctx, Key apiKey, const GetDomainInfoParams& p) {
  return sendRequest(ctx, apiKey, "domain_info", query(Query().text("domainName", p.DomainName)));
}

JsonResult Client::GetDomainReputation(Ctx ctx, Key apiKey, const GetDomainReputationParams& p) {
  return sendRequest(ctx, apiKey, "domain_reputation",
                     query(Query().text("domainName", p.DomainName).textOmitEmpty("mode", p.Mode)));
}

JsonResult Client::GetDomainSubdomainDiscovery(Ctx ctx, Key apiKey,
                                               const GetDomainSubdomainDiscoveryParams& p) {
  Body b;
  // The optional is tested first because an absent filter must leave no key, while a present
  // filter with two empty lists still sends an empty object. This condition is why the builder is
  // a named variable here and not one chain.
  if (p.Domains) b.set("domains", filter(*p.Domains));
  if (p.Subdomains) b.set("subdomains", filter(*p.Subdomains));
  b.textOmitEmpty("sinceDate", p.SinceDate).textOmitEmpty("searchAfter", p.SearchAfter);
  // Empties b, so members have to be set above this call.
  return sendRequest(ctx, apiKey, "domain_subdomain_discovery", body(b));
}

JsonResult Client::GetEmailVerification(Ctx ctx, Key apiKey, const GetEmailVerificationParams& p) {
  auto answer = sendRequest(ctx, apiKey, "email_verification",
                            query(Query()
                                      .text("emailAddress", p.EmailAddress)
                                      .opt("validateDNS", p.ValidateUsingDNS)
                                      .opt("validateSMTP", p.ValidateUsingSMTP)
                                      .opt("checkCatchAll", p.CheckIfEmailIsCatchAll)
                                      .opt("checkFree", p.CheckIfEmailIsFree)
                                      .opt("checkDisposable", p.CheckIfEmailIsDisposable)));
  // A failed call holds no JSON value, so the error has to go back before the answer is
  // dereferenced for renaming.
  if (!answer) return answer;
  // Upstream name first, then the name callers see. None of the new names is also an old one, so
  // the order of the rows does not matter; a new row should keep that true.
  static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
      {"formatCheck", "isEmailAddressValidFormat"},
      {"smtpCheck", "canEmailReceiveMailUsingSmtp"},
      {"dnsCheck", "isDomainInEmailAddressValidDomain"},
      {"catchAllCheck", "isEmailAddressCatchAll"},
      {"freeCheck", "isEmailAddressFreeEmailService"},
      {"disposableCheck", "isEmailAddressDisposableEmailService"},
  };
  // Edits the value held inside the answer, so the same object that was received is returned, with
  // no second copy of the JSON.
  for (const auto& [from, to] : kRenames) core::keyreplace::InPlace(&*answer, from, to);
  return answer;
}

JsonResult Client::GetIPGeolocationDetails(Ctx ctx, Key apiKey,
                                           const GetIPGeolocationDetailsParams& p) {
  // None of the three ways to name the target is required here: empty ones are skipped, and a
  // record with everything unset gives an empty query.
  return sendRequest(ctx, apiKey, "ipgeolocation",
                     query(Query()
                               .textOmitEmpty("ipAddress", p.IPAddress)
                               .textOmitEmpty("domain", p.DomainName)
                               .textOmitEmpty("email", p.EmailAddress)
                               .opt("reverseIp", p.ReverseIP)));
}

JsonResult Client::GetIPNetblocksDetails(Ctx ctx, Key apiKey, const GetIPNetblocksDetailsParams& p) {
  return sendRequest(ctx, apiKey, "ip_netblocks",
                     query(Query()
                               .textOmitEmpty("ip", p.IPAddress)
                               .textOmitEmpty("org", p.Organizations)
                               .textOmitEmpty("asn", p.ASN)
                               .opt("mask", p.NetmaskValue)
                               .opt("limit", p.Limit)
                               .textOmitEmpty("from", p.FromNeedle)));
}

JsonResult Client::GetRegistrantAlert(Ctx ctx, Key apiKey, const GetRegistrantAlertParams& p) {
  // The term object is built by terms() and set directly, so basicSearchTerms is present even when
  // both of its lists are empty.
  return sendRequest(ctx, apiKey, "registrant_alert",
                     body(Body()
                              .set("basicSearchTerms", terms(p.BasicSearchTerms))
                              .textOmitEmpty("sinceDate", p.SinceDate)
                              .text("mode", p.Mode)
                              .opt("punycode", p.Punycode)
                              .opt("withTypos", p.WithTypos)));
}

JsonResult Client::GetReverseDNSDetails(Ctx ctx, Key apiKey, const GetReverseDNSDetailsParams& p) {
  // Each term becomes its own object through searchTerm(), in the order given. An absent list is
  // sent as null under terms, not left out.
  return sendRequest(ctx, apiKey, "reverse_dns",
                     body(Body()
                              .text("recordType", p.RecordType)
                              .list("terms", p.Terms,
                                    [](const GetReverseDNSDetailsTerms& t) { return searchTerm(t).take(); })
                              .opt("limit", p.Limit)
                              .opt("includeAdditionalChecks", p.IncludeAdditionalChecks)));
}

JsonResult Client::GetReverseIPDetails(Ctx ctx, Key apiKey, const GetReverseIPDetailsParams& p) {
  return sendRequest(ctx, apiKey, "reverse_ip",
                     query(Query()
                               .text("ip", p.IP)
                               .textOmitEmpty("from", p.From)
                               .opt("includeAdditionalChecks", p.IncludeAdditionalChecks)));
}

JsonResult Client::GetReverseMXDetails(Ctx ctx, Key apiKey, const GetReverseMXDetailsParams& p) {
  return sendRequest(ctx, apiKey, "reverse_mx",
                     query(Query()
                               .text("mx", p.MX)
                               .textOmitEmpty("from", p.From)
                               .opt("includeAdditionalChecks", p.IncludeAdditionalChecks)));
}

JsonResult Client::GetReverseNSDetails(Ctx ctx, Key apiKey, const GetReverseNSDetailsParams& p) {
  return sendRequest(ctx, apiKey, "reverse_ns",
                     query(Query()
                               .text("ns", p.NSHostname)
                               .textOmitEmpty("from", p.FromNeedle)
                               .opt("includeAdditionalChecks", p.IncludeAdditionalChecks)));
}

JsonResult Client::GetReverseWhois(Ctx ctx, Key apiKey, const GetReverseWhoisParams& p) {
  return sendRequest(ctx, apiKey, "reverse_whois",
                     body(Body()
                              .set("basicSearchTerms", terms(p.BasicSearchTerms))
                              .reverseWhoisOptions(p)));
}

JsonResult Client::GetReverseWhoisAdvanced(Ctx ctx, Key apiKey,
                                           const GetReverseWhoisAdvancedParams& p) {
  return sendRequest(ctx, apiKey, "reverse_whois_advanced",
                     body(Body()
                              .list("advancedSearchTerms", p.AdvancedSearchTerms,
                                    [](const AdvancedSearchTerm& t) {
                                      // searchTerm() returns a temporary builder; opt() adds to it
                                      // and take() moves its members out, all in one expression,
                                      // before the temporary is destroyed. An unset exactMatch
                                      // adds no key.
                                      return searchTerm(t).opt("exactMatch", t.ExactMatch).take();
                                    })
                              .reverseWhoisOptions(p)));
}

JsonResult Client::GetSSLCertificates(Ctx ctx, Key apiKey, const GetSSLCertificatesParams& p) {
  return sendRequest(ctx, apiKey, "ssl_certificates",
                     query(Query()
                               .text("domainName", p.DomainName)
                               .opt("withChain", p.WithChain)
                               .opt("hardRefresh", p.HardRefresh)));
}

JsonResult Client::GetSubdomains(Ctx ctx, Key apiKey, const GetSubdomainsParams& p) {
  auto answer = sendRequest(
      ctx, apiKey, "subdomains",
      query(Query().text("domainName", p.DomainName).textOmitEmpty("searchAfter", p.SearchAfter)));
  if (!answer) return answer;
  // Both names change only in a successful answer, past the check above. Code that reads this
  // answer must look for the new names, as the upstream's own are replaced.
  core::keyreplace::InPlace(&*answer, "firstSeen", "firstSeenUnixTimestamp");
  core::keyreplace::InPlace(&*answer, "lastSeen", "lastSeenUnixTimestamp");
  return answer;
}

JsonResult Client::GetThreatIntelligenceDetails(Ctx ctx, Key apiKey,
                                                const GetThreatIntelligenceDetailsParams& p) {
  return sendRequest(ctx, apiKey, "threat_intelligence",
                     query(Query().text("ioc", p.IOC).opt("size", p.Size)));
}

JsonResult Client::GetTyposquatting(Ctx ctx, Key apiKey, const GetTyposquattingParams& p) {
  // The mode picks the service and is not sent as a parameter. The match is exact, so "enriched"
  // selects the enriched service, while an empty mode, "Enriched" or any other text falls to the
  // plain check.
  const std::string_view service = p.Mode == "enriched" ? "typosquatting_enriched" : "typosquatting_check";
  return sendRequest(ctx, apiKey, service, query(Query().text("domainName", p.DomainName)));
}

JsonResult Client::GetVPNProxyDetection(Ctx ctx, Key apiKey, const GetVPNProxyDetectionParams& p) {
  return sendRequest(ctx, apiKey, "vpn_proxy_detection",
                     query(Query().text("ipAddress", p.IPAddress)));
}

JsonResult Client::GetVPNProxyDetectionBatch(Ctx ctx, Key apiKey,
                                             const GetVPNProxyDetectionBatchParams& p) {
  // The batch form sends its addresses as a list in the body, unlike the single lookup, which puts
  // one address in the query.
  return sendRequest(ctx, apiKey, "vpn_proxy_detection_batch", body(Body().list("ips", p.IPs)));
}

core::Result<std::string> Client::GetWebsiteScreenshot(Ctx ctx, Key apiKey,
                                                       const GetWebsiteScreenshotParams& p) {
  // Uses the raw call and returns its string as it came, so no JSON renaming or removal applies to
  // this answer. Each parameter is skipped when empty or unset, the URL included.
  return sendRequestRaw(ctx, apiKey, "website_screenshot",
                        query(Query()
                                  .textOmitEmpty("url", p.URL)
                                  .textOmitEmpty("type", p.Type)
                                  .textOmitEmpty("imageOutputFormat", p.ImageOutputFormat)
                                  .opt("width", p.Width)
                                  .opt("height", p.Height)
                                  .textOmitEmpty("mode", p.Mode)
                                  .opt("fullPage", p.FullPage)));
}

namespace {

// The whois answer's renamed member, at every depth.
constexpr core::JsonRename kWhoisRenames[] = {{"estimatedDomainAge", "estimatedDomainAgeInDays"}};

// The whois request; asks for parsing when a raw text is to be parsed.
RequestParams whoisDetailsRequest(const GetWhoisDetailsParams& p) {
  // A copy, because p is const and the value may be overridden below. When neither raw text is to
  // be parsed, the caller's own choice passes through, and an unset one leaves _parse out.
  OptInt parse = p.Parse;
  // Asking for either raw text wins over the caller's Parse: with Parse 0 and ParseRegistryRawText
  // 1, _parse is sent as 1. An unset option does not compare equal to 1, so it never triggers
  // this.
  if (p.ParseRegistryRawText == 1 || p.ParseRegistrarRawText == 1) parse = 1;
  return body(Body()
                  .text("domainName", p.DomainName)
                  .opt("rdap", p.QueryType)
                  .opt("preferRefresh", p.PreferRefreshEvenIfIncomplete)
                  .opt("_hardRefresh", p.ForceRefresh)
                  .opt("da", p.IncludeDomainAvailability)
                  .opt("ip", p.IncludeIPForDomainQueried)
                  .opt("ipWhois", p.GetHostIPWhoisOnNoDomainData)
                  .opt("checkProxyData", p.GetRegistrarProxyData)
                  .opt("thinWhois", p.FetchWhoisFromRegistryOnly)
                  .opt("ignoreRawTexts", p.RemoveRawText)
                  .opt("registryRawText", p.ParseRegistryRawText)
                  .opt("registrarRawText", p.ParseRegistrarRawText)
                  .opt("_parse", parse));
}

}  // namespace

JsonResult Client::GetWhoisDetails(Ctx ctx, Key apiKey, const GetWhoisDetailsParams& p) {
  // Shares its request builder with GetWhoisDetailsBody, so both forms ask the upstream for the
  // same thing; only the handling of the answer differs.
  auto answer = sendRequest(ctx, apiKey, "whois", whoisDetailsRequest(p));
  if (!answer) return answer;
  for (const core::JsonRename& r : kWhoisRenames) core::keyreplace::InPlace(&*answer, r.from, r.to);
  return answer;
}

core::Result<AnswerBody> Client::GetWhoisDetailsBody(Ctx ctx, Key apiKey, const GetWhoisDetailsParams& p) {
  // Hands the rename table to the call instead of renaming afterwards, since the result is an
  // AnswerBody and not a JSON value to edit here. Both forms read the same table, so a row added
  // there reaches both.
  return sendRequestBody(ctx, apiKey, "whois", whoisDetailsRequest(p), kWhoisRenames);
}

JsonResult Client::GetWhoisHistory(Ctx ctx, Key apiKey, const GetWhoisHistoryParams& p) {
  // The date filters close the chain. Whether the expiry range is among them depends on the fields
  // of the record, not on a flag passed here.
  auto answer = sendRequest(ctx, apiKey, "whois_history",
                            body(Body()
                                     .text("domainName", p.DomainName)
                                     .textOmitEmpty("mode", p.Mode)
                                     .opt("skipLiveWhois", p.SkipLiveWhois)
                                     .textOmitEmpty("sinceDate", p.SinceDate)
                                     .dateFilters(p)));
  if (!answer) return answer;
  // Drops these members by name from a successful answer before the caller sees it. The list is
  // fixed, so another raw member would pass through until its name is added.
  core::keyremove::InPlace(&*answer, {"rawText", "strippedText", "cleanText", "createdDateRaw",
                                      "updatedDateRaw", "expiresDateRaw"});
  return answer;
}

// ---- validation ----

core::Error GetDNSLookupParams::Validate() const {
  // Only the whole value "_all" takes this shortcut; inside a list such as "A,_all" it is checked
  // against the table like any other piece. An empty type is accepted too.
  if (Type == "_all" || Type.empty()) return {};
  for (const std::string& raw : core::split(Type, ',')) {
    // Trimming and uppercasing serve the comparison only: "a, mx" is checked as "A" and "MX",
    // while Type itself stays as the caller wrote it.
    const std::string piece(core::trimSpace(raw));
    const std::string upper = core::toUpperAscii(piece);
    bool known = false;
    // The piece is uppercase by now, so an entry of kDNSRecordTypes containing a lowercase letter
    // could never match.
    for (std::string_view t : kDNSRecordTypes) known = known || t == upper;
    if (!known) {
      std::vector<std::string> names(kDNSRecordTypes.begin(), kDNSRecordTypes.end());
      // The first unknown piece ends the check, so later ones are not reported. The message shows
      // the trimmed piece in the caller's own case and lists the allowed types, so the caller can
      // correct the call from the text alone. Being an ArgumentError, it has the category
      // BadArguments.
      return core::Error::Of(ArgumentError{"invalid DNS record type: " + core::quote(piece) +
                                           ": allowed types: " + core::join(names, ", ")});
    }
  }
  // An empty Error means success, which is what lets GetDNSLookup test the result directly in its
  // if.
  return {};
}

}  // namespace velloran::upstream
