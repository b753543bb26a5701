/*
 * Turns the upstream's answers for finished bulk jobs into one row per input. The two Map
 * functions index the answer's records by name in a RecordIndex, then walk the inputs with
 * mapInputs() and move each record's payload into its row. Since payloads are moved and not
 * copied, an input's record can be used once, which is why repeated inputs are handled in
 * mapInputs(). The remaining functions read single members and lists leniently, for the callers
 * that prepare the inputs.
 */
#include "tools/bulk/mapping.hpp"

#include <boost/json/array.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/json_decode.hpp"
#include "core/text_format.hpp"

namespace velloran::tools::bulk {

namespace json = boost::json;

namespace {

// Leaves OK untouched and Data null unless the caller hands over a payload.
BulkRowResult failedRow(const std::string& input, std::string_view code, std::string message,
                        json::value data = nullptr) {
  BulkRowResult row{.Input = input};
  row.Error = BulkRowError{.Code = std::string(code), .Message = std::move(message)};
  row.Data = std::move(data);
  return row;
}

// RecordIndex: the elements of a response's list that are objects with a
// non-empty string `nameKey`, by that exact name (a later one replaces an
// earlier one). It owns the response, so each record's payload can be moved
// into its row.
class RecordIndex {
 public:
  // The pointers in byName_ lead into response_, so the list must be looked up in the member after
  // the move and not changed later. Copying an index would leave the copy pointing into the
  // source.
  RecordIndex(json::object&& response, std::string_view listKey, std::string_view nameKey)
      : response_(std::move(response)) {
    json::array* list = nullptr;
    if (json::value* v = response_.if_contains(listKey)) list = v->if_array();
    if (!list) return;
    for (json::value& element : *list) {
      json::object* record = element.if_object();
      if (!record) continue;
      const json::value* name = record->if_contains(nameKey);
      if (!name || !name->is_string() || name->get_string().empty()) continue;
      byName_[std::string(name->get_string())] = record;
    }
  }

  // Const, yet it returns a mutable record: callers keep the index const and still move payloads
  // out.
  json::object* find(std::string_view name) const {
    const auto it = byName_.find(std::string(name));
    return it == byName_.end() ? nullptr : it->second;
  }

 private:
  json::object response_;
  std::unordered_map<std::string, json::object*> byName_;  // names copied: records move out
};

// mapInputs(): one row per input by `rowFor`, which may move a record's
// payload out; a repeated input gets a copy of its first row.
template <class RowFor>
std::vector<BulkRowResult> mapInputs(std::span<const std::string> inputs, RowFor rowFor) {
  // For the inputs a, b, a, rowFor runs twice and the third row is a copy of rows[0]. Calling it
  // again for a would find a record whose payload is already gone. The keys of `first` are views
  // into `inputs`, which must stay unchanged meanwhile.
  std::vector<BulkRowResult> rows;
  rows.reserve(inputs.size());
  std::unordered_map<std::string_view, std::size_t> first;
  for (const std::string& input : inputs) {
    if (const auto it = first.find(input); it != first.end()) {
      rows.push_back(rows[it->second]);
      continue;
    }
    first.emplace(input, rows.size());
    rows.push_back(rowFor(input));
  }
  return rows;
}

}  // namespace

std::int64_t integerMember(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v ? core::truncatedInt64(*v).value_or(0) : 0;
}

std::vector<std::string> stringElements(const json::object& obj, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = obj.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const json::value& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

std::vector<BulkRowResult> MapWhoisRecords(std::span<const std::string> inputs, json::object records,
                                           std::span<const std::string> invalidDomains) {
  const RecordIndex index(std::move(records), "whoisRecords", "domainName");
  const std::unordered_set<std::string_view> invalid(invalidDomains.begin(), invalidDomains.end());

  return mapInputs(inputs, [&](const std::string& input) {
    json::object* record = index.find(input);
    if (!record) {
      // The refused list is asked only when no record exists, so a returned record outranks it.
      if (invalid.contains(input)) {
        return failedRow(input, "INVALID_INPUT",
                         "upstream rejected this domain as syntactically invalid before processing");
      }
      return failedRow(input, "INCOMPLETE", "no record returned for this input");
    }
    // A record without a numeric whoisRecordStatus reads as 0 and so counts as OK.
    const std::int64_t status = integerMember(*record, "whoisRecordStatus");
    if (status == 1 || status == 2) {
      return failedRow(input, "INCOMPLETE", "upstream whoisRecordStatus indicates missing or incomplete record");
    }
    if (status == 3) return failedRow(input, "INCOMPLETE", "upstream still processing this record");
    if (status != 0) return failedRow(input, "UPSTREAM_ERROR", "unknown whoisRecordStatus " + std::to_string(status));
    BulkRowResult row{.Input = input, .OK = true};
    // A missing or non-object whoisRecord does not fail the row; it stays OK without a payload.
    if (json::value* data = record->if_contains("whoisRecord"); data && data->is_object()) row.Data = std::move(*data);
    return row;
  });
}

std::vector<BulkRowResult> MapEmailResults(std::span<const std::string> inputs, json::object completed,
                                           json::object failed) {
  const RecordIndex done(std::move(completed), "response", "emailAddress");
  const RecordIndex refused(std::move(failed), "response", "emailAddress");

  return mapInputs(inputs, [&](const std::string& input) {
    // Asked before `done`, so an address named in both answers is reported as failed.
    if (json::object* record = refused.find(input)) {
      return failedRow(input, "VERIFICATION_FAILED", "upstream verification failed for this email",
                       std::move(*record));
    }
    json::object* record = done.find(input);
    if (!record) return failedRow(input, "INCOMPLETE", "no record returned for this input");
    const json::value* result = record->if_contains("result");
    // The verdict is copied out before the record moves into `data`, because `result` points into
    // that record.
    const std::string verdict = result && result->is_string() ? std::string(result->get_string()) : "";
    json::value data(std::move(*record));
    if (verdict == "ok") return BulkRowResult{.Input = input, .OK = true, .Data = std::move(data)};
    if (verdict == "invalid") {
      return failedRow(input, "INVALID_EMAIL", "upstream classified this email as invalid", std::move(data));
    }
    if (verdict == "unknown") {
      return failedRow(input, "UNKNOWN", "upstream could not classify this email", std::move(data));
    }
    // The comparison is exact, so "OK" in capitals ends here, as does a missing or non-string
    // `result`, with an empty verdict.
    return failedRow(input, "UPSTREAM_ERROR", "unknown result classification: " + core::quote(verdict),
                     std::move(data));
  });
}

// Applies the same name filter as RecordIndex, so each address returned here is found again by
// MapEmailResults(). With a, b completed and b, c failed it gives a, b, c.
std::vector<std::string> EmailsFromCompletedFailed(const json::object& completed, const json::object& failed) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const json::object* response : {&completed, &failed}) {
    const json::value* list = response->if_contains("response");
    if (!list || !list->is_array()) continue;
    for (const json::value& element : list->get_array()) {
      const json::object* record = element.if_object();
      if (!record) continue;
      const json::value* name = record->if_contains("emailAddress");
      if (!name || !name->is_string() || name->get_string().empty()) continue;
      std::string address(name->get_string());
      // insert() stores its own copy, which leaves `address` free to be moved into the list.
      if (seen.insert(address).second) out.push_back(std::move(address));
    }
  }
  return out;
}

}  // namespace velloran::tools::bulk
