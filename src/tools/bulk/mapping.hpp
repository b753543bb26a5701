// File: tools/bulk/mapping.hpp
//
// The results of finished native bulk jobs as bulk rows, one per input in
// input order, matched by exact (case-sensitive, untrimmed) name. Records of
// unexpected shape never fail a mapping: they become "INCOMPLETE" or
// "UPSTREAM_ERROR" rows.
//
//   auto rows = bulk::MapWhoisRecords(domains, recordsResponse, invalidDomains);
//   auto rows = bulk::MapEmailResults(emails, completedResponse, failedResponse);
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bulk/envelope.hpp"

namespace velloran::tools::bulk {

// integerMember(): member `key` of `obj` as an integer: a number cut toward
// zero (clamped to the 64-bit range); missing or not a number reads as 0.
std::int64_t integerMember(const boost::json::object& obj, std::string_view key);

// stringElements(): the string elements of the list `key` of `obj`, in
// order; other elements are skipped, a missing list gives none.
std::vector<std::string> stringElements(const boost::json::object& obj, std::string_view key);

// MapWhoisRecords(): rows from a bulk WHOIS records response. A record with
// whoisRecordStatus 0 is OK with its `whoisRecord` as data; 1 or 2 and 3
// are "INCOMPLETE"; other statuses "UPSTREAM_ERROR". An input without a
// record is "INVALID_INPUT" when the upstream refused it at creation
// (`invalidDomains`), else "INCOMPLETE". Failed rows carry no data.
// The response is taken whole: record payloads move into the rows.
std::vector<BulkRowResult> MapWhoisRecords(std::span<const std::string> inputs, boost::json::object records,
                                           std::span<const std::string> invalidDomains);

// MapEmailResults(): rows from the "completed" and "failed" responses of a
// bulk e-mail job. A failed record wins ("VERIFICATION_FAILED"); a completed
// one maps by its `result`: "ok" is OK, "invalid", "unknown" and any other
// value are errors; each of these rows carries its record as data. An input
// in neither list is "INCOMPLETE".
std::vector<BulkRowResult> MapEmailResults(std::span<const std::string> inputs, boost::json::object completed,
                                           boost::json::object failed);

// EmailsFromCompletedFailed(): the distinct addresses of both responses,
// completed ones first, each where it first appears.
std::vector<std::string> EmailsFromCompletedFailed(const boost::json::object& completed,
                                                   const boost::json::object& failed);

}  // namespace velloran::tools::bulk
