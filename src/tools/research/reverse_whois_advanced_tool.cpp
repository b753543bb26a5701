/*
 * Implements the field-targeted WHOIS search, whose terms arrive either as a JSON array or as a
 * text that holds one. decodeTerms turns both forms into SearchTermInput records, checkTerms
 * applies the count and content rules and builds the upstream's terms, and the spec's check stores
 * them in the arguments. toParams reads those stored terms, so check has to run first. The
 * remaining options go through the shared reverse WHOIS helpers.
 */
#include "tools/research/reverse_whois_advanced_tool.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "args/errors.hpp"
#include "core/json_decode.hpp"
#include "tools/lookup/lookup_tool_impl.hpp"
#include "tools/research/reverse_whois_search.hpp"

namespace velloran::tools {

// The extern declaration in the header gives this constant external linkage; without it a
// constexpr variable at namespace scope would be private to this source. The size is six general
// fields plus twelve for each of four contacts, 6 + 4 * 12 = 54. With a larger size than names,
// the rest would be empty strings in the schema's list.
constexpr std::array<std::string_view, 54> kAdvancedSearchFields{
    "DomainName", "RegistrarName", "NameServers", "Email", "WhoisServer", "Status",
    "RegistrantContact.City", "RegistrantContact.Country", "RegistrantContact.Email", "RegistrantContact.Fax",
    "RegistrantContact.FaxExtension", "RegistrantContact.Name", "RegistrantContact.Organization",
    "RegistrantContact.PostalCode", "RegistrantContact.State", "RegistrantContact.StreetAddress",
    "RegistrantContact.Telephone", "RegistrantContact.TelephoneExtension",
    "AdminContact.City", "AdminContact.Country", "AdminContact.Email", "AdminContact.Fax",
    "AdminContact.FaxExtension", "AdminContact.Name", "AdminContact.Organization", "AdminContact.PostalCode",
    "AdminContact.State", "AdminContact.StreetAddress", "AdminContact.Telephone",
    "AdminContact.TelephoneExtension",
    "BillingContact.City", "BillingContact.Country", "BillingContact.Email", "BillingContact.Fax",
    "BillingContact.FaxExtension", "BillingContact.Name", "BillingContact.Organization",
    "BillingContact.PostalCode", "BillingContact.State", "BillingContact.StreetAddress",
    "BillingContact.Telephone", "BillingContact.TelephoneExtension",
    "TechContact.City", "TechContact.Country", "TechContact.Email", "TechContact.Fax", "TechContact.FaxExtension",
    "TechContact.Name", "TechContact.Organization", "TechContact.PostalCode", "TechContact.State",
    "TechContact.StreetAddress", "TechContact.Telephone", "TechContact.TelephoneExtension",
};

namespace detail {

namespace {

namespace json = boost::json;

// Enforced by checkTerms; the schema gives the limit in words alone, so the "max 4" and "Up to 4"
// texts below have to change with it.
constexpr std::size_t kAdvancedMaxTerms = 4;

// The shared option tables hold pointers to members of SearchOptions, and the shared helpers take
// a SearchOptions reference, so the arguments have to derive from it.
struct ReverseWhoisAdvancedArgs : research::SearchOptions {
  json::value searchTerms;  // kept as given until checked
  std::vector<upstream::AdvancedSearchTerm> terms;  // filled by the check
};

// SearchTermInput: one object of search_terms.
struct SearchTermInput {
  std::string field, term;
  std::optional<bool> exclude, exactMatch;
  // Used twice: decodeTerms binds each object through this table, and recordItems describes the
  // array's items in the tool's schema from the same record.
  static constexpr auto kArgs = args::argTable(
      args::arg("field", &SearchTermInput::field,
                args::String{.description = "WHOIS field to search, e.g. DomainName, RegistrarName, NameServers, "
                                            "Email, RegistrantContact.Organization.",
                             .required = true,
                             .enumValues = kAdvancedSearchFields}),
      args::arg("term", &SearchTermInput::term,
                args::String{.description = "Search string. Case insensitive, supports wildcards.", .required = true}),
      args::arg("exclude", &SearchTermInput::exclude,
                args::Boolean{.description = "If true, exclude matching records from results.", .defaultValue = false}),
      args::arg("exact_match", &SearchTermInput::exactMatch,
                args::Boolean{.description = "If true, exact field match instead of substring.",
                              .defaultValue = false}));
};

// Heads the errors met while reading the value. An array that reads well but breaks a rule on
// count, field or term gets its own message from checkTerms instead.
constexpr std::string_view kNotAnArray = "\"search_terms\" must be a valid JSON array of search term objects";

// notAnArray(): search_terms refused because `err` kept it from being read.
core::Error notAnArray(core::Error err) {
  return core::Wrap(kNotAnArray, std::move(err), core::Category::BadArguments);
}

// typeErrorAt(): a decoding error of search_terms that names where it is.
core::Error typeErrorAt(const json::value& v, std::string field, std::string_view type) {
  return notAnArray(args::detail::typeError(v, field, type));
}

// decodeTerms(): the search_terms value read as a list of term objects: the
// array itself or a JSON text holding it (null reads as no terms). Members
// are matched as the argument binder matches them; unknown ones are ignored.
core::Result<std::vector<SearchTermInput>> decodeTerms(const json::value& given) {
  if (given.is_null()) return args::NewRequiredError("search_terms");
  // Declared outside the branch because raw may point to it until the end of the function.
  json::value decoded;
  const json::value* raw = &given;
  if (const json::string* text = given.if_string()) {
    // An empty text counts as a missing argument, like a JSON null, and is not handed to the
    // parser as malformed JSON.
    if (text->empty()) return args::NewRequiredError("search_terms");
    auto parsed = core::decodeJson(*text);
    if (!parsed) return notAnArray(parsed.error());
    decoded = std::move(*parsed);
    raw = &decoded;
  }
  std::vector<SearchTermInput> out;
  // Reached when the text itself was "null". The list is then empty, and checkTerms refuses it for
  // having no terms, whereas a plain null was refused above as a missing argument.
  if (raw->is_null()) return out;
  // Applies to both forms: a lone term object is refused here whether it came directly or inside a
  // text, since a single object is not wrapped into a list.
  if (!raw->is_array()) return typeErrorAt(*raw, "search_terms", "[]object");
  const json::array& items = raw->get_array();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string at = fmt::format("search_terms[{}]", i);
    // A null element is not a type error; it goes on to the binder like an object.
    if (!items[i].is_object() && !items[i].is_null()) return typeErrorAt(items[i], at, "object");
    auto term = args::bindArgs<SearchTermInput>(items[i], SearchTermInput::kArgs);
    if (!term) {
      // The binder knows the member but not the element it sits in, so a type error is rebuilt
      // with the full path: Field "term" in the third object becomes "search_terms[2].term". Other
      // errors are wrapped as they are.
      const auto* e = core::as<args::JSONTypeError>(term.error());
      if (!e) return notAnArray(term.error());
      return notAnArray(
          core::Error::Of(args::JSONTypeError{.Value = e->Value, .Field = at + "." + e->Field, .Type = e->Type}));
    }
    out.push_back(std::move(*term));
  }
  return out;
}

// checkTerms(): the decoded terms, counted and checked one by one, as the
// upstream's terms in the caller's order.
core::Result<std::vector<upstream::AdvancedSearchTerm>> checkTerms(const json::value& given) {
  auto inputs = decodeTerms(given);
  if (!inputs) return inputs.error();
  if (inputs->empty()) {
    return args::refusal("\"search_terms\" must contain at least 1 search term");
  }
  // The count is settled before the contents are looked at, so five terms with a misspelt field
  // among them are refused with "at most 4 search terms, got 5".
  if (inputs->size() > kAdvancedMaxTerms) {
    return args::refusal(fmt::format("\"search_terms\" must contain at most {} search terms, got {}",
                                     kAdvancedMaxTerms, inputs->size()));
  }
  std::vector<upstream::AdvancedSearchTerm> terms;
  // Stops at the first bad term, testing field before term. The "required" messages count from 1
  // and the enum check uses the JSON index: the first object is "search term 1" in one and
  // "search_terms[0].field" in the other.
  for (std::size_t i = 0; i < inputs->size(); ++i) {
    SearchTermInput& t = (*inputs)[i];
    // Tested before the enum so that an empty name is reported as missing and not as an unknown
    // field.
    if (t.field.empty()) {
      return args::refusal(fmt::format("search term {}: \"field\" is required", i + 1));
    }
    if (auto err = args::ValidateEnum(fmt::format("search_terms[{}].field", i), t.field, kAdvancedSearchFields)) {
      return err;
    }
    if (t.term.empty()) {
      return args::refusal(fmt::format("search term {}: \"term\" is required", i + 1));
    }
    // The strings are moved out of inputs, which is not read again for this element. Pushing in
    // loop order keeps the caller's order.
    terms.push_back(upstream::AdvancedSearchTerm{
        .Field = std::move(t.field), .Term = std::move(t.term), .Exclude = t.exclude, .ExactMatch = t.exactMatch});
  }
  return terms;
}

}  // namespace

struct ReverseWhoisAdvancedSpec {
  using Args = ReverseWhoisAdvancedArgs;
  // search_terms is kept as given (an array, or a JSON text holding one)
  // until the check decodes it.
  static constexpr auto kArgs = std::tuple_cat(
      args::argTable(args::arg(
          "search_terms", &Args::searchTerms,
          args::Array{.description = "Field-specific WHOIS search term objects (max 4), combined with AND. Each object "
                                     "has \"field\" (required) and \"term\" (required), plus optional \"exclude\" and "
                                     "\"exact_match\" booleans. A JSON-encoded string of the same array is also "
                                     "accepted for backward compatibility.",
                      .required = true,
                      .itemProperties = args::recordItems<SearchTermInput>(),
                      .minItems = 1})),
      research::kSearchOptionArgs, research::kExpiryArgs, research::kSearchAfterArgs);
  static constexpr ToolText kText{
      .name = "reverse_whois_advanced",
      .title = "Reverse Whois Advanced",
      .description =
          "Find domains using field-specific WHOIS searches \xE2\x80\x94 e.g. `RegistrantContact.Organization`, "
          "`DomainName`, `NameServers`. Up to 4 search terms with optional exact-match and exclude flags, combined "
          "with AND. Use this when you need precision (search only the registrant org, not the full record). Do NOT "
          "use this for free-text searches (use `reverse_whois`) or when you have only the domain (use `whois`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetReverseWhoisAdvanced;
  static constexpr std::string_view kFailure = "failed to get reverse whois advanced details";

  static core::Error check(Args& a) {
    // Terms come before the shared options, so a call with a bad term and a bad date reports the
    // term.
    auto terms = checkTerms(a.searchTerms);
    if (!terms) return terms.error();
    a.terms = std::move(*terms);
    return research::checkSearchOptions(a);
  }

  // toParams(): the checked terms as given (field in the caller's letter
  // case; exclude and exactMatch only when the caller set them).
  static upstream::GetReverseWhoisAdvancedParams toParams(const Args& a) {
    upstream::GetReverseWhoisAdvancedParams p;
    p.AdvancedSearchTerms = a.terms;
    // applySearchOptions copies the expired dates only if the parameter record has an
    // ExpiredDateFrom member; for a record without one it would skip them with no error.
    research::applySearchOptions(a, p);
    return p;
  }
};

}  // namespace detail

// Has to stand after the spec's definition, as the header only forward-declares the struct.
template class LookupTool<detail::ReverseWhoisAdvancedSpec>;

}  // namespace velloran::tools
