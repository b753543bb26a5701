// File: tools/discovery/search_index.hpp
//
// SearchIndex: the keyword index behind tool_search. It is built once, at
// start-up, over the final tool definitions and only read afterwards. Each
// tool has two fields of distinct terms: its label (name and title) and its
// body (description without its "Do NOT use" clauses, and each input
// property's name and description without example values). A query is
// scored with a two-field BM25-style formula in which a term is present or
// absent in a field (no term frequency); the label weighs three times the
// body.
//
//   SearchIndex index(definitions);
//   auto hits = index.search("registration history", 5);  // indexes into `definitions`
//
// The free functions below are the index's tokenising rules, exposed for
// their tests.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/protocol.hpp"

namespace velloran::tools {

// isAlnum(): a Unicode letter or decimal digit.
bool isAlnum(char32_t cp);

// terms(): the text lower-cased, split into maximal runs of letters and
// digits, stop words dropped, repeats dropped (first occurrence kept).
std::vector<std::string> terms(std::string_view text);

// queryTerms(): terms() with the query synonyms applied ("expiring" is
// searched as "expiry", "past" as "historical", ...), repeats dropped again.
std::vector<std::string> queryTerms(std::string_view query);

// dropNegativeClauses(): the text without each clause that starts with
// "Do NOT use" (exact case), through the first period followed by a blank
// (the blank stays), or through the end when there is none.
std::string dropNegativeClauses(std::string_view text);

// isIdentifier(): a word in which some character other than the first and
// the last is '.', '@' or ':' between two letters or digits: a domain name,
// an e-mail or IP address, a time, an abbreviation such as "e.g.".
bool isIdentifier(std::string_view word);

// dropExampleValues(): the words of the text (split on white space) that are
// not identifiers, joined with single blanks.
std::string dropExampleValues(std::string_view text);

// toolFields(): the label text and the body text of one tool.
struct ToolFields {
  std::string label;
  std::string body;
};
ToolFields toolFields(const mcp::ToolDefinition& tool);

class SearchIndex {
 public:
  explicit SearchIndex(std::span<const mcp::ToolDefinition> tools);

  // SearchIndex::scores(): one score per tool, in the order given to the
  // constructor. Query terms that occur in no tool are ignored.
  std::vector<double> scores(std::span<const std::string> queryTerms) const;

  // SearchIndex::search(): the indexes of the tools whose score is above 0,
  // best first (equal scores keep registration order), at most `limit`.
  std::vector<std::size_t> search(std::string_view query, std::size_t limit) const;

  std::size_t size() const { return docs_; }

 private:
  // What one term adds to the score of one tool that holds it in its label,
  // its body or both: idf × w ÷ (w + 1.5). It depends only on the index, so
  // it is computed once when the index is built.
  struct Posting {
    std::size_t doc;
    double contribution;
  };
  std::size_t docs_ = 0;
  std::unordered_map<std::string, std::vector<Posting>> postings_;  // term -> tools holding it, in order
};

}  // namespace velloran::tools
