/*
 * Derives made-up contacts, addresses, dates and domain names from text, with no clock and no
 * stored state. A seed text goes through hash64 into an Rng, and the pickers take entries from
 * constant tables with it, so equal seeds and an equal order of calls give equal data. contactFor,
 * registrarFor, locationFor and networkFor advance the Rng the caller passes in, which makes the
 * order of those calls part of the result, while ipv4For seeds an Rng of its own. The subdomain,
 * search-term and lookalike names use no randomness: they follow from the index or the spelling
 * alone.
 */
#include "sim/datagen.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <set>

#include "core/strings.hpp"

namespace velloran::sim {

namespace {

using namespace std::chrono;

// An entry is picked by a random number modulo the table size, so adding, removing or moving one
// changes the data generated for existing seeds. The same holds for the other tables read through
// Rng::below.
constexpr std::array<std::string_view, 24> kFirstNames{
    "Alice",  "Bruno", "Chen",  "Dana",   "Emeka",  "Farah", "Goran", "Hana",
    "Ivan",   "Julia", "Kenji", "Lena",   "Marco",  "Nadia", "Omar",  "Priya",
    "Quinn",  "Rosa",  "Sven",  "Tamara", "Uma",    "Viktor", "Wen",  "Yusuf"};
constexpr std::array<std::string_view, 20> kLastNames{
    "Anders", "Bauer",  "Costa",  "Dubois",  "Eriksen", "Fischer", "Garcia",
    "Haddad", "Ito",    "Jensen", "Kowalski", "Larsen", "Moreau", "Novak",
    "Okafor", "Petrov", "Rossi",  "Silva",   "Tanaka",  "Varga"};
constexpr std::array<std::string_view, 12> kOrgSuffixes{
    "Holdings", "Labs",  "Media", "Networks", "Systems", "Trading",
    "Studio",   "Group", "Works", "Digital",  "Ventures", "Partners"};

// The fields of one row belong together, so a contact never mixes the city of one country with the
// dialling prefix of another. An empty state is a normal value and is copied as it is.
struct Place {
  std::string_view street, city, state, postal, country, code, phonePrefix;
};
constexpr std::array<Place, 8> kPlaces{{
    {"1200 Harbor Blvd", "Seattle", "WA", "98101", "UNITED STATES", "US", "+1.206"},
    {"45 King Street", "London", "", "EC2V 8AS", "UNITED KINGDOM", "GB", "+44.20"},
    {"Friedrichstrasse 88", "Berlin", "", "10117", "GERMANY", "DE", "+49.30"},
    {"3-1 Marunouchi", "Tokyo", "Tokyo", "100-0005", "JAPAN", "JP", "+81.3"},
    {"Rua Augusta 120", "Sao Paulo", "SP", "01304-000", "BRAZIL", "BR", "+55.11"},
    {"12 Rue de Rivoli", "Paris", "", "75004", "FRANCE", "FR", "+33.1"},
    {"88 Queen Street", "Auckland", "", "1010", "NEW ZEALAND", "NZ", "+64.9"},
    {"200 Bay Street", "Toronto", "ON", "M5J 2J2", "CANADA", "CA", "+1.416"},
}};

// registrarFor hands out references into this table. It has static storage, so a pointer kept to a
// row, as in DomainFacts, stays valid for the whole run.
constexpr std::array<Registrar, 6> kRegistrars{{
    {"Northwind Domains LLC", 1401, "whois.northwind-domains.example"},
    {"Bluefin Names Ltd", 1402, "whois.bluefin-names.example"},
    {"Meridian Registrar, Inc.", 1403, "whois.meridian-registrar.example"},
    {"Copperleaf Internet GmbH", 1404, "whois.copperleaf.example"},
    {"Sakura Registry Services KK", 1405, "whois.sakura-registry.example"},
    {"Harbor Light Registrar Corp", 1406, "whois.harborlight.example"},
}};

// The UTC offsets are fixed texts that fit the June reference day: summer time in California
// (-07:00), standard time in Sydney (+10:00). They do not follow the date being shown.
constexpr std::array<Location, 10> kLocations{{
    {"US", "United States", "California", "Mountain View", "94043", "-07:00", 37.38605, -122.08385,
     5375480},
    {"US", "United States", "Virginia", "Ashburn", "20147", "-04:00", 39.04372, -77.48749,
     4744870},
    {"DE", "Germany", "Hesse", "Frankfurt am Main", "60313", "+02:00", 50.11552, 8.68417, 2925533},
    {"NL", "Netherlands", "North Holland", "Amsterdam", "1012", "+02:00", 52.37403, 4.88969,
     2759794},
    {"GB", "United Kingdom", "England", "London", "EC1A", "+01:00", 51.50853, -0.12574, 2643743},
    {"SG", "Singapore", "Central Singapore", "Singapore", "018989", "+08:00", 1.28967, 103.85007,
     1880252},
    {"JP", "Japan", "Tokyo", "Tokyo", "100-0001", "+09:00", 35.6895, 139.69171, 1850147},
    {"BR", "Brazil", "Sao Paulo", "Sao Paulo", "01000-000", "-03:00", -23.5475, -46.63611,
     3448439},
    {"FR", "France", "Ile-de-France", "Paris", "75001", "+02:00", 48.85341, 2.3488, 2988507},
    {"AU", "Australia", "New South Wales", "Sydney", "2000", "+10:00", -33.86785, 151.20732,
     2147714},
}};

constexpr std::array<Network, 8> kNetworks{{
    {64500, "NORTHWIND-NET", "Northwind Networks Inc.", "northwind-net.example", "Hosting"},
    {64501, "BLUEFIN-CLOUD", "Bluefin Cloud Ltd", "bluefin-cloud.example", "Hosting"},
    {64502, "MERIDIAN-ISP", "Meridian Broadband", "meridian-isp.example", "Cable/DSL/ISP"},
    {64503, "COPPERLEAF-CDN", "Copperleaf Edge GmbH", "copperleaf-cdn.example", "Content"},
    {64504, "SAKURA-TELECOM", "Sakura Telecom KK", "sakura-telecom.example", "Cable/DSL/ISP"},
    {64505, "HARBOR-DC", "Harbor Datacenters Corp", "harbor-dc.example", "Hosting"},
    {64506, "ORBIT-MOBILE", "Orbit Mobile SA", "orbit-mobile.example", "Mobile"},
    {64507, "ATLAS-TRANSIT", "Atlas Transit AB", "atlas-transit.example", "Transit"},
}};

// The order is visible to callers: subdomainLabel(0) is "www", and the numbered names start right
// after the last entry. Inserting a label shifts the ones behind it.
constexpr std::array<std::string_view, 40> kSubdomainLabels{
    "www",     "mail",    "api",    "dev",     "staging", "vpn",     "blog",   "shop",
    "cdn",     "static",  "img",    "login",   "auth",    "sso",     "portal", "admin",
    "test",    "beta",    "m",      "app",     "status",  "docs",    "help",   "support",
    "webmail", "smtp",    "imap",   "ftp",     "git",     "jira",    "wiki",   "crm",
    "intranet", "remote", "owa",    "autodiscover", "ns1", "ns2",    "mx",     "media"};

constexpr std::array<std::string_view, 16> kTermPrefixes{
    "secure", "login", "my",      "account", "verify", "support", "pay",   "get",
    "online", "app",   "service", "official", "help",  "update",  "signin", "portal"};
constexpr std::array<std::string_view, 10> kTermTlds{".com", ".net", ".org", ".info", ".xyz",
                                                     ".online", ".site", ".shop", ".co", ".app"};

// Gives midnight UTC of the day, since sys_days counts whole days from 1970-01-01. The date must
// already be checked with ok().
std::int64_t daysToUnix(year_month_day ymd) {
  return sys_days(ymd).time_since_epoch().count() * 86400;
}

// Rounds down to the day, also before 1970. Plain division rounds toward zero and would put -1 on
// 1970-01-01; here (-1 - 86399) / 86400 is -1, which is 1969-12-31.
year_month_day civil(std::int64_t unix) {
  return year_month_day(sys_days(days(unix >= 0 ? unix / 86400 : (unix - 86399) / 86400)));
}

std::string dateText(std::int64_t unix) {
  const auto ymd = civil(unix);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string timeText(std::int64_t unix) {
  std::int64_t s = unix % 86400;
  // The remainder of a negative number is negative in C++. Adding a day turns -1 into 86399, or
  // 23:59:59, which matches the day that civil() picks.
  if (s < 0) s += 86400;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace

std::uint64_t hash64(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  // Reading the bytes as unsigned keeps values above 127 from being sign-extended, which would
  // make the hash depend on the platform's char type.
  for (unsigned char c : s) {
    h ^= c;
    // Overflow is intended and wraps modulo 2^64. Both constants feed every Rng seed, so changing
    // either one changes all data drawn through an Rng.
    h *= 1099511628211ULL;
  }
  return h;
}

std::uint64_t Rng::next() {
  // The state only moves by a fixed step; the mixing below works on a copy and is not fed back.
  // The n-th draw therefore depends on the seed and n alone, and one extra draw shifts all later
  // ones.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::string isoDate(std::int64_t unix) { return dateText(unix); }
std::string isoDateTime(std::int64_t unix) { return dateText(unix) + "T" + timeText(unix) + "Z"; }
std::string isoDateTimeOffset(std::int64_t unix) {
  return dateText(unix) + "T" + timeText(unix) + "+00:00";
}
std::string whoisDate(std::int64_t unix) { return dateText(unix) + " " + timeText(unix) + " UTC"; }

// Rejects by shape first, then by calendar: "2024-02-30" has the right form but fails ok() and
// gives -1. That value cannot be mistaken for a date, because valid results are multiples of
// 86400. Text after the tenth character is not looked at.
std::int64_t parseIsoDate(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return -1;
  int y = 0;
  unsigned m = 0, d = 0;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (s[i] < '0' || s[i] > '9') return -1;
  }
  y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  m = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
  d = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
  const year_month_day ymd{year(y), month(m), day(d)};
  if (!ymd.ok()) return -1;
  return daysToUnix(ymd);
}

std::string ipv4For(std::string_view seed) {
  static constexpr std::array<int, 10> kFirst{23, 45, 52, 93, 104, 142, 151, 172, 185, 203};
  // The "ip|" prefix keeps this stream apart from another Rng seeded with the bare text, so an
  // address does not repeat the draws made for other data.
  Rng rng(fmt::format("ip|{}", seed));
  int a = kFirst[rng.below(kFirst.size())];
  int b = static_cast<int>(rng.range(1, 254));
  // Moves the second octet from 16..31 to 64..79, so 172.20.x.y becomes 172.68.x.y.
  if (a == 172 && b >= 16 && b < 32) b += 48;  // stay out of 172.16.0.0/12
  return fmt::format("{}.{}.{}.{}", a, b, rng.range(0, 255), rng.range(1, 254));
}

// Takes the part from the last dot on, dot included: "example.co.uk" gives ".uk".
std::string tldOf(std::string_view domain) {
  const auto dot = domain.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(domain.substr(dot));
}

// Keeps the last two labels by counting dots, with no list of public suffixes, so
// "shop.example.co.uk" gives "co.uk". A name with fewer than two dots comes back whole.
std::string apexOf(std::string_view domain) {
  const auto last = domain.rfind('.');
  // With the only dot at position 0, as in ".com", last - 1 would wrap around and the second
  // search would cover the whole text again.
  if (last == std::string_view::npos || last == 0) return std::string(domain);
  const auto prev = domain.rfind('.', last - 1);
  return std::string(prev == std::string_view::npos ? domain : domain.substr(prev + 1));
}

// Without a dot the whole name is the word. ".com" gives an empty word, which contactFor replaces
// with "Example".
std::string wordOf(std::string_view domain) {
  const std::string apex = apexOf(domain);
  return core::toLowerAscii(apex.substr(0, apex.find('.')));
}

// Takes five draws in a fixed order: place, first name, last name, organization suffix, telephone.
// Callers that go on using the same Rng depend on that count, so a new random field belongs after
// the existing ones and still shifts what follows the call.
Contact contactFor(Rng& rng, std::string_view domain) {
  const Place& place = kPlaces[rng.below(kPlaces.size())];
  const std::string_view first = kFirstNames[rng.below(kFirstNames.size())];
  const std::string_view last = kLastNames[rng.below(kLastNames.size())];
  std::string word = wordOf(domain);
  // The cast matters: toupper is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  Contact c;
  c.name = fmt::format("{} {}", first, last);
  c.organization = fmt::format("{} {}", word.empty() ? "Example" : word,
                               kOrgSuffixes[rng.below(kOrgSuffixes.size())]);
  c.street = std::string(place.street);
  c.city = std::string(place.city);
  c.state = std::string(place.state);
  c.postalCode = std::string(place.postal);
  c.country = std::string(place.country);
  c.countryCode = std::string(place.code);
  c.email = fmt::format("{}.{}@{}", core::toLowerAscii(first), core::toLowerAscii(last),
                        apexOf(domain));
  // Pads to seven digits so that the length does not vary with the draw: 42 after "+1.206" gives
  // "+1.2060000042".
  c.telephone = fmt::format("{}{:07}", place.phonePrefix, rng.below(10000000));
  return c;
}

const Registrar& registrarFor(Rng& rng) { return kRegistrars[rng.below(kRegistrars.size())]; }
const Location& locationFor(Rng& rng) { return kLocations[rng.below(kLocations.size())]; }
const Network& networkFor(Rng& rng) { return kNetworks[rng.below(kNetworks.size())]; }

std::string subdomainLabel(std::size_t i) {
  if (i < kSubdomainLabels.size()) return std::string(kSubdomainLabels[i]);
  // Numbering starts at 1 behind the 40 fixed labels: index 40 gives "host-0001" and index 81
  // gives "host-0042".
  return fmt::format("host-{:04}", i - kSubdomainLabels.size() + 1);
}

// Only '*' and the space are dropped, so "*Acme Corp*" becomes "acmecorp". The fallback for a term
// such as "**" keeps nameForTerm from building names around an empty word.
std::string searchWord(std::string_view term) {
  std::string out;
  for (char c : term) {
    if (c == '*' || c == ' ') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out.empty() ? "brand" : out;
}

// Reads i as a mixed-radix number: the prefix changes fastest, then the ending, then the round
// after 16 * 10 = 160 names. Each i has its own combination of the three. For "acme", 0 gives
// "secure-acme.com", 17 gives "acme-login.net" and 160 gives "acme1-secure.com".
std::string nameForTerm(std::string_view term, std::size_t i) {
  const std::string word = searchWord(term);
  const std::size_t np = kTermPrefixes.size();
  const std::size_t nt = kTermTlds.size();
  const std::string_view prefix = kTermPrefixes[i % np];
  const std::string_view tld = kTermTlds[(i / np) % nt];
  const std::size_t round = i / (np * nt);
  const std::string number = round == 0 ? std::string() : fmt::format("{}", round);
  // The layout follows the same quotient as the ending, so it changes every 16 names; 32 gives
  // "secure.acme-cloud.org".
  switch ((i / np) % 3) {
    case 0: return fmt::format("{}-{}{}{}", prefix, word, number, tld);
    case 1: return fmt::format("{}{}-{}{}", word, number, prefix, tld);
    default: return fmt::format("{}.{}{}-{}{}", prefix, word, number, "cloud", tld);
  }
}

// Varies only the label before the first dot and keeps the rest; a name without a dot gets ".com".
// The order of the steps decides what a small max returns: homoglyphs first, then edits by
// position, then the added words.
std::vector<std::string> typoVariants(std::string_view domain, std::size_t max) {
  const std::string lower = core::toLowerAscii(domain);
  const auto dot = lower.find('.');
  const std::string word = lower.substr(0, dot);
  const std::string rest = dot == std::string::npos ? ".com" : lower.substr(dot);
  std::vector<std::string> out;
  // Starting with the input itself drops edits that change nothing, such as swapping the two o's
  // of "look.com". Later duplicates go the same way: dropping either o gives "lok.com" once.
  std::set<std::string> seen{lower};
  auto add = [&](std::string w) {
    // An empty label arises when the only letter of a one-letter name is dropped; without this
    // test the result would be a bare ".com".
    if (out.size() >= max || w.empty()) return;
    std::string name = w + rest;
    if (seen.insert(name).second) out.push_back(std::move(name));
  };
  static constexpr std::array<std::pair<char, char>, 5> kHomoglyphs{
      {{'o', '0'}, {'l', '1'}, {'i', '1'}, {'e', '3'}, {'a', '4'}}};
  for (auto [from, to] : kHomoglyphs) {
    // Only the first occurrence is replaced, so "look.com" gives "l0ok.com" but not "lo0k.com".
    if (auto p = word.find(from); p != std::string::npos) {
      std::string w = word;
      w[p] = to;
      add(w);
    }
  }
  for (std::size_t p = 0; p < word.size(); ++p) {
    add(word.substr(0, p) + word.substr(p + 1));                      // dropped letter
    add(word.substr(0, p + 1) + word.substr(p));                      // doubled letter
    if (p + 1 < word.size()) {                                        // swapped letters
      std::string w = word;
      std::swap(w[p], w[p + 1]);
      add(w);
    }
  }
  add(word + "s");
  add(word + "-login");
  add("www" + word);
  return out;
}

}  // namespace velloran::sim
