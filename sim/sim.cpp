/*
 * Answers requests, either as an API service or on the "/_sim" control endpoints. For a service
 * call, serve() routes it, serveService() works out which fault and shaping apply, checks the key,
 * gets the normal answer from a generator or the cache and lays the fault over it; serve() then
 * adds the exchange to the journal. The control endpoints read and change the same journal,
 * scenarios, jobs and clock, so one request can set up how later ones are answered. Requests may
 * arrive on several threads, and the queue, the counter and the cache below each guard themselves
 * with their own mutex.
 */
#include "sim/sim.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <exception>

#include "core/defaults.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "sim/call.hpp"
#include "sim/services.hpp"
#include "core/hex.hpp"

namespace velloran::sim {

namespace {

// Decodes "+" to a space and %XX to a byte: "a%2Fb+c" becomes "a/b c". A "%" without two hex
// digits after it is kept as it is, so "100%" stays "100%" instead of being an error.
std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // The index test comes first in the next condition, so that the two digits are not read past
      // the end of the view.
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && core::hexValue(s[i + 1]) >= 0 &&
               core::hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(core::hexValue(s[i + 1]) * 16 + core::hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// collectStrings(): every string value of `v`, except the API key.
void collectStrings(const boost::json::value& v, std::vector<std::string_view>& out) {
  // The views point into the storage of `v`, so it must outlive `out` and stay unchanged. Numbers,
  // booleans and null add nothing. An "apiKey" member is skipped at every depth.
  switch (v.kind()) {
    case boost::json::kind::string: out.emplace_back(v.get_string()); break;
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) collectStrings(e, out);
      break;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (kv.key() != "apiKey") collectStrings(kv.value(), out);
      }
      break;
    default: break;
  }
}

std::string_view authName(Auth a) {
  switch (a) {
    case Auth::Query: return "query";
    case Auth::Bearer: return "bearer";
    case Auth::Body: return "body";
  }
  return "";
}

// `key` may be used only while `status` is 0; otherwise status and message describe the error
// reply to send.
struct KeyCheck {
  std::string key;
  unsigned status = 0;  // 0: a key was found
  std::string message;
};

KeyCheck extractKey(const Request& req, const ServiceRow& service, const Pairs& params,
                    const boost::json::object& body) {
  KeyCheck k;
  switch (service.auth) {
    case Auth::Query: {
      // parseQuery() keeps duplicates, which makes this count possible. A repeated key is refused
      // with 400, since picking one of them would be arbitrary.
      int n = 0;
      for (const auto& [name, value] : params) {
        if (name == "apiKey") {
          ++n;
          k.key = value;
        }
      }
      if (n > 1) {
        k.status = 400;
        k.message = "apiKey is given more than once";
        return k;
      }
      break;
    }
    case Auth::Bearer: {
      const std::string_view h = core::trimSpace(req.header("Authorization"));
      // The scheme and its space take 7 characters and are matched in any case, so "bearer abc"
      // gives "abc". Any other scheme leaves the key empty and ends as a 401.
      if (h.size() > 7 && core::equalsIgnoreCaseAscii(h.substr(0, 7), "bearer ")) {
        k.key = std::string(core::trimSpace(h.substr(7)));
      }
      break;
    }
    case Auth::Body:
      if (const auto* v = body.if_contains("apiKey"); v && v->is_string()) k.key = v->get_string();
      break;
  }
  // Reached with an empty key when it is missing, blank, not a string in the JSON body, or sent in
  // a place this service does not read.
  if (k.key.empty()) {
    k.status = 401;
    k.message = defaultMessage(401, "");
  }
  return k;
}

Reply controlError(unsigned status, std::string_view message) {
  std::string out;
  core::JsonWriter(out).beginObject().key("error").string(message).endObject();
  return Reply::json(status, std::move(out));
}

Reply controlJson(std::string body) { return Reply::json(200, std::move(body)); }

std::string countJson(std::string_view name, std::uint64_t n) {
  std::string out;
  core::JsonWriter(out).beginObject().key(name).number(n).endObject();
  return out;
}

}  // namespace

std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  // Splits at the first "?", so "/a?b?c" gives "/a" and "b?c". Both views point into the target
  // string.
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

Pairs parseQuery(std::string_view query) {
  Pairs out;
  // The split happens before decoding, so an encoded "&" or "=" stays part of its value:
  // "a=1&b&&c=x%3Dy" gives a="1", b="" and c="x=y". Order and duplicates are kept.
  for (const auto& piece : core::split(query, '&')) {
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(formDecode(piece), "");
    } else {
      out.emplace_back(formDecode(std::string_view(piece).substr(0, eq)),
                       formDecode(std::string_view(piece).substr(eq + 1)));
    }
  }
  return out;
}

std::uint64_t ScenarioQueue::add(Scenario s) {
  std::lock_guard lock(mu_);
  // The id is given out under the lock, so no two scenarios share one. clear() leaves nextId_
  // alone, so ids are not reused after it.
  s.id = nextId_++;
  queue_.push_back(std::move(s));
  return queue_.back().id;
}

std::optional<Scenario> ScenarioQueue::take(std::string_view service, std::string_view haystack) {
  std::lock_guard lock(mu_);
  // The oldest fitting scenario wins. An empty `service` or `match` fits everything, so a broad
  // scenario posted early hides a narrower one behind it until it is used up.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (!it->service.empty() && it->service != service) continue;
    if (!it->match.empty() && haystack.find(it->match) == std::string_view::npos) continue;
    // Copied before the count goes down, because the erase may destroy the original. A scenario
    // with times 3 is returned three times and leaves the queue with the third.
    Scenario s = *it;
    if (--it->times <= 0) queue_.erase(it);
    return s;
  }
  return std::nullopt;
}

std::string ScenarioQueue::toJson() const {
  std::string out;
  core::JsonWriter w(out);
  std::lock_guard lock(mu_);
  w.beginObject().key("scenarios").beginArray();
  for (const auto& s : queue_) writeScenario(w, s);
  w.endArray().endObject();
  return out;
}

std::size_t ScenarioQueue::clear() {
  std::lock_guard lock(mu_);
  const std::size_t n = queue_.size();
  queue_.clear();
  return n;
}

bool FlakyCounter::consume(const std::string& key, int n) {
  std::lock_guard lock(mu_);
  // A new key starts at 0. With n = 2 the first two calls return true and later ones false, until
  // clear() forgets the key.
  int& seen = seen_[key];
  if (seen >= n) return false;
  ++seen;
  return true;
}

void FlakyCounter::clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

std::optional<Reply> AnswerCache::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;  // shares the body
}

void AnswerCache::store(const std::string& key, const Reply& reply) {
  const std::size_t size = reply.bodySize();
  // Small bodies are not kept. The upper bound of half the total guarantees that the eviction loop
  // below stops before it reaches the entry just added.
  if (size < kMinBody || size > kMaxTotal / 2) return;
  std::lock_guard lock(mu_);
  // Two threads can miss on the same key and both build the answer. The second store must change
  // nothing, or order_ and total_ would count the entry twice.
  if (!entries_.emplace(key, reply).second) return;
  order_.push_back(key);
  total_ += size;
  // entries_ and order_ hold the same keys, and total_ is the sum of their body sizes. Eviction
  // goes by age of insertion; find() does not renew an entry. The size has to be subtracted before
  // the erase, while the Reply still exists.
  while (total_ > kMaxTotal && !order_.empty()) {
    auto it = entries_.find(order_.front());
    total_ -= it->second.bodySize();
    entries_.erase(it);
    order_.pop_front();
  }
}

void AnswerCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  order_.clear();
  total_ = 0;
}

namespace {

// Services whose answers depend on more than the request (job progress).
bool cacheable(const ServiceRow& service) {
  // Goes by the name prefix, so a new service whose answers change with job progress needs that
  // prefix or a case here.
  return !core::startsWith(service.name, "bulk_");
}

// cacheKey(): everything an answer depends on besides the key itself.
std::string cacheKey(const ServiceRow& service, KeyKind kind, const Shaping& s, const Pairs& params,
                     const boost::json::object& body) {
  // The kind of key is included in place of its text, so different keys of one kind share entries.
  // Unset numbers are written as -1. Parameters are added in the order received, so the same query
  // in another order is a separate entry.
  std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|", service.name, static_cast<int>(kind),
                                s.records.value_or(-1), s.batch.value_or(-1), s.cursor,
                                s.screenshot, s.jobSeconds.value_or(-1));
  for (const auto& [k, v] : params) {
    if (k != "apiKey") key += k + "=" + v + "&";
  }
  key += '|';
  for (const auto& kv : body) {
    if (kv.key() == "apiKey") continue;
    key += kv.key();
    key += '=';
    key += core::toJson(kv.value());
    key += ',';
  }
  return key;
}

}  // namespace

// journal_ reads the limit from config_, not from the parameter, which has been moved from by
// then. This relies on config_ being declared before journal_.
Sim::Sim(Config config) : config_(std::move(config)), journal_(config_.journalLimit) {}

bool Sim::accepted(std::string_view key) const {
  // Something must follow the prefix; the bare prefix passes only if it is listed in the
  // configured keys.
  if (key.size() > kKeyPrefix.size() && core::startsWith(key, kKeyPrefix)) return true;
  for (const auto& k : config_.keys) {
    if (k == key) return true;
  }
  return false;
}

Reply Sim::handle(Request req) {
  const auto [path, query] = splitTarget(req.target);
  // The views point into req.target, which stays put while we work.
  try {
    // The second test includes the slash, so "/_simx" is treated as a service path and not as a
    // control one.
    if (path == "/_sim" || core::startsWith(path, "/_sim/")) return control(req, path, query);
    return serve(req, path, query);
  } catch (const std::exception& e) {
    // An exception becomes a 500 reply instead of reaching the transport. serve() writes its
    // journal entry last, so a request that throws has a log line but no entry.
    core::logf("stand-in failure on {} {}: {}", req.method, std::string(path), e.what());
    return errorReply(nullptr, 500, fmt::format("the stand-in failed: {}", e.what()));
  }
}

Reply Sim::serve(Request& req, std::string_view path, std::string_view query) {
  // The steady clock measures the duration, as it cannot jump; the system clock gives the entry
  // its time of day.
  const auto started = std::chrono::steady_clock::now();
  JournalEntry entry;
  entry.unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  entry.method = req.method;
  entry.host = std::string(req.header("Host"));
  entry.target = req.target;
  entry.path = std::string(path);
  entry.query = std::string(query);
  entry.params = parseQuery(query);

  Reply reply;
  const RouteResult rt = route(entry.host, req.method, path);
  const ServiceRow* service = rt.service;
  if (!service) {
    reply = errorReply(nullptr, rt.status, rt.message);
    if (!rt.allow.empty()) reply.headers.emplace_back("Allow", rt.allow);
  } else {
    // `service` is passed by reference because serveService() may switch it to the advanced
    // reverse-whois row. The journal and the log below then name the service that really answered.
    reply = serveService(req, service, entry.params, query);
  }

  entry.service = service ? std::string(service->name) : std::string();
  // Status 0 marks a reset, where the client received no HTTP status at all.
  entry.status = reply.reset ? 0 : reply.status;
  entry.note = reply.note;
  if (config_.verbose) {
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count() /
                    1000.0;
    core::logf("{} {} {} -> {} {}{} ({:.1f} ms)", req.method, entry.host, entry.path,
               reply.reset ? std::string("reset") : std::to_string(reply.status),
               service ? service->name : std::string_view("no-service"),
               reply.note.empty() ? "" : " [" + reply.note + "]", ms);
  }
  // Moved at the very end, since routing, the key check and the scenario match all read the
  // headers or the body before this.
  entry.headers = std::move(req.headers);
  entry.body = std::move(req.body);
  journal_.add(std::move(entry));
  return reply;
}

Reply Sim::serveService(Request& req, const ServiceRow*& service, const Pairs& params,
                        std::string_view query) {
  boost::json::object body;
  // An empty POST body is not an error here: `body` stays an empty object, and a service that
  // reads its key from there then answers 401. Invalid JSON returns before a scenario is taken, so
  // it uses none up.
  if (service->method == "POST" && !req.body.empty()) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(req.body, ec);
    if (ec) return errorReply(service, 400, "the request body is not valid JSON");
    if (!v.is_object()) return errorReply(service, 400, "the request body must be a JSON object");
    body = std::move(v.get_object());
  }
  if (service->name == "reverse_whois" && body.contains("advancedSearchTerms")) {
    service = findService("reverse_whois_advanced");
  }

  // These are views into `params` and `body`, so neither may be changed while the inputs are in
  // use.
  std::vector<std::string_view> inputs;
  for (const auto& [k, v] : params) {
    if (k != "apiKey" && k != "outputFormat") inputs.emplace_back(v);
  }
  for (const auto& kv : body) {  // not through a temporary value: the views must stay valid
    if (kv.key() != "apiKey") collectStrings(kv.value(), inputs);
  }
  const Magic magic = scanMagic(inputs);

  // The raw query and the raw body are searched, joined by a newline. A scenario's `match`
  // therefore sees undecoded text: to find "a b" in a query it must be written as the client
  // encoded it.
  std::string haystack(query);
  haystack += '\n';
  haystack += req.body;
  // This uses up one play of the scenario before the key is checked, because whether the key
  // matters depends on what was taken.
  const auto scenario = scenarios_.take(service->name, haystack);

  Fault fault;
  Shaping shaping = magic.shaping;
  const bool fromScenario = scenario && !scenario->fault.empty();
  if (scenario) shaping.merge(scenario->shaping);
  // A scenario's fault comes first and leaves the flaky counter untouched. Next come flaky inputs,
  // which fail for their first N calls per service and input and then succeed; other magic faults
  // apply on each call. A scenario that only shapes the answer leaves the magic fault in force.
  if (fromScenario) {
    fault = scenario->fault;
  } else if (magic.flaky) {
    if (flaky_.consume(fmt::format("{}|{}", service->name, magic.flakyInput), *magic.flaky)) {
      fault = magic.fault;
    }
  } else {
    fault = magic.fault;
  }
  // Some faults take the place of the answer, and others, which need the normal reply, are laid
  // over it. The first kind makes generating an answer unnecessary.
  const bool replaces = !fault.empty() && !faultNeedsNormal(fault);

  const KeyCheck key = extractKey(req, *service, params, body);
  // A scenario that replaces the answer plays whatever the key.
  if (!(fromScenario && replaces)) {
    if (key.status != 0) return errorReply(service, key.status, key.message);
    if (!accepted(key.key)) return errorReply(service, 403, defaultMessage(403, ""));
    // The balance service is exempt, so that an account with no credits can still be asked for its
    // balance.
    if (keyKindOf(key.key) == KeyKind::Empty && service->name != "account_balance") {
      return errorReply(service, 403,
                        "Access restricted. This account has no credits left for this product.");
    }
    if (!service->omitOutputFormat) {
      // No outputFormat at all is accepted. GET services read it from the query, where the last
      // one wins, and POST services from the body, where a value that is not a string is ignored.
      std::optional<std::string_view> format;
      if (service->method == "GET") {
        for (const auto& [k, v] : params) {
          if (k == "outputFormat") format = v;
        }
      } else if (const auto* v = body.if_contains("outputFormat"); v && v->is_string()) {
        format = v->get_string();
      }
      if (format && !core::equalsIgnoreCaseAscii(*format, "json")) {
        return errorReply(service, 422, "outputFormat must be JSON");
      }
    }
  }

  if (replaces) return applyFault(fault, service, std::nullopt);
  // From here on the key is known to be accepted: the one case that skips the checks, a replacing
  // scenario, has just returned.
  const KeyKind kind = keyKindOf(key.key);
  const Call call{service, params, body, key.key, kind, shaping, req.peer, jobs_, config_};
  Reply normal;
  if (cacheable(*service)) {
    const std::string ck = cacheKey(*service, kind, shaping, params, body);
    if (auto hit = cache_.find(ck)) {
      normal = std::move(*hit);
    } else {
      normal = generatorFor(service->name)(call);
      // The normal reply is stored before any fault is applied, so a fault played once cannot come
      // back from the cache. Answers other than 200 are generated anew each time.
      if (normal.status == 200) cache_.store(ck, normal);
    }
  } else {
    normal = generatorFor(service->name)(call);
  }
  if (fault.empty()) return normal;
  return applyFault(fault, service, std::move(normal));
}

Reply Sim::control(const Request& req, std::string_view path, std::string_view query) {
  const std::string& m = req.method;
  // Returns the error reply, or nullopt when `out` is filled. An empty body is read as "{}", so
  // each endpoint reports what it misses in its own words instead of a JSON error.
  auto parseBody = [&](boost::json::value& out) -> std::optional<Reply> {
    boost::system::error_code ec;
    out = boost::json::parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body), ec);
    if (ec) return controlError(400, "the request body is not valid JSON");
    return std::nullopt;
  };
  auto wrongMethod = [&](std::string_view allow) {
    Reply r = controlError(405, fmt::format("{} {} is not supported; use {}", m, path, allow));
    r.headers.emplace_back("Allow", std::string(allow));
    return r;
  };

  if (path == "/_sim/health") {
    std::string out;
    core::JsonWriter(out).beginObject().key("status").string("ok").key("version").string(defaults::kVersion).endObject();
    return controlJson(std::move(out));
  }
  if (path == "/_sim/services") {
    std::string out;
    core::JsonWriter w(out);
    w.beginObject().key("services").beginArray();
    for (const ServiceRow& s : services()) {
      w.beginObject();
      w.key("name").string(s.name).key("label").string(s.label).key("path").string(s.path);
      w.key("method").string(s.method).key("auth").string(authName(s.auth));
      w.key("outputFormat").boolean(!s.omitOutputFormat);
      w.endObject();
    }
    w.endArray().endObject();
    return controlJson(std::move(out));
  }
  if (path == "/_sim/requests") {
    if (m == "GET") {
      std::string service;
      std::uint64_t since = 0;
      for (const auto& [k, v] : parseQuery(query)) {
        if (k == "service") service = v;
        // Text that is not a number gives 0, the same as leaving `since` out.
        if (k == "since") since = std::strtoull(v.c_str(), nullptr, 10);
      }
      return controlJson(journal_.toJson(service, since));
    }
    if (m == "DELETE" || m == "POST") return controlJson(countJson("cleared", journal_.clear()));
    return wrongMethod("GET, DELETE, POST");
  }
  if (path == "/_sim/scenarios") {
    if (m == "GET") return controlJson(scenarios_.toJson());
    if (m == "DELETE") return controlJson(countJson("cleared", scenarios_.clear()));
    if (m != "POST") return wrongMethod("GET, POST, DELETE");
    boost::json::value v;
    if (auto err = parseBody(v)) return *err;
    // Pointers into `v`, which must not change until the loop below has parsed them all.
    std::vector<const boost::json::object*> items;
    if (v.is_object()) {
      items.push_back(&v.get_object());
    } else if (v.is_array()) {
      for (const auto& e : v.get_array()) {
        if (!e.is_object()) return controlError(400, "every scenario must be a JSON object");
        items.push_back(&e.get_object());
      }
    } else {
      return controlError(400, "post a scenario object or a list of them");
    }
    // Everything is parsed before anything is queued, so one bad scenario in a list leaves the
    // queue as it was. The index in the message counts from 0 and is left out when a single
    // scenario was posted.
    std::vector<Scenario> parsed;
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto s = parseScenario(*items[i]);
      if (!s) {
        return controlError(400, items.size() == 1 ? s.error().text()
                                                    : fmt::format("scenario {}: {}", i, s.error().text()));
      }
      parsed.push_back(std::move(*s));
    }
    std::string out;
    core::JsonWriter w(out);
    w.beginObject().key("ids").beginArray();
    // Each add() locks by itself, so the ids of one list may have gaps when another client posts
    // at the same time.
    for (auto& s : parsed) w.number(scenarios_.add(std::move(s)));
    w.endArray().endObject();
    return controlJson(std::move(out));
  }
  if (path == "/_sim/jobs") {
    if (m != "GET") return wrongMethod("GET");
    return controlJson(jobs_.toJson());
  }
  if (path == "/_sim/clock") {
    if (m == "POST") {
      boost::json::value v;
      if (auto err = parseBody(v)) return *err;
      const auto* obj = v.if_object();
      const auto* secs = obj ? obj->if_contains("advanceSeconds") : nullptr;
      const auto* ms = obj ? obj->if_contains("advanceMs") : nullptr;
      if ((!secs || !secs->is_number()) && (!ms || !ms->is_number())) {
        return controlError(400, "post {\"advanceSeconds\": N} or {\"advanceMs\": N}");
      }
      // The two fields add up: advanceSeconds 1.5 with advanceMs 250 moves the clock by 1750 ms.
      // Only the sum must not be negative, and the cast drops any fraction of a millisecond.
      double by = 0;
      if (secs && secs->is_number()) by += secs->to_number<double>() * 1000.0;
      if (ms && ms->is_number()) by += ms->to_number<double>();
      if (by < 0) return controlError(400, "the clock only moves forward");
      jobs_.advance(std::chrono::milliseconds(static_cast<std::int64_t>(by)));
    } else if (m != "GET") {
      return wrongMethod("GET, POST");
    }
    // GET and a successful POST both end here, so the caller of either gets the resulting offset.
    return controlJson(countJson("offsetMs", static_cast<std::uint64_t>(jobs_.offset().count())));
  }
  if (path == "/_sim/reset") {
    if (m != "POST") return wrongMethod("POST");
    // The stores are emptied one after another under their own locks, not in one step, so a
    // request served meanwhile can see some of them cleared and others not. Tests should reset
    // while no calls are running.
    journal_.clear();
    scenarios_.clear();
    jobs_.reset();
    flaky_.clear();
    cache_.clear();
    std::string out;
    core::JsonWriter(out).beginObject().key("reset").boolean(true).endObject();
    return controlJson(std::move(out));
  }
  return controlError(404, fmt::format(
      "no control endpoint {}; see /_sim/health, /_sim/services, /_sim/requests, "
      "/_sim/scenarios, /_sim/jobs, /_sim/clock, /_sim/reset", path));
}

}  // namespace velloran::sim
