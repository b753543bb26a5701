// File: bench/bodies.hpp
//
// Upstream answers of a chosen size for the microbenchmarks: a
// whois-history-like list of records, a geolocation-like list that is
// mostly numbers (integers, doubles, exponents), and rows of bare numbers.
//
//   const std::string body = bench::numberRowsAnswer(32 << 20);  // about 32 MiB
#pragma once

#include <cstddef>
#include <string>

namespace velloran::bench {

// historyAnswer(): a whois-history-like answer of about `bytes` bytes.
inline std::string historyAnswer(std::size_t bytes) {
  std::string out = R"({"recordsCount":0,"records":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"domainName":"example-)" + std::to_string(i) +
           R"(.com","createdDateISO8601":"2020-01-01T00:00:00Z","updatedDateISO8601":"2024-05-06T07:08:09Z",)"
           R"("registrarName":"Example Registrar, LLC","nameServers":["ns1.example.net","ns2.example.net"],)"
           R"("registrantContact":{"name":"Jane Roe","organization":"Example Org","country":"US","rawText":"Registrant Name: Jane Roe\nRegistrant Organization: Example Org"},)"
           R"("status":["clientTransferProhibited"],"auditUpdatedDate":1714979289,"cleanText":"Domain Name: EXAMPLE.COM"})";
  }
  out += "]}";
  return out;
}

// numbersAnswer(): a geolocation-like answer of about `bytes` bytes, mostly
// numbers.
inline std::string numbersAnswer(std::size_t bytes) {
  std::string out = R"({"result":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"ip":)" + std::to_string(3232235520u + i) + R"(,"lat":)" + std::to_string(37.7749 + i * 1e-4) +
           R"(,"lng":-122.4194,"asn":)" + std::to_string(13335 + i % 100) +
           R"(,"score":0.125,"seen":1714979289123,"weights":[1.5,2.25,1e-3,-4e2]})";
  }
  out += "]}";
  return out;
}

// numberRowsAnswer(): about `bytes` bytes of rows of eight numbers each
// (integers, decimals, exponents, negatives); one row in 16 also holds an
// integer beyond 64 bits, which only its text can keep.
inline std::string numberRowsAnswer(std::size_t bytes) {
  std::string out = R"({"rows":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += '[' + std::to_string(3232235520u + i) + ',' + std::to_string(37.7749 + i * 1e-4) +
           ",-122.4194,1714979289123,0.125,1e-3,-4e2," + std::to_string(i % 1000);
    if (i % 16 == 0) out += ",340282366920938463463374607431" + std::to_string(768211455 - i % 1000);
    out += ']';
  }
  out += "]}";
  return out;
}

}  // namespace velloran::bench
