// Answers of the search services: reverse WHOIS (basic and advanced), WHOIS
// history, subdomains, domain and subdomain discovery, reverse IP/MX/NS,
// reverse DNS and the brand and registrant alerts. Lists are derived from
// the query; their sizes follow the query's hash unless a "records-N" word
// or a scenario asks for N rows.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "sim/call.hpp"

namespace velloran::sim {

namespace {

using core::JsonWriter;

// Page size for the cursor-paged services when the scenario sets no batch size of its own.
constexpr std::int64_t kUpstreamPageCap = 10000;

// CursorPage: one page of a cursor-paged list.
struct CursorPage {
  // Row positions of the page, end exclusive, so end - begin is the number of rows and begin ==
  // end is an empty page.
  std::int64_t begin = 0, end = 0;
  // Text writes the key with a string, Null writes it as JSON null, and Absent leaves the key out
  // of the reply.
  enum class Next { Text, Null, Absent } kind = Next::Text;
  std::string next;  // "" when the list is complete
};

// Turns a request cursor into a row range plus the cursor for the page after it. An empty cursor
// starts at row 0; one that readCursor refuses for this scope gives nullopt, which callers answer
// as an invalid request. With total 25, batch 10 and a cursor at 20, begin is 20, end is 25 and
// next stays "", since no rows remain.
std::optional<CursorPage> cursorPage(std::string_view scope, std::string_view requestCursor,
                                     std::int64_t total, std::int64_t batch,
                                     std::string_view mode) {
  std::int64_t begin = 0;
  if (!requestCursor.empty()) {
    begin = readCursor(scope, requestCursor);
    if (begin < 0) return std::nullopt;
  }
  CursorPage p;
  // A cursor beyond the end is clamped to total and yields an empty page instead of an error.
  p.begin = std::min(begin, total);
  // The floor of 1 makes a page move forward while rows remain. With a batch of 0 the next cursor
  // would point at the same row, and a client following it would loop.
  p.end = std::min(total, p.begin + std::max<std::int64_t>(batch, 1));
  // The null and absent modes change just how the cursor is reported. The page is still cut to the
  // batch size, so a client sees a short list without a cursor to go on from.
  if (mode == "null") {
    p.kind = CursorPage::Next::Null;
  } else if (mode == "absent") {
    p.kind = CursorPage::Next::Absent;
  } else if (mode == "repeat") {
    // The first request gets a cursor even when the list is already complete, and later requests
    // get their own cursor back. A client that follows it receives the same page again and again,
    // so it needs its own stop rule.
    p.next = requestCursor.empty() ? makeCursor(scope, p.end) : std::string(requestCursor);
  } else if (p.end < total) {
    p.next = makeCursor(scope, p.end);
  }
  return p;
}

// Writes the cursor member into the object that is open in w, so the call must come between two
// members and not inside an array.
void writeNext(JsonWriter& w, const CursorPage& p) {
  switch (p.kind) {
    case CursorPage::Next::Text: w.key("nextPageSearchAfter").string(p.next); break;
    case CursorPage::Next::Null: w.key("nextPageSearchAfter").null(); break;
    case CursorPage::Next::Absent: break;
  }
}

// Tells whether an optional date member can be used. A missing or null member passes; error is
// written just on failure and must not be null.
bool validDateMember(const Call& c, std::string_view name, std::string* error) {
  const auto* v = c.member(name);
  if (!v || v->is_null()) return true;
  // The length test holds the text to the ten characters of YYYY-MM-DD, whatever longer forms
  // parseIsoDate may accept.
  if (!v->is_string() || parseIsoDate(v->get_string()) < 0 || v->get_string().size() != 10) {
    *error = fmt::format("{} must be a date in the format YYYY-MM-DD", name);
    return false;
  }
  return true;
}

// Returns the message for the first bad member in the order of names, or nullopt when they pass,
// so the order of the list decides which error a client sees.
std::optional<std::string> checkDates(const Call& c, std::initializer_list<std::string_view> names) {
  std::string error;
  for (auto n : names) {
    if (!validDateMember(c, n, &error)) return error;
  }
  return std::nullopt;
}

// Reads the mode without regard to case and defaults to preview. Callers must test error and not
// the returned text, because an unknown mode is returned in lower case along with the error.
std::string modeOf(const Call& c, std::string* error) {
  const auto* v = c.member("mode");
  if (!v || v->is_null()) return "preview";
  if (!v->is_string()) {
    *error = "mode must be preview or purchase";
    return "";
  }
  std::string mode = core::toLowerAscii(v->get_string());
  if (mode != "preview" && mode != "purchase") *error = "mode must be preview or purchase";
  return mode;
}

// The match is a substring search, so an excluded word counts wherever it stands in the name.
bool containsAny(std::string_view name, const std::vector<std::string>& words) {
  for (const auto& w : words) {
    const std::string word = searchWord(w);
    if (!w.empty() && name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// termNames(): the first `count` names for `term` that contain none of the
// excluded words.
std::vector<std::string> termNames(std::string_view term, const std::vector<std::string>& exclude,
                                   std::int64_t from, std::int64_t to) {
  std::vector<std::string> out;
  // Counts names that passed the exclusion, including those before from that are not returned.
  // Positions therefore refer to the filtered list, and neighbouring pages join without gaps or
  // repeats: from 10 and to 20 skips ten passing names and returns the next ten.
  std::int64_t kept = 0;
  // Candidates are walked from the start for each page, so later pages cost more. The bound ends
  // the loop when the excluded words reject nearly everything: for to = 10 it tries at most 104
  // candidates. The result can then be shorter than to - from.
  for (std::size_t i = 0; kept < to && i < static_cast<std::size_t>(to) * 4 + 64; ++i) {
    std::string name = nameForTerm(term, i);
    if (containsAny(name, exclude)) continue;
    if (kept >= from) out.push_back(std::move(name));
    ++kept;
  }
  return out;
}

// hostedName() has the sizes of these three tables written into its arithmetic, so a change of
// size must be made there too. Reordering entries changes the generated names.
constexpr std::array<std::string_view, 32> kAdjectives{
    "amber", "bright", "cedar",  "delta",  "ember", "fable", "granite", "harbor",
    "iris",  "jade",   "kestrel", "lumen", "maple", "nimbus", "onyx",   "pine",
    "quartz", "river", "sable",  "tidal",  "umber", "velvet", "willow", "xenon",
    "yonder", "zephyr", "acorn", "birch",  "coral", "dune",  "echo",    "fern"};
constexpr std::array<std::string_view, 32> kNouns{
    "labs",    "studio", "works",  "media",   "goods",   "travel", "kitchen", "garden",
    "clinic",  "market", "design", "press",   "supply",  "academy", "cloud",  "bakery",
    "motors",  "legal",  "realty", "fitness", "events",  "photo",  "games",   "wellness",
    "tech",    "books",  "crafts", "outdoor", "pets",    "home",   "finance", "energy"};
constexpr std::array<std::string_view, 8> kTlds{".com", ".net", ".org", ".io",
                                                ".co",  ".shop", ".site", ".online"};

// hostedName(): the i-th name of a set seeded by `seed`; distinct for
// distinct i.
std::string hostedName(std::string_view seed, std::size_t i) {
  // The seed shifts the starting point by 0 to 996, and i then walks consecutive values of k.
  // Different seeds can therefore share names, while one seed does not repeat any.
  const std::size_t k = i + hash64(seed) % 997;
  // k is read as digits: k % 32 picks the adjective, the next 32 the noun, the next 8 the ending.
  // k = 1061 gives 5, 1 and 1, so "fable-studio.net". After 8192 combinations a number keeps names
  // distinct: k = 8192 gives "amber-labs1.com".
  const std::size_t round = k / (32 * 32 * 8);
  const std::string number = round == 0 ? std::string() : std::to_string(round);
  return fmt::format("{}-{}{}{}", kAdjectives[k % 32], kNouns[(k / 32) % 32], number,
                     kTlds[(k / 1024) % 8]);
}

// Builds the whole list in byte order, which the binary search in reverseLookup() depends on.
// total must not be negative, as it is cast to an unsigned size for reserve.
std::vector<std::string> sortedHostedNames(std::string_view seed, std::int64_t total) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(total));
  for (std::int64_t i = 0; i < total; ++i) names.push_back(hostedName(seed, static_cast<std::size_t>(i)));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Serves both reverse WHOIS services: the two request forms are reduced to one include and one
// exclude list, and from there the path is shared. The scope text made from them seeds the row
// count and ties cursors to this search. Preview mode stops after the count.
Reply genReverseWhois(const Call& c) {
  const bool advanced = c.service->name == "reverse_whois_advanced";
  std::vector<std::string> include, exclude;
  if (advanced) {
    const auto* terms = c.member("advancedSearchTerms");
    if (!terms || !terms->is_array() || terms->get_array().empty()) {
      return c.invalid("advancedSearchTerms must be a non-empty list");
    }
    if (terms->get_array().size() > 4) return c.invalid("advancedSearchTerms holds at most 4 terms");
    for (const auto& t : terms->get_array()) {
      const auto* obj = t.if_object();
      const auto* field = obj ? obj->if_contains("field") : nullptr;
      const auto* term = obj ? obj->if_contains("term") : nullptr;
      if (!field || !field->is_string() || field->get_string().empty() || !term ||
          !term->is_string() || term->get_string().empty()) {
        return c.invalid("each advanced search term needs a field and a term");
      }
      // A term is excluded just when exclude is the boolean true; another type, such as the string
      // "true", leaves it among the included terms.
      const auto* ex = obj->if_contains("exclude");
      (ex && ex->is_bool() && ex->get_bool() ? exclude : include).emplace_back(term->get_string());
    }
    // termNames() below is given include.front(), so an include list that is empty must be turned
    // away here.
    if (include.empty()) return c.invalid("at least one advanced search term must include");
  } else {
    const auto* basic = c.member("basicSearchTerms");
    const auto* obj = basic ? basic->if_object() : nullptr;
    bool ok = true, okEx = true;
    if (obj) {
      include = stringList(obj->if_contains("include"), &ok);
      exclude = stringList(obj->if_contains("exclude"), &okEx);
    }
    if (!obj || !ok || !okEx || include.empty()) {
      return c.invalid("basicSearchTerms.include must be a non-empty list of terms");
    }
    // The limit holds for each list by itself, so a basic search may carry eight terms, while an
    // advanced one is held to four in total.
    if (include.size() > 4 || exclude.size() > 4) return c.invalid("at most 4 terms may be included or excluded");
  }
  std::string error;
  const std::string mode = modeOf(c, &error);
  if (!error.empty()) return c.invalid(error);
  const std::string searchType = core::toLowerAscii(c.text("searchType").value_or("current"));
  if (searchType != "current" && searchType != "historic") return c.invalid("searchType must be current or historic");
  // The dates are checked for their format and do not enter the scope, so they leave the count and
  // the names as they are.
  if (auto e = checkDates(c, {"createdDateFrom", "createdDateTo", "updatedDateFrom", "updatedDateTo",
                              "expiredDateFrom", "expiredDateTo"})) {
    return c.invalid(*e);
  }
  // Including acme and foo and excluding bar in a historic search gives
  // "rw|historic|acme,foo|-bar". Mode and cursor stay out of it, so a preview and the pages of a
  // purchase agree on the total.
  std::string scope = fmt::format("rw|{}|{}", searchType, core::join(include, ","));
  for (const auto& e : exclude) scope += "|-" + e;
  Rng rng(scope);
  std::int64_t total = c.shaping.records.value_or(rng.range(0, 2500));
  // A historic search finds half as many again, 1000 becoming 1500. A row count fixed by the
  // scenario is left exact.
  if (!c.shaping.records && searchType == "historic") total += total / 2;
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  if (mode == "preview") {
    w.key("domainsCount").number(total);
    w.endObject();
    return Reply::json(200, std::move(out));
  }
  const auto page = cursorPage(scope, c.text("searchAfter").value_or(""), total,
                               c.shaping.batch.value_or(kUpstreamPageCap), c.shaping.cursor);
  if (!page) return c.invalid("searchAfter is not a value this search returned");
  const bool audit = c.flag("includeAuditDates");
  writeNext(w, *page);
  w.key("domainsCount").number(total);
  w.key("domainsList").beginArray();
  // The first included term alone shapes the names; further ones act through the scope, and so on
  // the count.
  for (const auto& name : termNames(include.front(), exclude, page->begin, page->end)) {
    if (audit) {
      // Seeding by name keeps a domain's audit date the same whatever page or search it turns up
      // in.
      Rng r("audit|" + name);
      w.beginObject().key("domainName").string(name);
      w.key("auditUpdatedDate").string(isoDate(kReferenceUnix - r.range(0, 400) * kDay));
      w.endObject();
    } else {
      w.string(name);
    }
  }
  w.endArray();
  w.endObject();
  return Reply::json(200, std::move(out));
}

namespace {

// Writes a complete object as a value, so the caller must have written its key just before.
void writeHistoryContact(JsonWriter& w, const Contact& c) {
  w.beginObject();
  w.key("name").string(c.name);
  w.key("organization").string(c.organization);
  w.key("street").string(c.street);
  w.key("city").string(c.city);
  w.key("state").string(c.state);
  w.key("postalCode").string(c.postalCode);
  w.key("country").string(c.country);
  w.key("email").string(c.email);
  w.key("telephone").string(c.telephone);
  w.key("rawText").string(fmt::format("{}\n{}\n{}\n{} {}\n{}", c.name, c.organization, c.street,
                                      c.postalCode, c.city, c.country));
  w.endObject();
}

// Unix times in seconds for one snapshot; the text forms are made when the record is written.
struct HistoryRecord {
  std::int64_t created, updated, expires;
};

}  // namespace

// Builds the full run of snapshots first, then drops the live one if asked, then applies the date
// filters, and writes what is left. recordsCount is taken after these steps, so preview and
// purchase report the same number.
Reply genWhoisHistory(const Call& c) {
  const auto domain = c.text("domainName");
  if (!domain || core::isBlank(*domain)) return c.invalid("domainName is required");
  std::string error;
  const std::string mode = modeOf(c, &error);
  if (!error.empty()) return c.invalid(error);
  if (auto e = checkDates(c, {"sinceDate", "createdDateFrom", "createdDateTo", "updatedDateFrom",
                              "updatedDateTo", "expiredDateFrom", "expiredDateTo"})) {
    return c.invalid(*e);
  }
  const DomainFacts facts = factsFor(*domain);
  const std::string& d = facts.domain;
  Rng rng("history|" + d);
  // An available domain has no history unless the scenario fixes a number of records.
  const std::int64_t total = c.shaping.records.value_or(facts.available ? 0 : rng.range(1, 40));
  // Record i is the i-th snapshot, oldest first; the last one is the live record.
  std::vector<HistoryRecord> records;
  records.reserve(static_cast<std::size_t>(total));
  // Each record gets a slot of 30 days, and 400 more days lie between the last slot and the
  // reference time. With 12 records the first slot starts 760 days before it. This keeps the
  // created, updated and audit dates in the past.
  const std::int64_t start = kReferenceUnix - (total * 30 + 400) * kDay;
  for (std::int64_t i = 0; i < total; ++i) {
    HistoryRecord r;
    // The shift inside a slot stays under 29 days, less than the slot's 30, so created rises
    // strictly with i and the records are oldest first without a sort.
    r.created = start + i * 30 * kDay + static_cast<std::int64_t>(hash64(fmt::format("{}#{}", d, i)) % (29 * kDay));
    r.updated = r.created + (1 + i % 20) * kDay;
    r.expires = r.created + 365 * kDay;
    records.push_back(r);
  }
  // Must run before the date filters: the last element is the live record just as long as nothing
  // has been removed.
  if (c.flag("skipLiveWhois") && !records.empty()) records.pop_back();
  // Gives -1 for a bound that was not sent, which the filter below reads as no limit. Malformed
  // dates were already refused by checkDates().
  auto bound = [&](std::string_view name) {
    auto t = c.text(name);
    return t ? parseIsoDate(*t) : std::int64_t(-1);
  };
  const std::int64_t since = bound("sinceDate"), cf = bound("createdDateFrom"),
                     ct = bound("createdDateTo"), uf = bound("updatedDateFrom"),
                     ut = bound("updatedDateTo"), ef = bound("expiredDateFrom"),
                     et = bound("expiredDateTo");
  // A record has to meet every bound that was sent; since is compared with the updated date. Upper
  // bounds get a day added so that the named day itself counts: a record created at 15:00 on the
  // createdDateTo day is kept.
  std::erase_if(records, [&](const HistoryRecord& r) {
    return (since >= 0 && r.updated < since) || (cf >= 0 && r.created < cf) ||
           (ct >= 0 && r.created > ct + kDay) || (uf >= 0 && r.updated < uf) ||
           (ut >= 0 && r.updated > ut + kDay) || (ef >= 0 && r.expires < ef) ||
           (et >= 0 && r.expires > et + kDay);
  });
  std::string out;
  // A size estimate that saves regrowth of the buffer; it is not a limit.
  out.reserve(mode == "purchase" ? records.size() * 2600 + 64 : 64);
  JsonWriter w(out);
  w.beginObject();
  w.key("recordsCount").number(static_cast<std::uint64_t>(records.size()));
  if (mode == "purchase") {
    w.key("records").beginArray();
    for (std::size_t i = 0; i < records.size(); ++i) {
      const HistoryRecord& r = records[i];
      // The seed uses the creation time and not the index, so a record keeps its registrar and
      // contacts when filters remove others before it.
      Rng rr(fmt::format("history-record|{}|{}", d, r.created));
      const Registrar& registrar = registrarFor(rr);
      // The three contacts and the registrar draw from the same generator one after another.
      // Changing the order of these calls changes the data of existing records.
      const Contact registrant = contactFor(rr, d);
      const Contact admin = contactFor(rr, d);
      const Contact tech = contactFor(rr, d);
      const std::string raw = fmt::format(
          "Domain Name: {}\nRegistrar: {}\nCreation Date: {}\nUpdated Date: {}\nExpiry Date: {}\n"
          "Registrant Name: {}\nRegistrant Organization: {}\nRegistrant Email: {}",
          core::toUpperAscii(d), registrar.name, isoDateTime(r.created), isoDateTime(r.updated),
          isoDateTime(r.expires), registrant.name, registrant.organization, registrant.email);
      w.beginObject();
      w.key("domainName").string(d);
      w.key("domainType").string(i == 0 ? "added" : "updated");
      w.key("createdDateISO8601").string(isoDateTimeOffset(r.created));
      w.key("updatedDateISO8601").string(isoDateTimeOffset(r.updated));
      w.key("expiresDateISO8601").string(isoDateTimeOffset(r.expires));
      w.key("createdDateRaw").string(isoDate(r.created));
      w.key("updatedDateRaw").string(isoDate(r.updated));
      w.key("expiresDateRaw").string(isoDate(r.expires));
      w.key("audit").beginObject();
      w.key("createdDate").string(whoisDate(r.updated + kDay));
      w.key("updatedDate").string(whoisDate(r.updated + kDay));
      w.endObject();
      w.key("nameServers").beginArray();
      // The name servers come from the domain's present facts, so the snapshots share one list.
      for (const auto& ns : facts.nameServers) w.string(ns);
      w.endArray();
      w.key("whoisServer").string(registrar.whoisServer);
      w.key("registrarName").string(registrar.name);
      w.key("status").beginArray().string("clientTransferProhibited").endArray();
      w.key("cleanText").string(raw);
      w.key("rawText").string(raw);
      w.key("strippedText").string(raw);
      w.key("registrantContact");
      writeHistoryContact(w, registrant);
      w.key("administrativeContact");
      writeHistoryContact(w, admin);
      w.key("technicalContact");
      writeHistoryContact(w, tech);
      // These two contacts are written as empty objects so that their keys are present in each
      // record.
      w.key("billingContact").beginObject().endObject();
      w.key("zoneContact").beginObject().endObject();
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  return Reply::json(200, std::move(out));
}

// Computes rows straight from their index, so just the requested page is built. Trimming and
// lowering the domain first gives the same rows, count and cursors for differently typed forms of
// one name.
Reply genSubdomains(const Call& c) {
  const auto domain = c.param("domainName");
  if (!domain || core::isBlank(*domain)) return c.invalid("domainName is required");
  const std::string d = core::toLowerAscii(core::trimSpace(*domain));
  Rng rng("subdomains|" + d);
  const std::int64_t total = c.shaping.records.value_or(rng.range(3, 60));
  const std::string scope = "sub|" + d;
  const auto page = cursorPage(scope, c.param("searchAfter").value_or(""), total,
                               c.shaping.batch.value_or(kUpstreamPageCap), c.shaping.cursor);
  if (!page) return c.invalid("searchAfter is not a value this search returned");
  std::string out;
  out.reserve(static_cast<std::size_t>(page->end - page->begin) * 80 + 128);
  JsonWriter w(out);
  w.beginObject();
  w.key("search").string(d);
  w.key("result").beginObject();
  // Number of rows on this page, not of the whole list.
  w.key("count").number(page->end - page->begin);
  w.key("records").beginArray();
  for (std::int64_t i = page->begin; i < page->end; ++i) {
    // Different bits of one hash give the two times: lastSeen lies 0 to 89 days before the
    // reference, and firstSeen up to 1999 days before that, so it is not later than lastSeen. The
    // hash takes the absolute index, which keeps a row the same under another batch size.
    const std::uint64_t h = hash64(fmt::format("{}#{}", d, i));
    const std::int64_t last = kReferenceUnix - static_cast<std::int64_t>(h % 90) * kDay;
    w.beginObject();
    w.key("domain").string(subdomainLabel(static_cast<std::size_t>(i)) + "." + d);
    w.key("firstSeen").number(last - static_cast<std::int64_t>((h >> 8) % 2000) * kDay);
    w.key("lastSeen").number(last);
    w.endObject();
  }
  w.endArray();
  writeNext(w, *page);
  w.endObject();
  w.endObject();
  return Reply::json(200, std::move(out));
}

// Accepts domain terms, subdomain terms or both. Which include lists are filled decides how the
// names are made, while the scope of the four lists fixes the count and binds the cursor.
Reply genDomainDiscovery(const Call& c) {
  auto filter = [&](std::string_view name, std::vector<std::string>& inc,
                    std::vector<std::string>& exc) {
    const auto* v = c.member(name);
    // An omitted or null filter is valid and leaves its two lists empty; the check that at least
    // one include list is filled comes after both calls.
    if (!v || v->is_null()) return true;
    const auto* obj = v->if_object();
    if (!obj) return false;
    bool ok1 = true, ok2 = true;
    inc = stringList(obj->if_contains("include"), &ok1);
    exc = stringList(obj->if_contains("exclude"), &ok2);
    return ok1 && ok2;
  };
  std::vector<std::string> dInc, dExc, sInc, sExc;
  if (!filter("domains", dInc, dExc) || !filter("subdomains", sInc, sExc)) {
    return c.invalid("domains and subdomains must be objects with include and exclude lists");
  }
  if (dInc.empty() && sInc.empty()) {
    return c.invalid("at least one of domains.include and subdomains.include is required");
  }
  if (dInc.size() > 4 || dExc.size() > 4 || sInc.size() > 4 || sExc.size() > 4) {
    return c.invalid("each list holds at most 4 terms");
  }
  if (auto e = checkDates(c, {"sinceDate"})) return c.invalid(*e);
  // Empty lists keep their separator, so the same word in another list gives another scope. Domain
  // acme with subdomain mail and no exclusions becomes "dsd|acme|mail||".
  std::string scope = "dsd|" + core::join(dInc, ",") + "|" + core::join(sInc, ",") + "|" +
                      core::join(dExc, ",") + "|" + core::join(sExc, ",");
  Rng rng(scope);
  const std::int64_t total = c.shaping.records.value_or(rng.range(0, 3000));
  const auto page = cursorPage(scope, c.text("searchAfter").value_or(""), total,
                               c.shaping.batch.value_or(kUpstreamPageCap), c.shaping.cursor);
  if (!page) return c.invalid("searchAfter is not a value this search returned");
  const std::string subWord = sInc.empty() ? "" : searchWord(sInc.front());
  std::vector<std::string> exclude = dExc;
  exclude.insert(exclude.end(), sExc.begin(), sExc.end());
  // Names built from a domain term are tested against both exclude lists, before a subdomain word
  // is put in front.
  std::vector<std::string> names =
      dInc.empty() ? std::vector<std::string>() : termNames(dInc.front(), exclude, page->begin, page->end);
  // With subdomain terms alone, the word is put before hosted names picked by absolute row index,
  // so successive pages continue the same list.
  if (dInc.empty()) {
    for (std::int64_t i = page->begin; i < page->end; ++i) {
      names.push_back(subWord + "." + hostedName(scope, static_cast<std::size_t>(i)));
    }
  } else if (!subWord.empty()) {
    for (auto& n : names) n = subWord + "." + n;
  }
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  // Counts the names on this page, whereas genReverseWhois() reports the total under the same key.
  // It can fall below the page width when exclusions use up the candidates in termNames().
  w.key("domainsCount").number(static_cast<std::uint64_t>(names.size()));
  w.key("domainsList").beginArray();
  for (const auto& n : names) w.string(n);
  w.endArray();
  writeNext(w, *page);
  w.endObject();
  return Reply::json(200, std::move(out));
}

namespace {

// Most rows in one reverse-lookup reply; a shorter page means the list has ended.
constexpr std::size_t kReversePage = 300;

// The seen times of a reverse-lookup row, and its extra checks when asked.
void writeSeen(JsonWriter& w, std::uint64_t h, bool checks) {
  // As both times come from one hash, a row keeps them between requests; subtracting the second
  // span from last keeps first_seen from being later.
  const std::int64_t last = kReferenceUnix - static_cast<std::int64_t>(h % 60) * kDay;
  w.key("first_seen").number(last - static_cast<std::int64_t>((h >> 8) % 1500) * kDay);
  w.key("last_visit").number(last);
  if (checks) {
    // Roughly nine rows in ten come out active and one in eight wildcard.
    w.key("active").boolean((h >> 20) % 10 != 0);
    w.key("wildcard").boolean((h >> 24) % 8 == 0);
  }
}

// Shared by the IP, MX and NS lookups. The sorted list is rebuilt for each request from what and
// the subject, and paging goes by name instead of by cursor, so no state is held between calls.
Reply reverseLookup(const Call& c, std::string_view member, std::string_view what) {
  const auto subject = c.param(member);
  if (!subject || core::isBlank(*subject)) return c.invalid(fmt::format("{} is required", member));
  const std::string s = core::toLowerAscii(core::trimSpace(*subject));
  // The colon test turns away IPv6 addresses, since this service answers for IPv4 alone.
  if (member == "ip" && (!isIp(s) || s.find(':') != std::string::npos)) {
    return c.invalid("ip must be an IPv4 address");
  }
  Rng rng(fmt::format("{}|{}", what, s));
  const std::int64_t total = c.shaping.records.value_or(rng.range(1, 800));
  const std::vector<std::string> names = sortedHostedNames(fmt::format("{}|{}", what, s), total);
  const std::string from(c.param("from").value_or(""));
  // Finds the first name strictly after from, so a client passes the last name it received and
  // does not get that row twice. The name need not be in the list, and one past the end gives an
  // empty page. 800 rows come as pages of 300, 300 and 200.
  auto it = from.empty() ? names.begin() : std::upper_bound(names.begin(), names.end(), from);
  const bool checks = c.flag("includeAdditionalChecks");
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("current_page").string(from.empty() ? "0" : from);
  const std::size_t n = std::min<std::size_t>(kReversePage, static_cast<std::size_t>(names.end() - it));
  w.key("size").number(static_cast<std::uint64_t>(n));
  w.key("result").beginArray();
  for (std::size_t i = 0; i < n; ++i, ++it) {
    w.beginObject();
    w.key("name").string(*it);
    writeSeen(w, hash64(*it + "|" + s), checks);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return Reply::json(200, std::move(out));
}

}  // namespace

// The third argument goes into the seed, so one host name gives separate lists for MX and NS;
// changing it changes the rows.
Reply genReverseIp(const Call& c) { return reverseLookup(c, "ip", "reverse-ip"); }
Reply genReverseMx(const Call& c) { return reverseLookup(c, "mx", "reverse-mx"); }
Reply genReverseNs(const Call& c) { return reverseLookup(c, "ns", "reverse-ns"); }

// Makes rows that fit the searched terms: a domain term shapes the record names and a value term
// the record values. There is no paging here, just a limit with a default of 10.
Reply genReverseDns(const Call& c) {
  const std::string type = core::toLowerAscii(c.text("recordType").value_or(""));
  if (type != "soa" && type != "txt" && type != "cname") return c.invalid("recordType must be soa, txt or cname");
  const auto* terms = c.member("terms");
  if (!terms || !terms->is_array() || terms->get_array().empty()) return c.invalid("terms must be a non-empty list");
  std::string valueTerm, domainTerm, scope = "rdns|" + type;
  for (const auto& t : terms->get_array()) {
    const auto* obj = t.if_object();
    const auto* field = obj ? obj->if_contains("field") : nullptr;
    const auto* term = obj ? obj->if_contains("term") : nullptr;
    if (!field || !field->is_string() || !term || !term->is_string() || term->get_string().empty()) {
      return c.invalid("each term needs a field and a term");
    }
    const std::string f = core::toLowerAscii(field->get_string());
    if (f != "domain" && f != "value") return c.invalid("a term's field must be domain or value");
    const auto* ex = obj->if_contains("exclude");
    const bool excluded = ex && ex->is_bool() && ex->get_bool();
    // A later included term replaces an earlier one of the same field. Excluded terms are left out
    // of the names and values and take part through the scope.
    if (!excluded) (f == "value" ? valueTerm : domainTerm) = searchWord(term->get_string());
    // A txt search for value acme without domain shop gives "rdns|txt|value=acme|-domain=shop".
    // The order of the terms is part of the scope and so of the seed.
    scope += fmt::format("|{}{}={}", excluded ? "-" : "", f, std::string_view(term->get_string()));
  }
  bool bad = false;
  const auto limit = c.integer("limit", &bad);
  if (bad || (limit && (*limit < 1 || *limit > 1000))) return c.invalid("limit must be between 1 and 1000");
  Rng rng(scope);
  const std::int64_t total = c.shaping.records.value_or(rng.range(0, 500));
  const std::int64_t shown = std::min(total, limit.value_or(10));
  const bool checks = c.flag("includeAdditionalChecks");
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  // Gives the rows in this reply after the limit, not the total found.
  w.key("size").number(shown);
  w.key("result").beginArray();
  for (std::int64_t i = 0; i < shown; ++i) {
    const std::string name = domainTerm.empty() ? hostedName(scope, static_cast<std::size_t>(i))
                                                : nameForTerm(domainTerm, static_cast<std::size_t>(i));
    // Without a value term the record points at the apex of its own name, so the value still fits
    // the row.
    const std::string target = valueTerm.empty() ? apexOf(name) : valueTerm;
    std::string value;
    // Each type gets text in its usual record form: an SPF policy for txt, a host name for cname,
    // and the SOA fields in their standard order.
    if (type == "txt") value = fmt::format("v=spf1 include:_spf.{} ~all", target);
    else if (type == "cname") value = fmt::format("{}.edge.{}", wordOf(name), target);
    else value = fmt::format("ns1.{} hostmaster.{} 2025050101 7200 3600 1209600 300", target, target);
    w.beginObject();
    w.key("name").string(name);
    w.key("value").string(value);
    writeSeen(w, hash64(name), checks);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return Reply::json(200, std::move(out));
}

namespace {

// Common part of both alerts, called once their lists have been read. Names are built in preview
// mode too, because domainsCount is taken from the finished list.
Reply alert(const Call& c, const std::vector<std::string>& include,
            const std::vector<std::string>& exclude, bool brand) {
  if (include.empty()) return c.invalid("at least one search term is required");
  if (include.size() > 4 || exclude.size() > 4) return c.invalid("at most 4 terms may be included or excluded");
  // A missing mode must be caught here, because modeOf() would turn it into preview.
  if (!c.member("mode")) return c.invalid("mode is required");
  std::string error;
  const std::string mode = modeOf(c, &error);
  if (!error.empty()) return c.invalid(error);
  if (auto e = checkDates(c, {"sinceDate"})) return c.invalid(*e);
  // Without sinceDate the day before the reference is used. The day is part of the scope, so
  // another day gives another count, and it is also the date written on each row.
  const std::string day(c.text("sinceDate").value_or(isoDate(kReferenceUnix - kDay)));
  const std::string scope = fmt::format("{}|{}|-{}|{}", brand ? "brand" : "registrant",
                                        core::join(include, ","), core::join(exclude, ","), day);
  Rng rng(scope);
  std::vector<std::string> names;
  const std::int64_t total = c.shaping.records.value_or(rng.range(0, 120));
  // Brand names are made from the first term and pass the exclusions. Registrant names are hosted
  // names, on which the terms act just through the seed.
  if (brand) {
    names = termNames(include.front(), exclude, 0, total);
    if (c.flag("withTypos")) {
      // Typo names come on top of total and are not tested against the exclusions, so domainsCount
      // can exceed a row count set by the scenario.
      for (auto& v : typoVariants(searchWord(include.front()) + ".com", 10)) names.push_back(v);
    }
  } else {
    for (std::int64_t i = 0; i < total; ++i) names.push_back(hostedName(scope, static_cast<std::size_t>(i)));
  }
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("domainsCount").number(static_cast<std::uint64_t>(names.size()));
  if (mode == "purchase") {
    static constexpr std::array<std::string_view, 3> kActions{"added", "dropped", "updated"};
    w.key("domainsList").beginArray();
    for (const auto& n : names) {
      w.beginObject();
      w.key("domainName").string(n);
      w.key("date").string(day);
      // The test by 3 comes first: a hash of 15 gives "dropped", 10 gives "updated" and 7 gives
      // "added". Since the name alone decides, a domain has the same action on any day.
      w.key("action").string(kActions[hash64(n) % 3 == 0 ? 1 : (hash64(n) % 5 == 0 ? 2 : 0)]);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  return Reply::json(200, std::move(out));
}

}  // namespace

Reply genBrandAlert(const Call& c) {
  bool ok1 = true, ok2 = true;
  const auto include = stringList(c.member("includeSearchTerms"), &ok1);
  const auto exclude = stringList(c.member("excludeSearchTerms"), &ok2);
  // Tests the form of the lists; an include list that is well formed but empty is refused in
  // alert().
  if (!ok1 || !ok2) return c.invalid("includeSearchTerms and excludeSearchTerms must be lists of terms");
  return alert(c, include, exclude, true);
}

// Reads its lists from inside basicSearchTerms, where the brand alert takes them from the top
// level, so the object itself must be checked before its members are read.
Reply genRegistrantAlert(const Call& c) {
  const auto* basic = c.member("basicSearchTerms");
  const auto* obj = basic ? basic->if_object() : nullptr;
  if (!obj) return c.invalid("basicSearchTerms.include is required");
  bool ok1 = true, ok2 = true;
  const auto include = stringList(obj->if_contains("include"), &ok1);
  const auto exclude = stringList(obj->if_contains("exclude"), &ok2);
  if (!ok1 || !ok2) return c.invalid("basicSearchTerms include and exclude must be lists of terms");
  return alert(c, include, exclude, false);
}

}  // namespace velloran::sim
