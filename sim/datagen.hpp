// File: sim/datagen.hpp
//
// Deterministic, plausible data: every answer of the stand-in is derived from
// its inputs through a seeded generator, so the same request always gets the
// same answer and tests can predict it. Dates are relative to a fixed
// reference day (2025-06-01), never to today.
//
//   Rng rng("whois|example.com");
//   std::string ip = ipv4For("example.com");  // "104.18.37.12", always
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::sim {

// The reference instant of generated data: 2025-06-01T00:00:00Z.
inline constexpr std::int64_t kReferenceUnix = 1748736000;
// Seconds in a day, for generated dates.
inline constexpr std::int64_t kDay = 86400;

// hash64(): FNV-1a over the bytes of `s`.
std::uint64_t hash64(std::string_view s);

// Rng: splitmix64 seeded from a text.
class Rng {
 public:
  explicit Rng(std::string_view seed) : state_(hash64(seed)) {}
  std::uint64_t next();
  // below(): uniform in [0, n); 0 when n is 0.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  // range(): uniform in [lo, hi].
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1)));
  }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  const T& pick(std::span<const T> items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

// isoDate(): "2019-04-03" for a Unix time.
std::string isoDate(std::int64_t unix);
// isoDateTime(): "2019-04-03T12:00:00Z".
std::string isoDateTime(std::int64_t unix);
// isoDateTimeOffset(): "2019-04-03T12:00:00+00:00" (the WHOIS style).
std::string isoDateTimeOffset(std::int64_t unix);
// whoisDate(): "2019-04-03 12:00:00 UTC" (the audit style).
std::string whoisDate(std::int64_t unix);
// parseIsoDate(): Unix time of "YYYY-MM-DD" (time part ignored), or -1.
std::int64_t parseIsoDate(std::string_view s);

// ipv4For(): a public-looking IPv4 address derived from `seed`.
std::string ipv4For(std::string_view seed);

// tldOf(): ".com" for "www.example.com"; "" when there is no dot.
std::string tldOf(std::string_view domain);
// apexOf(): "example.com" for "a.b.example.com".
std::string apexOf(std::string_view domain);
// wordOf(): the first label of an apex, "example" for "example.com".
std::string wordOf(std::string_view domain);

// Contact: one registration contact.
struct Contact {
  std::string name, organization, street, city, state, postalCode, country, countryCode,
      email, telephone;
};
Contact contactFor(Rng& rng, std::string_view domain);

// Registrar: name, IANA ID and WHOIS server.
struct Registrar {
  std::string_view name;
  int ianaId;
  std::string_view whoisServer;
};
const Registrar& registrarFor(Rng& rng);

// Location: a city with its coordinates and network facts.
struct Location {
  std::string_view country, countryName, region, city, postalCode, timezone;
  double lat, lng;
  int geonameId;
};
const Location& locationFor(Rng& rng);

// Network: an autonomous system.
struct Network {
  int asn;
  std::string_view name, org, domain, type;
};
const Network& networkFor(Rng& rng);

// subdomainLabel(): the i-th plausible subdomain label ("www", "mail", ...,
// then "host-0042").
std::string subdomainLabel(std::size_t i);

// nameForTerm(): the i-th plausible domain name containing `term` (a search
// term with its wildcards removed); distinct for distinct i.
std::string nameForTerm(std::string_view term, std::size_t i);

// typoVariants(): lookalikes of `domain` (dropped, doubled, swapped letters,
// homoglyphs), at most `max`, never the domain itself.
std::vector<std::string> typoVariants(std::string_view domain, std::size_t max);

// searchWord(): `term` lower-cased without '*' and blanks; "brand" when empty.
std::string searchWord(std::string_view term);

}  // namespace velloran::sim
