// File: tools/research/alerts.hpp
//
// What the two alert tools share, included by their .cpp files only. Both
// report the domains newly added, dropped or updated on one day that match
// up to four terms (and none of up to four excluded ones), in one upstream
// request: mode "preview" counts them (free), "purchase" lists them.
// `brand_alert` matches the terms against domain names, `registrant_alert`
// against registrant contact fields. They take the same arguments and check
// them the same way; what differs is this table and the upstream request:
//
// | AlertText            | brand_alert                | registrant_alert           |
// |----------------------|----------------------------|----------------------------|
// | name, title          | brand_alert, Brand Alert   | registrant_alert, ...      |
// | descriptions         | brand terms, typos of them | contact terms              |
// | upstream terms       | top-level include/exclude  | inside "basicSearchTerms"  |
// | failure prefix       | failed to get brand ...    | failed to get registrant ..|
//
//   struct BrandAlertSpec : research::AlertSpec<kBrandAlertText> { kOperation, kFailure, toParams };
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "args/bind.hpp"
#include "core/error.hpp"
#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools::research {

// AlertArgs: the arguments of both alert tools.
struct AlertArgs {
  std::string included;
  std::optional<std::string> excluded;
  std::optional<std::string> date;
  std::string mode;
  std::optional<bool> punycode, withTypos;
};

// AlertText: the texts of one alert tool's definition that differ.
struct AlertText {
  std::string_view name, title, description;
  std::string_view includedDescription, withTyposDescription;
};

inline constexpr std::array<std::string_view, 2> kAlertModes{"preview", "purchase"};

// checkAlert(): included_search_terms and mode are required (in that
// order), mode is preview or purchase in any letter case, each term list
// holds at most 4 items, and a given date is a real YYYY-MM-DD date.
core::Error checkAlert(const AlertArgs& a);

// applyAlertOptions(): the members both upstream requests share: "sinceDate"
// when a date is given, "mode" as the caller wrote it, "punycode" and
// "withTypos" when given.
template <class Params>
void applyAlertOptions(const AlertArgs& a, Params& p) {
  p.SinceDate = a.date.value_or("");
  p.Mode = a.mode;
  p.Punycode = a.punycode;
  p.WithTypos = a.withTypos;
}

// AlertSpec: the part of a LookupTool Spec both alert tools share.
template <const AlertText& Text>
struct AlertSpec {
  using Args = AlertArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("included_search_terms", &Args::included,
                args::String{.description = Text.includedDescription, .required = true}),
      args::arg("excluded_search_terms", &Args::excluded,
                args::String{.description = "Comma-separated terms to exclude. Max 4 items."}),
      args::arg("date", &Args::date,
                args::String{.description = "Date to query in YYYY-MM-DD format. When omitted, the upstream API uses "
                                            "its own default (typically yesterday)."}),
      args::arg("mode", &Args::mode,
                args::String{.description = "'preview' returns count only (no credits used). 'purchase' returns the "
                                            "full domain list.",
                             .required = true,
                             .enumValues = kAlertModes}),
      args::arg("punycode", &Args::punycode,
                args::Boolean{.description = "If true, encodes domain names to Punycode."}),
      args::arg("with_typos", &Args::withTypos, args::Boolean{.description = Text.withTyposDescription}));
  static constexpr ToolText kText{
      .name = Text.name, .title = Text.title, .description = Text.description, .params = args::schemaOf<kArgs>};

  static core::Error check(Args& a) { return checkAlert(a); }
};

}  // namespace velloran::tools::research
