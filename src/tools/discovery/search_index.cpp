/*
 * Turns tool definitions into term sets with precomputed score contributions, then ranks queries
 * by adding those up. The constructor passes each tool through toolFields() and termSet(), counts
 * how many tools hold each term and fills postings_, which scores() and search() only read. Tool
 * text and queries share distinctTerms(), so both are lower-cased and split alike; a change there
 * moves both sides together. Synonyms apply to queries alone.
 */
#include "tools/discovery/search_index.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/no_destructor.hpp"
#include "core/strings.hpp"
#include "core/utf8.hpp"

namespace velloran::tools {

namespace {

constexpr double kLabelWeight = 3;
constexpr double kBodyWeight = 1;
// Share of the length divisor that follows field size over average size; the other 0.25 is fixed.
// A field of average size therefore divides its weight by exactly 1.
constexpr double kLengthNorm = 0.75;
// Keeps w / (w + 1.5) below 1, so no term can add more than its idf.
constexpr double kSaturation = 1.5;

// The C library's Unicode character classes and case mapping, from its
// built-in C.UTF-8 locale: explicit, so the process locale never matters.
locale_t unicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

char32_t toLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicodeLocale()));
}

// Entries must be lower case, as terms are lower-cased before the lookup. Fragments such as "don",
// "ll" and "t" are listed because an apostrophe splits a word: "don't" yields "don" and "t", and
// both are dropped. The array size must follow the list, or the unused slots hold empty views.
constexpr std::array<std::string_view, 153> kStopWords{
    "a",       "about",    "above",     "after",      "again",   "against",  "ain",    "all",     "am",
    "an",      "and",      "any",       "are",        "aren",    "as",       "at",     "be",      "because",
    "been",    "before",   "being",     "below",      "between", "both",     "but",    "by",      "can",
    "couldn",  "d",        "did",       "didn",       "do",      "does",     "doesn",  "doing",   "don",
    "down",    "during",   "each",      "few",        "for",     "from",     "further", "had",    "hadn",
    "has",     "hasn",     "have",      "haven",      "having",  "he",       "her",    "here",    "hers",
    "herself", "him",      "himself",   "his",        "how",     "i",        "if",     "in",      "into",
    "is",      "isn",      "it",        "its",        "itself",  "just",     "ll",     "m",       "ma",
    "me",      "mightn",   "more",      "most",       "mustn",   "my",       "myself", "needn",   "no",
    "nor",     "not",      "now",       "o",          "of",      "off",      "on",     "once",    "only",
    "or",      "other",    "our",       "ours",       "ourselves", "out",    "over",   "own",     "re",
    "s",       "same",     "shan",      "she",        "should",  "shouldn",  "so",     "some",    "such",
    "t",       "than",     "that",      "the",        "their",   "theirs",   "them",   "themselves", "then",
    "there",   "these",    "they",      "this",       "those",   "through",  "to",     "too",     "under",
    "until",   "up",       "ve",        "very",       "was",     "wasn",     "we",     "were",    "weren",
    "what",    "when",     "where",     "which",      "while",   "who",      "whom",   "why",     "will",
    "with",    "won",      "wouldn",    "y",          "you",     "your",     "yours",  "yourself", "yourselves",
};

bool isStopWord(std::string_view term) {
  static const core::NoDestructor<std::unordered_set<std::string_view>> words(kStopWords.begin(), kStopWords.end());
  return words->contains(term);
}

// Left: a lower-case query term; right: the term searched in its place, which has to be a word the
// tool texts use. The mapping is one step, and the left-hand word itself is no longer searched.
constexpr std::pair<std::string_view, std::string_view> kSynonyms[] = {
    {"expire", "expiry"},      {"expires", "expiry"}, {"expiring", "expiry"},
    {"expiration", "expiry"},  {"owned", "ownership"}, {"past", "historical"},
    {"trustworthy", "trustworthiness"}, {"many", "bulk"},
};

// Code points of `text`; bytes that are not UTF-8 become U+FFFD.
std::u32string codePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Rune r = core::decodeUtf8(text, i);
    if (r.size == 0) {
      // Size 0 marks a malformed sequence; stepping one byte keeps the loop moving and resumes
      // decoding at the next byte.
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(r.cp);
      i += r.size;
    }
  }
  return out;
}

// distinctTerms(): the terms of `text` in order, each passed through `map`
// (a synonym, or itself), stop words and repeats dropped. The text is
// lower-cased once; terms are views into that copy until they are kept.
template <class Map>
std::vector<std::string> distinctTerms(std::string_view text, Map map) {
  std::string lowered;
  lowered.reserve(text.size());
  // Offsets rather than views, because `lowered` may still reallocate: lower-casing can lengthen
  // UTF-8 (U+023A takes two bytes, its lower case U+2C65 takes three).
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [begin, end) in `lowered`
  bool inRun = false;
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Rune r = core::decodeUtf8(text, i);
    // A malformed byte becomes U+FFFD, which is no letter or digit, so it ends the current run
    // like punctuation does.
    const char32_t cp = r.size == 0 ? char32_t{0xFFFD} : toLower(r.cp);
    i += r.size == 0 ? 1 : r.size;
    if (!isAlnum(cp)) {
      inRun = false;
      continue;
    }
    // Separators are not copied, so runs lie side by side and only the offsets keep them apart:
    // "MX-Record 2" becomes "mxrecord2" with runs [0,2), [2,8) and [8,9).
    if (!inRun) runs.emplace_back(lowered.size(), lowered.size());
    inRun = true;
    core::appendUtf8(lowered, cp);
    runs.back().second = lowered.size();
  }
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  seen.reserve(runs.size());
  for (const auto& [b, e] : runs) {
    const std::string_view term = std::string_view(lowered).substr(b, e - b);
    // Stop words are tested before mapping, so a stop word could never act as a synonym key.
    if (isStopWord(term)) continue;
    const std::string_view mapped = map(term);
    // Repeats are judged after mapping: "expires expiring" gives a single "expiry". The views in
    // `seen` stay valid because `lowered` no longer changes and synonyms are literals.
    if (seen.insert(mapped).second) out.emplace_back(mapped);
  }
  return out;
}

std::unordered_set<std::string> termSet(std::string_view text) {
  auto list = terms(text);
  return {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
}

}  // namespace

bool isAlnum(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return iswalnum_l(static_cast<wint_t>(cp), unicodeLocale()) != 0;
}

std::vector<std::string> terms(std::string_view text) {
  return distinctTerms(text, [](std::string_view t) { return t; });
}

std::vector<std::string> queryTerms(std::string_view query) {
  return distinctTerms(query, [](std::string_view t) {
    for (const auto& [from, to] : kSynonyms) {
      if (t == from) return to;
    }
    return t;
  });
}

std::string dropNegativeClauses(std::string_view text) {
  constexpr std::string_view kPhrase = "Do NOT use";
  std::string out(text);
  // Each pass removes one occurrence, so the search from the start ends. For "A. Do NOT use x. B",
  // `at` is 3 and `stop` 15; 13 characters go and "A.  B" remains, with both blanks. A period
  // inside "example.com" does not end a clause, as no blank follows it.
  for (std::size_t at = out.find(kPhrase); at != std::string::npos; at = out.find(kPhrase)) {
    const std::size_t stop = out.find(". ", at);
    out.erase(at, stop == std::string::npos ? std::string::npos : stop + 1 - at);
  }
  return out;
}

bool isIdentifier(std::string_view word) {
  const std::u32string cps = codePoints(word);
  // Written as i + 1 < size so that an empty word does not underflow. The ends are skipped:
  // "domain." is no identifier, while "e.g." is one through its first period.
  for (std::size_t i = 1; i + 1 < cps.size(); ++i) {
    const char32_t c = cps[i];
    if ((c == '.' || c == '@' || c == ':') && isAlnum(cps[i - 1]) && isAlnum(cps[i + 1])) return true;
  }
  return false;
}

std::string dropExampleValues(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto spaceAt = [&](std::size_t at, std::size_t& width) {
    const core::Utf8Rune r = core::decodeUtf8(text, at);
    width = r.size == 0 ? 1 : r.size;
    // A malformed byte counts as part of a word, not as a blank, and has width 1.
    return r.size != 0 && core::isUnicodeSpace(r.cp);
  };
  while (i < text.size()) {
    std::size_t width = 0;
    if (spaceAt(i, width)) {
      i += width;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !spaceAt(i, width)) i += width;
    const std::string_view word = text.substr(start, i - start);
    if (isIdentifier(word)) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

ToolFields toolFields(const mcp::ToolDefinition& tool) {
  ToolFields f;
  // The blank keeps the name's last term apart from the title's first. A name such as "dns_lookup"
  // gives the terms "dns" and "lookup", since an underscore is a separator.
  f.label = tool.name + " " + tool.annotations.title;
  f.body = dropNegativeClauses(tool.description);
  const auto* props = tool.inputSchema.if_contains("properties");
  if (props == nullptr || !props->is_object()) return f;
  // Only top-level properties are read; a property without a string description still contributes
  // its key.
  for (const auto& prop : props->get_object()) {
    if (prop.key() == "confirm") continue;  // the spend cap's confirmation, on many tools alike
    f.body.append(" ").append(prop.key());
    const auto* schema = prop.value().if_object();
    const auto* description = schema ? schema->if_contains("description") : nullptr;
    if (description != nullptr && description->is_string()) {
      f.body.append(" ").append(dropExampleValues(description->get_string()));
    }
  }
  return f;
}

SearchIndex::SearchIndex(std::span<const mcp::ToolDefinition> tools) : docs_(tools.size()) {
  // Leaves before the averages below would divide by zero tools.
  if (tools.empty()) return;
  struct Doc {
    std::unordered_set<std::string> label, body;
  };
  std::vector<Doc> docs;
  docs.reserve(tools.size());
  std::unordered_map<std::string, std::size_t> df;
  double labelTotal = 0, bodyTotal = 0;
  for (const auto& tool : tools) {
    ToolFields f = toolFields(tool);
    Doc d{termSet(f.label), termSet(f.body)};
    labelTotal += static_cast<double>(d.label.size());
    bodyTotal += static_cast<double>(d.body.size());
    // The union of both fields, so a tool holding a term in label and body adds 1 to its count,
    // not 2.
    std::unordered_set<std::string_view> both(d.label.begin(), d.label.end());
    both.insert(d.body.begin(), d.body.end());
    for (std::string_view t : both) ++df[std::string(t)];
    docs.push_back(std::move(d));
  }
  const double n = static_cast<double>(tools.size());
  const double avgLabel = labelTotal / n;
  const double avgBody = bodyTotal / n;

  for (const auto& [term, count] : df) {
    // Rare terms weigh more: with 35 tools, a term in one gives ln(1 + 34.5/1.5), about 3.18, and
    // a term in all gives ln(1 + 0.5/35.5), about 0.014. The value stays above 0 since count never
    // exceeds n, and search() relies on that to tell a match from none.
    const double idf = std::log(1 + (n - static_cast<double>(count) + 0.5) / (static_cast<double>(count) + 0.5));
    std::vector<Posting>& list = postings_[term];
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const Doc& d = docs[i];
      double w = 0;
      if (d.label.contains(term)) {
        // The average cannot be 0 here, because this label holds at least one term. An average
        // label gives 3 / 1 = 3; one twice as long gives 3 / (1.5 + 0.25), about 1.71.
        w += kLabelWeight / (kLengthNorm * static_cast<double>(d.label.size()) / avgLabel + (1 - kLengthNorm));
      }
      if (d.body.contains(term)) {
        w += kBodyWeight / (kLengthNorm * static_cast<double>(d.body.size()) / avgBody + (1 - kLengthNorm));
      }
      // With fields of average size, a body match yields 0.4 of idf (1 / 2.5), a label match 0.67
      // (3 / 4.5) and both 0.73 (4 / 5.5).
      if (w > 0) list.push_back({i, idf * w / (w + kSaturation)});
    }
  }
}

std::vector<double> SearchIndex::scores(std::span<const std::string> queryTerms) const {
  std::vector<double> out(docs_, 0.0);
  // A term repeated in the span would count twice; search() passes distinct terms.
  for (const std::string& t : queryTerms) {
    const auto it = postings_.find(t);
    if (it == postings_.end()) continue;
    for (const Posting& p : it->second) out[p.doc] += p.contribution;
  }
  return out;
}

std::vector<std::size_t> SearchIndex::search(std::string_view query, std::size_t limit) const {
  if (docs_ == 0 || limit == 0) return {};
  const std::vector<std::string> q = queryTerms(query);
  const std::vector<double> s = scores(q);
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A query made only of stop words or unknown terms leaves every score at 0 and returns an
    // empty list.
    if (s[i] > 0) hits.push_back(i);
  }
  // Hits were gathered in ascending order, so a stable sort is what keeps ties in registration
  // order.
  std::stable_sort(hits.begin(), hits.end(), [&](std::size_t a, std::size_t b) { return s[a] > s[b]; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace velloran::tools
