// The reverse WHOIS searches and the alert tools: one argument table per
// family over a strict fake client (the exact refusal, or the request sent
// upstream), the definitions, the answers passed on unchanged, and the
// request parser the spend cap reads brand_alert calls with.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "callctx/values.hpp"
#include "lookup_test_support.hpp"
#include "support/fake_whois_client.hpp"
#include "tools/research/brand_alert_tool.hpp"
#include "tools/research/registrant_alert_tool.hpp"
#include "tools/research/reverse_whois_advanced_tool.hpp"
#include "tools/research/reverse_whois_tool.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::StrictMock;
using velloran::testing::FakeWhoisClient;
using velloran::tools::testing::ArgCase;
using velloran::tools::testing::call;
using velloran::tools::testing::flagText;
using velloran::tools::testing::kInvalidInput;
using velloran::tools::testing::pieces;
using velloran::tools::testing::runArgumentCases;

// One text for the options of both request types, so that the tables can compare a whole request
// as a string. P only needs the members named here, spelled the same in both structs.
template <class P>
std::string optionsText(const P& p) {
  // The order is created from, created to, updated from, updated to. A date that was not given
  // prints as nothing between its slashes, so four empty dates read "///".
  std::string dates = fmt::format("{}/{}/{}/{}", p.CreatedDateFrom, p.CreatedDateTo, p.UpdatedDateFrom, p.UpdatedDateTo);
  // The requires test makes this branch compile only for a P that has ExpiredDateFrom. The basic
  // request has no such member, so its dates stay at four, while the advanced request prints six
  // and shows "/////" when all are empty.
  if constexpr (requires { p.ExpiredDateFrom; }) dates += fmt::format("/{}/{}", p.ExpiredDateFrom, p.ExpiredDateTo);
  // flagText gives "-" for a flag that was not sent, which keeps an absent punycode apart from an
  // explicit false. The expected strings in the tables depend on this exact order and spacing.
  return fmt::format("type={} mode={} punycode={} audit={} dates={} after={}", p.SearchType, p.Mode,
                     flagText(p.Punycode), flagText(p.IncludeAuditDates), dates, p.SearchAfter);
}

// The terms print with a bar between pieces, so empty pieces remain visible: the argument "a,,b"
// has to come out as [a||b], and a list that was not filled as [].
std::string printed(const upstream::GetReverseWhoisParams& p) {
  return fmt::format("include={} exclude={} {}", pieces(p.BasicSearchTerms.Include), pieces(p.BasicSearchTerms.Exclude),
                     optionsText(p));
}

// The list of terms is optional in this request. value_or turns a missing list into an empty one,
// so both print as "terms=[]" and a row cannot tell them apart.
std::string printed(const upstream::GetReverseWhoisAdvancedParams& p) {
  std::string terms;
  for (const auto& t : p.AdvancedSearchTerms.value_or(std::vector<upstream::AdvancedSearchTerm>{})) {
    // Each term reads field=term:exclude:exact, with a space before every one but the first. A
    // term with only exact_match set gives "Email=*@acme.com:-:true", where the "-" shows that
    // exclude was left out and not sent as false.
    terms += fmt::format("{}{}={}:{}:{}", terms.empty() ? "" : " ", t.Field, t.Term, flagText(t.Exclude),
                         flagText(t.ExactMatch));
  }
  return fmt::format("terms=[{}] {}", terms, optionsText(p));
}

// What the tool must send when the caller gives nothing but terms: no search type, the preview
// mode, no punycode flag, and an audit flag that is sent as false. A change to any of these
// defaults breaks the rows that end with this text.
const std::string kPlain = "type= mode=preview punycode=- audit=false dates=/// after=";

// Each row holds a name, the arguments, the expected error and the expected request. An empty
// error means that the call is accepted and the request is compared; the refusal rows leave the
// request out.
TEST(ReverseWhoisTool, Arguments) {
  // Empty pieces count towards the limit of four: "a,,,," is one term and four empty pieces, hence
  // "got: 5". The search type is matched without regard to case but sent as written, as "Historic"
  // shows. Dates are checked against the calendar and not just by shape: 2023 is no leap year, so
  // 2023-02-29 is refused, and the valid updated_date_from beside it does not hide that.
  const ArgCase cases[] = {
      {"only the terms: a free count", R"({"included_search_terms":"acme"})", "",
       "include=[acme] exclude=[] " + kPlain},
      {"terms are split and trimmed", R"({"included_search_terms":"a, b ,c","excluded_search_terms":" x,y "})", "",
       "include=[a|b|c] exclude=[x|y] " + kPlain},
      {"empty pieces stay", R"({"included_search_terms":"a,,b"})", "", "include=[a||b] exclude=[] " + kPlain},
      {"an empty excluded text sends no list", R"({"included_search_terms":"a","excluded_search_terms":""})", "",
       "include=[a] exclude=[] " + kPlain},
      {"every option", R"({"included_search_terms":"a","search_type":"Historic","count_only":false,"punycode":false,)"
                       R"("include_audit_dates":true,"created_date_from":"2024-01-01","created_date_to":"2024-12-31",)"
                       R"("updated_date_from":"2025-01-01","updated_date_to":"2025-02-28","search_after":"n1"})",
       "",
       "include=[a] exclude=[] type=Historic mode=purchase punycode=false audit=true "
       "dates=2024-01-01/2024-12-31/2025-01-01/2025-02-28 after=n1"},
      {"count_only true is a preview", R"({"included_search_terms":"a","count_only":true})", "",
       "include=[a] exclude=[] " + kPlain},
      {"expiry dates are not this tool's", R"({"included_search_terms":"a","expired_date_from":"soon"})", "",
       "include=[a] exclude=[] " + kPlain},
      {"no terms", R"({})", R"(validation failed: "included_search_terms" is required and cannot be empty)"},
      {"five terms", R"({"included_search_terms":"a,b,c,d,e"})",
       "validation failed: included_search_terms can have at most 4 items, got: 5"},
      {"five excluded", R"({"included_search_terms":"a","excluded_search_terms":"a,,,,"})",
       "validation failed: excluded_search_terms can have at most 4 items, got: 5"},
      {"empty search type", R"({"included_search_terms":"a","search_type":""})",
       R"(validation failed: "search_type" is required and cannot be empty)"},
      {"unknown search type", R"({"included_search_terms":"a","search_type":"recent"})",
       "validation failed: search_type must be one of: [current historic], got: recent"},
      {"no such day", R"({"included_search_terms":"a","updated_date_from":"2024-01-01","created_date_to":"2023-02-29"})",
       "validation failed: created_date_to must be in YYYY-MM-DD format, got: 2023-02-29"},
      {"a number for the terms", R"({"included_search_terms":5})", kInvalidInput},
  };
  // The callback sets the expectation for an accepted call and hands the request back through
  // sent. The action runs later, when the tool makes its call, so it keeps a reference to sent,
  // which has to outlive that call.
  runArgumentCases<ReverseWhoisTool>("reverse_whois", cases, [](FakeWhoisClient& client, std::string& sent) {
    // The empty second argument is the caller's key: these rows carry none. WillOnce fails the row
    // if the request is missing as well as if it is sent twice.
    EXPECT_CALL(client, GetReverseWhois(_, "", _)).WillOnce([&sent](auto, auto, const auto& p) {
      sent = printed(p);
      return upstream::JsonResult(json::object{{"domainsCount", 1}});
    });
  });
}

// The 54 fields, as the enumeration message lists them.
const std::string kFieldList =
    "[DomainName RegistrarName NameServers Email WhoisServer Status "
    "RegistrantContact.City RegistrantContact.Country RegistrantContact.Email RegistrantContact.Fax "
    "RegistrantContact.FaxExtension RegistrantContact.Name RegistrantContact.Organization RegistrantContact.PostalCode "
    "RegistrantContact.State RegistrantContact.StreetAddress RegistrantContact.Telephone "
    "RegistrantContact.TelephoneExtension "
    "AdminContact.City AdminContact.Country AdminContact.Email AdminContact.Fax AdminContact.FaxExtension "
    "AdminContact.Name AdminContact.Organization AdminContact.PostalCode AdminContact.State AdminContact.StreetAddress "
    "AdminContact.Telephone AdminContact.TelephoneExtension "
    "BillingContact.City BillingContact.Country BillingContact.Email BillingContact.Fax BillingContact.FaxExtension "
    "BillingContact.Name BillingContact.Organization BillingContact.PostalCode BillingContact.State "
    "BillingContact.StreetAddress BillingContact.Telephone BillingContact.TelephoneExtension "
    "TechContact.City TechContact.Country TechContact.Email TechContact.Fax TechContact.FaxExtension TechContact.Name "
    "TechContact.Organization TechContact.PostalCode TechContact.State TechContact.StreetAddress TechContact.Telephone "
    "TechContact.TelephoneExtension]";

// Start of the refusals for search_terms that cannot be read as a list of objects. The rows append
// the detail, which names the place by a zero-based path, such as search_terms[1].exclude for a
// wrong flag in the second term.
const std::string kNotAnArray = R"(validation failed: "search_terms" must be a valid JSON array of search term objects: )";
// Same defaults as kPlain, but with five slashes, because the advanced request carries six dates.
const std::string kAdvancedPlain = "type= mode=preview punycode=- audit=false dates=///// after=";

TEST(ReverseWhoisAdvancedTool, Arguments) {
  // Two ways of counting meet here and both are part of the messages. For the third entry, an
  // unknown field is reported as search_terms[2], counted from zero, but a missing term as "search
  // term 3", counted from one. Absent, null and empty text are all "required", while an empty
  // list, or the text "null", fails for having too few terms. Names are matched without regard to
  // case, both for a field's value and for the key "Exclude", yet the field goes upstream as the
  // caller wrote it.
  const ArgCase cases[] = {
      {"one term", R"({"search_terms":[{"field":"DomainName","term":"acme"}]})", "",
       "terms=[DomainName=acme:-:-] " + kAdvancedPlain},
      {"the array as JSON text", R"({"search_terms":" [{\"field\":\"DomainName\",\"term\":\"acme\"}] "})", "",
       "terms=[DomainName=acme:-:-] " + kAdvancedPlain},
      {"flags only when given, field as written",
       R"({"search_terms":[{"field":"registrantcontact.organization","term":"Acme","exclude":false},)"
       R"({"field":"Email","term":"*@acme.com","exact_match":true,"unknown":1},)"
       R"({"field":"NameServers","term":"ns1","Exclude":true}]})",
       "",
       "terms=[registrantcontact.organization=Acme:false:- Email=*@acme.com:-:true NameServers=ns1:true:-] " +
           kAdvancedPlain},
      {"every option",
       R"({"search_terms":[{"field":"Status","term":"hold"}],"search_type":"current","count_only":false,)"
       R"("punycode":true,"include_audit_dates":false,"created_date_from":"2024-01-01","created_date_to":"2024-01-02",)"
       R"("updated_date_from":"2024-01-03","updated_date_to":"2024-01-04","expired_date_from":"2024-01-05",)"
       R"("expired_date_to":"2024-01-06","search_after":"n2"})",
       "",
       "terms=[Status=hold:-:-] type=current mode=purchase punycode=true audit=false "
       "dates=2024-01-01/2024-01-02/2024-01-03/2024-01-04/2024-01-05/2024-01-06 after=n2"},
      {"absent", R"({})", R"(validation failed: "search_terms" is required and cannot be empty)"},
      {"null", R"({"search_terms":null})", R"(validation failed: "search_terms" is required and cannot be empty)"},
      {"empty text", R"({"search_terms":""})", R"(validation failed: "search_terms" is required and cannot be empty)"},
      {"empty list", R"({"search_terms":[]})", R"(validation failed: "search_terms" must contain at least 1 search term)"},
      {"null in a text", R"({"search_terms":"null"})",
       R"(validation failed: "search_terms" must contain at least 1 search term)"},
      {"five terms",
       R"({"search_terms":[{"field":"Email","term":"a"},{"field":"Email","term":"b"},{"field":"Email","term":"c"},)"
       R"({"field":"Email","term":"d"},{"field":"Email","term":"e"}]})",
       R"(validation failed: "search_terms" must contain at most 4 search terms, got 5)"},
      {"an object", R"({"search_terms":{"field":"Email","term":"a"}})",
       kNotAnArray + "json: cannot unmarshal object into field search_terms of type []object"},
      {"a list of texts", R"({"search_terms":["DomainName"]})",
       kNotAnArray + "json: cannot unmarshal string into field search_terms[0] of type object"},
      {"a flag of the wrong type", R"({"search_terms":[{"field":"Email","term":"a"},{"field":"Email","exclude":"yes"}]})",
       kNotAnArray + "json: cannot unmarshal string into field search_terms[1].exclude of type bool"},
      {"text that is not JSON", R"({"search_terms":"[{\"field\":"})", kNotAnArray + "incomplete JSON"},
      {"no field in the first term", R"({"search_terms":[{"term":"a"}]})",
       R"(validation failed: search term 1: "field" is required)"},
      {"unknown field at index 2",
       R"({"search_terms":[{"field":"Email","term":"a"},{"field":"Email","term":"b"},{"field":"Owner","term":"c"}]})",
       "validation failed: search_terms[2].field must be one of: " + kFieldList + ", got: Owner"},
      {"no term at index 2",
       R"({"search_terms":[{"field":"Email","term":"a"},{"field":"Email","term":"b"},{"field":"Email"}]})",
       R"(validation failed: search term 3: "term" is required)"},
      {"unknown search type", R"({"search_terms":[{"field":"Email","term":"a"}],"search_type":"all"})",
       "validation failed: search_type must be one of: [current historic], got: all"},
      {"bad expiry date", R"({"search_terms":[{"field":"Email","term":"a"}],"expired_date_to":"2024-1-05"})",
       "validation failed: expired_date_to must be in YYYY-MM-DD format, got: 2024-1-05"},
      {"a flag that is not boolean", R"({"search_terms":[{"field":"Email","term":"a"}],"count_only":"no"})",
       kInvalidInput},
  };
  // The array given as JSON text and the array given directly lead to the same expected request,
  // so the comparison is made on what reaches the client and not on how the arguments looked.
  runArgumentCases<ReverseWhoisAdvancedTool>(
      "reverse_whois_advanced", cases, [](FakeWhoisClient& client, std::string& sent) {
        // This expects the advanced method only. On a strict mock, a tool that called the basic
        // search by mistake would fail the row instead of passing unnoticed.
        EXPECT_CALL(client, GetReverseWhoisAdvanced(_, "", _)).WillOnce([&sent](auto, auto, const auto& p) {
          sent = printed(p);
          return upstream::JsonResult(json::object{{"domainsCount", 1}});
        });
      });
}

TEST(ReverseWhoisTools, Definitions) {
  // No expectations are set on the client, so a mocked call made while building or reading a
  // definition fails the test.
  StrictMock<FakeWhoisClient> client;
  const ReverseWhoisTool basic(client);
  const ReverseWhoisAdvancedTool advanced(client);
  testing::expectLookupDefinition(basic.definition(), "reverse_whois", "Reverse Whois",
                                  "Find every domain whose WHOIS record contains", "(use `whois` / `whois_history`).");
  // The three escaped bytes are the UTF-8 form of an em dash. The space after them matters: a hex
  // escape takes in every hex digit that follows, so a letter from a to f placed there would
  // become part of it.
  testing::expectLookupDefinition(advanced.definition(), "reverse_whois_advanced", "Reverse Whois Advanced",
                                  "Find domains using field-specific WHOIS searches \xE2\x80\x94 e.g.",
                                  "or when you have only the domain (use `whois`).");

  // Boost.JSON objects keep their insertion order, so this pins the order of the properties as
  // well as their names. The result is the names, each followed by a space, then a bar and the
  // required list as JSON.
  auto names = [](const mcp::ToolDefinition& def) {
    std::string out;
    for (const auto& p : def.inputSchema.at("properties").as_object()) out += std::string(p.key()) + " ";
    return out + "| " + json::serialize(def.inputSchema.at("required"));
  };
  EXPECT_EQ(names(basic.definition()),
            "included_search_terms excluded_search_terms search_type count_only punycode include_audit_dates "
            "created_date_from created_date_to updated_date_from updated_date_to search_after "
            "| [\"included_search_terms\"]");
  // The two expiry dates appear here and not in the basic tool's list, in step with its argument
  // row that lets a malformed expired_date_from pass unread.
  EXPECT_EQ(names(advanced.definition()),
            "search_terms search_type count_only punycode include_audit_dates created_date_from created_date_to "
            "updated_date_from updated_date_to expired_date_from expired_date_to search_after | [\"search_terms\"]");

  // The reference points into the definition and is used in later statements, so definition() has
  // to return something that lives on in the tool. Returned by value, it would dangle after this
  // line.
  const auto& props = basic.definition().inputSchema.at("properties");
  // The announced default has to agree with the behaviour: without count_only the tool sends the
  // preview mode, as kPlain expects.
  EXPECT_EQ(props.at("count_only").at("default"), true);
  EXPECT_EQ(props.at("include_audit_dates").at("default"), false);
  // The schema does not list the allowed search types. A caller learns them from the refusal,
  // which names current and historic.
  EXPECT_FALSE(props.at("search_type").as_object().contains("enum"));
  EXPECT_EQ(props.at("search_after").at("description"),
            "Pagination needle from previous page's \"nextPageSearchAfter\" value.");

  const auto& terms = advanced.definition().inputSchema.at("properties").at("search_terms");
  EXPECT_EQ(terms.at("minItems"), 1);
  // The upper limit of four terms is not in the schema either; it is enforced by the tool, whose
  // message gives the number received.
  EXPECT_FALSE(terms.as_object().contains("maxItems"));
  const auto& item = terms.at("items");
  EXPECT_EQ(item.at("type"), "object");
  EXPECT_EQ(json::serialize(item.at("required")), R"(["field","term"])");
  // Six plain fields and twelve for each of the four contacts make 6 + 4 * 12 = 54. A field added
  // to the tool also has to be added to kFieldList, which spells out the same set for the error
  // message.
  EXPECT_EQ(item.at("properties").at("field").at("enum").as_array().size(), 54u);
  EXPECT_EQ(item.at("properties").at("field").at("enum").as_array().back(), "TechContact.TelephoneExtension");
  // The default is only announced. When the caller leaves exact_match out, nothing is sent for it,
  // which the argument table shows as "-".
  EXPECT_EQ(item.at("properties").at("exact_match").at("default"), false);
}

// The answers go out as the upstream sent them: the preview's count alone,
// the purchase's list with its continuation value. The caller's key goes
// upstream.
TEST(ReverseWhoisTools, AnswersPassUnchanged) {
  StrictMock<FakeWhoisClient> client;
  // The branding supplies the first part of the key that wraps the answer, here acme_response. It
  // is set before the tool is built.
  client.branding = "acme";
  const std::string preview = R"({"domainsCount":1873})";
  const std::string purchase =
      R"({"domainsCount":12000,"domainsList":["acme-labs.com","acme-works.net"],"nextPageSearchAfter":"c2-10000"})";
  // The two actions are used up in the order written, so the loop below has to make the preview
  // call first and the purchase call second. The Mode check inside each action catches a swap, and
  // a third call would fail.
  EXPECT_CALL(client, GetReverseWhois(_, "caller-key", _))
      .WillOnce([&](auto, auto, const auto& p) {
        EXPECT_EQ(p.Mode, "preview");
        return upstream::JsonResult(json::parse(preview).as_object());
      })
      .WillOnce([&](auto, auto, const auto& p) {
        EXPECT_EQ(p.Mode, "purchase");
        return upstream::JsonResult(json::parse(purchase).as_object());
      });
  ReverseWhoisTool tool(client);
  const core::Context ctx = callctx::WithToken(core::Context::background(), "caller-key");
  // Each pair joins the arguments with the answer expected for them. The rows have to stay in the
  // order of the actions above.
  for (const auto& [args, want] : {std::pair{R"({"included_search_terms":"acme"})", preview},
                                   std::pair{R"({"included_search_terms":"acme","count_only":false})", purchase}}) {
    auto r = tool.Handle(ctx, call("reverse_whois", args));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->isError);
    // The comparison is byte for byte, so the sample answers are written without spaces and with
    // their members in the order in which they must come out.
    EXPECT_EQ(r->content.at(0).text, R"({"acme_response":)" + want + "}");
  }
}

// The same wrapping of failures is checked for both tools, each with a different upstream error,
// so that the prefix and the cause are seen to vary separately.
TEST(ReverseWhoisTools, UpstreamFailuresAreErrorResults) {
  StrictMock<FakeWhoisClient> client;
  const core::Error refused = core::Error::Of(upstream::UnauthorizedError{"Access restricted"});
  const core::Error invalid = core::Error::Of(upstream::InvalidParamsError{"bad term"});
  // The action takes any arguments and ignores them, since only the handling of the error matters
  // here. refused is captured by reference and is used again below to build the expected text.
  EXPECT_CALL(client, GetReverseWhois(_, _, _)).WillOnce([&](auto...) { return upstream::JsonResult(refused); });
  EXPECT_CALL(client, GetReverseWhoisAdvanced(_, _, _)).WillOnce([&](auto...) { return upstream::JsonResult(invalid); });
  ReverseWhoisTool basic(client);
  ReverseWhoisAdvancedTool advanced(client);
  auto r = basic.Handle(core::Context::background(), call("reverse_whois", R"({"included_search_terms":"a"})"));
  // An upstream failure is still a completed tool call: the Result is ok and the failure shows in
  // isError. A caller that tested ok() alone would take it for an answer.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(r->content.at(0).text, "failed to get reverse whois details: " + refused.text());
  // The cause is a fixed word in the metadata, apart from the readable text. UnauthorizedError
  // maps to upstream_refused and InvalidParamsError, further down, to upstream_invalid_params.
  EXPECT_EQ(r->meta.at("errorCause"), "upstream_refused");
  r = advanced.Handle(core::Context::background(),
                      call("reverse_whois_advanced", R"({"search_terms":[{"field":"Email","term":"a"}]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(r->content.at(0).text, "failed to get reverse whois advanced details: " + invalid.text());
  EXPECT_EQ(r->meta.at("errorCause"), "upstream_invalid_params");
}

// ---- brand_alert and registrant_alert ----

// Both requests printed alike: the terms, then the members they share.
template <class P>
std::string printed(const upstream::StringList& include, const upstream::StringList& exclude, const P& p) {
  // The lists are passed separately because the two requests keep them in different members. The
  // single-argument overloads below pick them out and call this one.
  return fmt::format("include={} exclude={} since={} mode={} punycode={} typos={}", pieces(include), pieces(exclude),
                     p.SinceDate, p.Mode, flagText(p.Punycode), flagText(p.WithTypos));
}
std::string printed(const upstream::GetBrandAlertParams& p) {
  // EXPECT is used because an ASSERT macro returns without a value and would not compile in a
  // function that returns a string. The value_or on the next line then lets the printing go on
  // even if the list is missing.
  EXPECT_TRUE(p.IncludeSearchTerms.has_value()) << "the included list is always sent";
  return printed(p.IncludeSearchTerms.value_or(upstream::StringList{}), p.ExcludeSearchTerms, p);
}
std::string printed(const upstream::GetRegistrantAlertParams& p) {
  return printed(p.BasicSearchTerms.Include, p.BasicSearchTerms.Exclude, p);
}

// The rows fix the order of the checks: terms present, mode present, mode known, and only then the
// number of terms. Five terms with the mode "all" therefore report the mode. "acme, bank ,,x"
// makes exactly four pieces, one of them empty, and passes. The mode is matched without regard to
// case but sent as written. An empty date is refused, unlike an empty excluded text, which just
// gives an empty list.
const ArgCase kAlertCases[] = {
    {"a preview", R"({"included_search_terms":"acme","mode":"preview"})", "",
     "include=[acme] exclude=[] since= mode=preview punycode=- typos=-"},
    {"the mode as written, every option",
     R"({"included_search_terms":"acme, bank ,,x","excluded_search_terms":"test","date":"2025-05-31",)"
     R"("mode":"Purchase","punycode":false,"with_typos":true,"confirm":true})",
     "", "include=[acme|bank||x] exclude=[test] since=2025-05-31 mode=Purchase punycode=false typos=true"},
    {"an empty excluded text", R"({"included_search_terms":"a","excluded_search_terms":"","mode":"PREVIEW"})", "",
     "include=[a] exclude=[] since= mode=PREVIEW punycode=- typos=-"},
    {"no mode", R"({"included_search_terms":"acme"})", R"(validation failed: "mode" is required and cannot be empty)"},
    {"nothing: the terms are named first", R"({})",
     R"(validation failed: "included_search_terms" is required and cannot be empty)"},
    {"unknown mode", R"({"included_search_terms":"acme","mode":"buy"})",
     "validation failed: mode must be one of: [preview purchase], got: buy"},
    {"the mode is checked before the terms are counted", R"({"included_search_terms":"a,b,c,d,e","mode":"all"})",
     "validation failed: mode must be one of: [preview purchase], got: all"},
    {"five terms", R"({"included_search_terms":"a,b,c,d,e","mode":"preview"})",
     "validation failed: included_search_terms can have at most 4 items, got: 5"},
    {"five excluded", R"({"included_search_terms":"a","excluded_search_terms":"a,b,c,d,e","mode":"preview"})",
     "validation failed: excluded_search_terms can have at most 4 items, got: 5"},
    {"no such month", R"({"included_search_terms":"a","mode":"preview","date":"2025-13-01"})",
     "validation failed: date must be in YYYY-MM-DD format, got: 2025-13-01"},
    {"an empty date", R"({"included_search_terms":"a","mode":"preview","date":""})",
     "validation failed: date must be in YYYY-MM-DD format, got: "},
    {"a text for with_typos", R"({"included_search_terms":"a","mode":"purchase","with_typos":"yes"})", kInvalidInput},
};

TEST(AlertTools, Arguments) {
  {
    // The braces end this trace before the second run, so that a failure in registrant_alert is
    // not also labelled brand_alert.
    SCOPED_TRACE("brand_alert");
    runArgumentCases<BrandAlertTool>("brand_alert", kAlertCases, [](FakeWhoisClient& client, std::string& sent) {
      EXPECT_CALL(client, GetBrandAlert(_, "", _)).WillOnce([&sent](auto, auto, const auto& p) {
        sent = printed(p);
        return upstream::JsonResult(json::object{{"domainsCount", 0}});
      });
    });
  }
  SCOPED_TRACE("registrant_alert");
  // The same table serves both tools, so a rule changed in only one of them fails here.
  runArgumentCases<RegistrantAlertTool>("registrant_alert", kAlertCases, [](FakeWhoisClient& client, std::string& sent) {
    EXPECT_CALL(client, GetRegistrantAlert(_, "", _)).WillOnce([&sent](auto, auto, const auto& p) {
      sent = printed(p);
      return upstream::JsonResult(json::object{{"domainsCount", 0}});
    });
  });
}

// The spend cap reads brand_alert calls with the tool's own parser: what the
// tool refuses gives no request; what it accepts, the request it sends.
TEST(AlertTools, BrandAlertRequestParser) {
  // The parser is called directly, with no client and no tool. Sharing the table with the tool's
  // own test is what holds the two together: a row changed for one is changed for the other.
  for (const ArgCase& c : kAlertCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseBrandAlertRequest(json::parse(c.arguments));
    if (!c.wantError.empty()) {
      // This has to be an ASSERT, because the next line reads the error, which is there only when
      // parsing failed. A refused row has no request to compare, hence the continue.
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    // The brand_alert overload prints the parsed request, so the text is compared with the same
    // wantSent that the tool's upstream call must match.
    EXPECT_EQ(printed(*parsed), c.wantSent);
  }
}

TEST(AlertTools, Definitions) {
  StrictMock<FakeWhoisClient> client;
  const BrandAlertTool brand(client);
  const RegistrantAlertTool registrant(client);
  testing::expectLookupDefinition(brand.definition(), "brand_alert", "Brand Alert",
                                  "Find newly added, dropped, or updated domains whose names contain",
                                  "expand brand terms with common typo variants.");
  testing::expectLookupDefinition(registrant.definition(), "registrant_alert", "Registrant Alert",
                                  "Find newly added, dropped, or updated domains whose WHOIS records match",
                                  "or for domain-name string matching.");
  // The casts give both addresses one type; without them the braced list could not be deduced from
  // two different pointer types.
  for (const Tool* t : {static_cast<const Tool*>(&brand), static_cast<const Tool*>(&registrant)}) {
    const auto& schema = t->definition().inputSchema;
    std::string names;
    for (const auto& p : schema.at("properties").as_object()) names += std::string(p.key()) + " ";
    // The trailing space comes from the loop and belongs to the expected text. The argument
    // confirm is not among the properties, although the table has an accepted call that carries
    // it.
    EXPECT_EQ(names, "included_search_terms excluded_search_terms date mode punycode with_typos ");
    EXPECT_EQ(json::serialize(schema.at("required")), R"(["included_search_terms","mode"])");
    const auto& mode = schema.at("properties").at("mode");
    EXPECT_EQ(json::serialize(mode.at("enum")), R"(["preview","purchase"])");
    // With no default, a caller has to choose between preview and purchase explicitly, which
    // agrees with mode being required and with the refusal of a call without it.
    EXPECT_FALSE(mode.as_object().contains("default"));
  }
  const auto& b = brand.definition().inputSchema.at("properties");
  const auto& r = registrant.definition().inputSchema.at("properties");
  EXPECT_EQ(b.at("included_search_terms").at("description"),
            "Comma-separated brand terms to include (AND logic). Max 4 items. Case insensitive. Wildcards * supported.");
  EXPECT_EQ(r.at("included_search_terms").at("description"),
            "Comma-separated terms to include (AND logic). Max 4 items. Case insensitive. Wildcards * supported.");
  EXPECT_EQ(b.at("with_typos").at("description"),
            "If true, includes typo variations of brand terms (transposed letters, homoglyphs, missing chars, etc.).");
  EXPECT_EQ(r.at("with_typos").at("description"), "If true, includes typo variations of search terms.");
  // This compares the complete schema of the property, not just its description, so the two tools
  // have to change it together.
  EXPECT_EQ(b.at("excluded_search_terms"), r.at("excluded_search_terms"));
}

// A purchase answer goes out unchanged under the branding key, with the
// caller's key sent upstream; failures are error results with the tool's
// own prefix and the upstream's cause.
TEST(AlertTools, AnswersAndFailures) {
  StrictMock<FakeWhoisClient> client;
  client.branding = "acme";
  const std::string answer =
      R"({"domainsCount":2,"domainsList":[{"action":"added","date":"2025-05-31","domainName":"acme-bank.com"},)"
      R"({"action":"dropped","date":"2025-05-31","domainName":"acrne.com"}]})";
  // Designated initializers have to follow the order in which the struct declares its members. The
  // expected message below is taken from limited.text(), so its wording is not repeated here.
  const core::Error limited = core::Error::Of(
      upstream::TooManyRequestsError{.Message = "per minute", .RetryAfterSeconds = 7, .Bucket = "minute"});
  EXPECT_CALL(client, GetBrandAlert(_, "caller-key", _))
      .WillOnce([&](auto...) { return upstream::JsonResult(json::parse(answer).as_object()); });
  // The key must reach this method as well: both tools are called with the same context, and an
  // expectation with another key would not match.
  EXPECT_CALL(client, GetRegistrantAlert(_, "caller-key", _)).WillOnce([&](auto...) {
    return upstream::JsonResult(limited);
  });
  const core::Context ctx = callctx::WithToken(core::Context::background(), "caller-key");
  // The mode is given because neither tool accepts a call without it.
  const std::string args = R"({"included_search_terms":"acme","mode":"purchase"})";

  BrandAlertTool brand(client);
  auto r = brand.Handle(ctx, call("brand_alert", args));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->isError);
  EXPECT_EQ(r->content.at(0).text, R"({"acme_response":)" + answer + "}");

  RegistrantAlertTool registrant(client);
  // The result variable is reused, so the checks on the brand_alert answer have to come before
  // this line.
  r = registrant.Handle(ctx, call("registrant_alert", args));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(r->content.at(0).text, "failed to get registrant alert results: " + limited.text());
  // TooManyRequestsError maps to its own cause, so a caller can tell a limit that passes with time
  // from a refusal without reading the message.
  EXPECT_EQ(r->meta.at("errorCause"), "rate_limited");
}

}  // namespace
}  // namespace velloran::tools
