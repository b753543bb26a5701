/*
 * Reads requests for misbehaviour and applies them to replies. They arrive in two ways: scanMagic
 * finds words inside ordinary request inputs, and parseScenario reads a JSON object; both fill the
 * same Fault and Shaping. faultNeedsNormal then tells whether the service's usual reply is needed
 * at all, and applyFault builds the final reply from the fault and, where given, that usual reply.
 * Error bodies take the form of the service family, chosen by errorStyleFor. The two ways differ
 * on bad input: unknown words are ignored, while a bad scenario member is an error.
 */
#include "sim/faults.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <ctime>

#include "core/strings.hpp"

namespace velloran::sim {

namespace {

// Upper limits for both ways in. A magic word above them is cut down to the limit, a scenario
// member above them is refused.
constexpr std::int64_t kMaxRecords = 100000;
constexpr int kMaxDelayMs = 600000;

// The hyphen counts as part of a word, which keeps "status-503" in one piece. Dots, slashes and
// '@' separate, so the word is also found inside a domain, a URL or an address.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// numberAfter(): the decimal number that makes up the rest of `word` after
// `prefix`, or nothing.
std::optional<std::int64_t> numberAfter(std::string_view word, std::string_view prefix) {
  if (!core::startsWith(word, prefix)) return std::nullopt;
  const std::string_view digits = word.substr(prefix.size());
  // Twelve characters always fit into 64 bits, so the conversion cannot overflow.
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  std::int64_t n = 0;
  // from_chars accepts a leading minus, so "retry-date--60" yields -60 and asks for a date one
  // minute in the past.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest must be used up: "status-503x" is no number and therefore no magic word.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Applies one lower-case word to m. Words add up: different ones set different fields, and a later
// one overwrites an earlier one for the same field. A word that fits no branch, or whose number
// fails the range test, changes nothing, because ordinary text passes through here too.
void applyWord(std::string_view w, Magic& m) {
  Fault& f = m.fault;
  Shaping& s = m.shaping;
  if (auto n = numberAfter(w, "status-"); n && *n >= 100 && *n <= 599) {
    f.status = static_cast<unsigned>(*n);
  } else if (core::startsWith(w, "ratelimit-") &&
             oneOf(w.substr(10), {"second", "minute", "hour", "day", "month", "unknown"})) {
    // Status and quota are set together because defaultMessage looks at the quota only for 429.
    f.status = 429;
    f.quota = std::string(w.substr(10));
  } else if (auto n = numberAfter(w, "retry-after-")) {
    // Going through the number normalizes the text: "retry-after-007" sends "7".
    f.retryAfter = std::to_string(*n);
  } else if (auto n = numberAfter(w, "retry-date-")) {
    f.retryDateIn = *n;
    f.retryDateForm = "imf";
  } else if (auto n = numberAfter(w, "retry-rfc850-")) {
    f.retryDateIn = *n;
    f.retryDateForm = "rfc850";
  } else if (auto n = numberAfter(w, "retry-asctime-")) {
    f.retryDateIn = *n;
    f.retryDateForm = "asctime";
  } else if (auto n = numberAfter(w, "delay-")) {
    // The limit is applied in 64 bits, before the cast, so a twelve-digit number cannot be mangled
    // by narrowing to int.
    f.delayMs = static_cast<int>(std::min<std::int64_t>(*n, kMaxDelayMs));
  } else if (w == "conn-reset") {
    f.reset = true;
  } else if (w == "truncated") {
    f.truncate = true;
  } else if (w == "oversize") {
    f.oversize = true;
  } else if (core::startsWith(w, "json-") &&
             oneOf(w.substr(5), {"array", "string", "number", "bool", "null"})) {
    f.shape = std::string(w.substr(5));
  } else if (w == "not-json") {
    // "text" is the one shape that is not JSON; shapeBody answers it with an HTML page and
    // applyFault changes the content type to match.
    f.shape = "text";
  } else if (w == "unreachable") {
    f.status = 409;
    f.message = "Requested URL is unreachable";
  } else if (auto n = numberAfter(w, "records-")) {
    s.records = std::min(*n, kMaxRecords);
  } else if (auto n = numberAfter(w, "batch-"); n && *n >= 1) {
    s.batch = *n;
  } else if (auto n = numberAfter(w, "job-seconds-")) {
    s.jobSeconds = *n;
  } else if (core::startsWith(w, "cursor-") && oneOf(w.substr(7), {"repeat", "null", "absent"})) {
    s.cursor = std::string(w.substr(7));
  } else if (core::startsWith(w, "screenshot-") &&
             oneOf(w.substr(11), {"datauri", "wrapped", "binary", "invalid"})) {
    s.screenshot = std::string(w.substr(11));
  }
}

// The named shapes are valid JSON whose top level is not an object. Any other name, "text"
// included, falls through to the HTML page.
std::string shapeBody(std::string_view shape) {
  if (shape == "array") return R"(["sim","array"])";
  if (shape == "string") return R"("sim string")";
  if (shape == "number") return "42";
  if (shape == "bool") return "true";
  if (shape == "null") return "null";
  return "<html><body><h1>Service page</h1></body></html>";
}

// Used for the ErrorMessage style alone. A status without a group of its own keeps its number, so
// 404 gives "ERROR_404".
std::string errorCodeFor(unsigned status) {
  if (status == 401 || status == 403) return "AUTHENTICATE_03";
  if (status == 422 || status == 400) return "VALIDATION_01";
  if (status == 429) return "RATE_LIMIT_01";
  if (status >= 500) return "SERVER_01";
  return fmt::format("ERROR_{}", status);
}

// Member readers for parseScenario: each returns an error naming the member.
core::Error wrongType(std::string_view name, std::string_view want) {
  return core::Error::New(fmt::format("scenario member \"{}\" must be {}", name, want));
}

// Reads an integer within lo..hi, both included. A number with a fraction or exponent is held as a
// double and refused, even 5.0. hi must not be negative, since it is converted to unsigned for the
// comparison below.
core::Result<std::int64_t> readInt(const boost::json::value& v, std::string_view name,
                                   std::int64_t lo, std::int64_t hi) {
  std::int64_t n = 0;
  // Boost.JSON's parser uses the unsigned kind only for integers too large for int64, but a value
  // built in code can hold a small one. Comparing with hi first keeps the cast in range.
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(hi)) {
    n = static_cast<std::int64_t>(v.get_uint64());
  } else {
    return wrongType(name, fmt::format("an integer from {} to {}", lo, hi));
  }
  if (n < lo || n > hi) return wrongType(name, fmt::format("an integer from {} to {}", lo, hi));
  return n;
}

core::Result<std::string> readString(const boost::json::value& v, std::string_view name) {
  if (!v.is_string()) return wrongType(name, "a string");
  return std::string(v.get_string());
}

// The match is exact and case-sensitive, unlike magic words, which are lower-cased first. The
// error lists the allowed values.
core::Result<std::string> readChoice(const boost::json::value& v, std::string_view name,
                                     std::initializer_list<std::string_view> allowed) {
  std::string want = "one of";
  for (auto a : allowed) want += fmt::format(" \"{}\"", a);
  if (!v.is_string() || !oneOf(v.get_string(), allowed)) return wrongType(name, want);
  return std::string(v.get_string());
}

core::Result<bool> readBool(const boost::json::value& v, std::string_view name) {
  if (!v.is_bool()) return wrongType(name, "true or false");
  return v.get_bool();
}

}  // namespace

// retryDateForm is left out because applyFault reads it only together with retryDateIn. A delay
// does count as a fault, so scanMagic adds its 503 to "flaky-2" alone but not to "flaky-2
// delay-100".
bool Fault::empty() const {
  return !status && !body && !contentType && !message && quota.empty() && !retryAfter &&
         !retryDateIn && delayMs == 0 && !reset && !truncate && !oversize && shape.empty() &&
         headers.empty();
}

// Serves as the reply's note and as the "fault" text of writeScenario, for example "status 429,
// quota day". Message, content type and extra headers are not mentioned, so a fault made of these
// alone gives an empty text.
std::string Fault::describe() const {
  std::vector<std::string> parts;
  if (reset) parts.push_back("reset");
  if (status) parts.push_back(fmt::format("status {}", *status));
  if (!quota.empty()) parts.push_back("quota " + quota);
  if (retryAfter) parts.push_back("retry-after " + *retryAfter);
  if (retryDateIn) parts.push_back(fmt::format("retry-date {} {}", retryDateForm, *retryDateIn));
  if (body) parts.push_back("custom body");
  if (!shape.empty()) parts.push_back("shape " + shape);
  if (oversize) parts.push_back("oversize");
  if (truncate) parts.push_back("truncated");
  if (delayMs > 0) parts.push_back(fmt::format("delay {}ms", delayMs));
  return core::join(parts, ", ");
}

// Fields set in `over` win and the others keep their value. An unset or empty field means "no
// wish", so merging cannot clear a field.
void Shaping::merge(const Shaping& over) {
  if (over.records) records = over.records;
  if (over.batch) batch = over.batch;
  if (over.jobSeconds) jobSeconds = over.jobSeconds;
  if (!over.cursor.empty()) cursor = over.cursor;
  if (!over.screenshot.empty()) screenshot = over.screenshot;
}

// Splits into runs of word characters and lower-cases them: "Status-503.example.com" gives
// "status-503", "example" and "com". Duplicates and order are kept, which applyWord relies on for
// the last word to win.
std::vector<std::string> words(std::string_view input) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < input.size()) {
    while (i < input.size() && !isWordChar(input[i])) ++i;
    const std::size_t start = i;
    while (i < input.size() && isWordChar(input[i])) ++i;
    // The run is empty when the input ends in separators; without the test an empty word would be
    // added.
    if (i > start) out.push_back(core::toLowerAscii(input.substr(start, i - start)));
  }
  return out;
}

// Compares whole words, so "delay" is not found in "delay-5". `word` must be given in lower case,
// because the input's words are lower-cased and it is not.
bool hasWord(std::string_view input, std::string_view word) {
  for (const auto& w : words(input)) {
    if (w == word) return true;
  }
  return false;
}

// Collects the words of all inputs into one result, so a fault in one parameter and a shaping in
// another both take effect. With conflicting words, the later input wins.
Magic scanMagic(const std::vector<std::string_view>& inputs) {
  Magic m;
  for (std::string_view input : inputs) {
    for (const std::string& w : words(input)) {
      if (auto n = numberAfter(w, "flaky-")) {
        m.flaky = static_cast<int>(std::min<std::int64_t>(*n, 1000000));
        // Keeps the whole input that held the word, not just the word. With several flaky words
        // the count and the input both come from the last one.
        m.flakyInput = std::string(input);
        continue;
      }
      applyWord(w, m);
    }
  }
  // A flaky input without another fault word fails with 503.
  if (m.flaky && m.fault.empty()) m.fault.status = 503;
  return m;
}

// Checks the members in the order they appear and stops at the first bad one, so the caller gets
// either a complete scenario or one error. `changes` records whether some member affects a reply;
// service, times, match and retryAfterDateForm only select or refine and leave it alone.
core::Result<Scenario> parseScenario(const boost::json::object& obj) {
  Scenario s;
  bool changes = false;
  for (const auto& kv : obj) {
    const std::string_view k = kv.key();
    const boost::json::value& v = kv.value();
    core::Error err;
    // Joins a reader with its target: the value is assigned only when the reader succeeded,
    // otherwise the error goes to `err`, which is tested once at the end of each round.
    auto take = [&](auto result, auto assign) {
      if (!result) {
        err = result.error();
        return;
      }
      assign(std::move(*result));
    };
    if (k == "service") {
      if (!v.is_string()) {
        // Both "*" and the empty string leave the service empty, meaning no particular service;
        // writeScenario shows that as "*".
        err = wrongType(k, "a string");
      } else if (const std::string_view name = v.get_string(); name != "*" && !name.empty()) {
        if (!findService(name)) err = core::Error::New(fmt::format("unknown service \"{}\"", name));
        s.service = std::string(name);
      }
    } else if (k == "times") {
      take(readInt(v, k, 1, 1000000), [&](std::int64_t x) { s.times = static_cast<int>(x); });
    } else if (k == "match") {
      take(readString(v, k), [&](std::string x) { s.match = std::move(x); });
    } else if (k == "status") {
      take(readInt(v, k, 100, 599), [&](std::int64_t x) { s.fault.status = unsigned(x); });
      changes = true;
    } else if (k == "body") {
      take(readString(v, k), [&](std::string x) { s.fault.body = std::move(x); });
      changes = true;
    } else if (k == "json") {
      // Takes any JSON value and stores its text in the same field as "body". If both members are
      // given, the later one wins.
      s.fault.body = boost::json::serialize(v);
      changes = true;
    } else if (k == "contentType") {
      take(readString(v, k), [&](std::string x) { s.fault.contentType = std::move(x); });
      changes = true;
    } else if (k == "message") {
      take(readString(v, k), [&](std::string x) { s.fault.message = std::move(x); });
      changes = true;
    } else if (k == "quota") {
      take(readChoice(v, k, {"second", "minute", "hour", "day", "month", "unknown"}),
           [&](std::string x) { s.fault.quota = std::move(x); });
      changes = true;
    } else if (k == "retryAfter") {
      if (v.is_string()) {
        s.fault.retryAfter = std::string(v.get_string());
      } else if (v.is_int64() || v.is_uint64()) {
        // An integer becomes its decimal text, 30 giving "30". A string is taken as it stands, so
        // header values that are not numbers can be sent as well.
        s.fault.retryAfter = boost::json::serialize(v);
      } else {
        err = wrongType(k, "a string or an integer");
      }
      changes = true;
    } else if (k == "retryAfterDateIn") {
      // Seconds from the moment of the reply; a negative number gives a date in the past. The
      // limit is about 1157 days either way.
      take(readInt(v, k, -100000000, 100000000),
           [&](std::int64_t x) { s.fault.retryDateIn = x; });
      changes = true;
    } else if (k == "retryAfterDateForm") {
      take(readChoice(v, k, {"imf", "rfc850", "asctime"}),
           [&](std::string x) { s.fault.retryDateForm = std::move(x); });
    } else if (k == "delayMs") {
      take(readInt(v, k, 0, kMaxDelayMs),
           [&](std::int64_t x) { s.fault.delayMs = static_cast<int>(x); });
      changes = true;
    } else if (k == "reset") {
      take(readBool(v, k), [&](bool x) { s.fault.reset = x; });
      changes = true;
    } else if (k == "truncate") {
      take(readBool(v, k), [&](bool x) { s.fault.truncate = x; });
      changes = true;
    } else if (k == "oversize") {
      take(readBool(v, k), [&](bool x) { s.fault.oversize = x; });
      changes = true;
    } else if (k == "shape") {
      take(readChoice(v, k, {"array", "string", "number", "bool", "null", "text"}),
           [&](std::string x) { s.fault.shape = std::move(x); });
      changes = true;
    } else if (k == "headers") {
      if (!v.is_object()) {
        err = wrongType(k, "an object of strings");
      } else {
        // Collected in the order given; the error names the exact entry, such as "headers.X-Test".
        for (const auto& h : v.get_object()) {
          if (!h.value().is_string()) {
            err = wrongType(fmt::format("headers.{}", std::string_view(h.key())), "a string");
            break;
          }
          s.fault.headers.emplace_back(h.key(), h.value().get_string());
        }
      }
      changes = true;
    } else if (k == "records") {
      take(readInt(v, k, 0, kMaxRecords), [&](std::int64_t x) { s.shaping.records = x; });
      changes = true;
    } else if (k == "batch") {
      take(readInt(v, k, 1, kMaxRecords), [&](std::int64_t x) { s.shaping.batch = x; });
      changes = true;
    } else if (k == "jobSeconds") {
      take(readInt(v, k, 0, 86400), [&](std::int64_t x) { s.shaping.jobSeconds = x; });
      changes = true;
    } else if (k == "cursor") {
      take(readChoice(v, k, {"repeat", "null", "absent"}),
           [&](std::string x) { s.shaping.cursor = std::move(x); });
      changes = true;
    } else if (k == "screenshot") {
      take(readChoice(v, k, {"datauri", "wrapped", "binary", "invalid"}),
           [&](std::string x) { s.shaping.screenshot = std::move(x); });
      changes = true;
    } else {
      err = core::Error::New(fmt::format("unknown scenario member \"{}\"", k));
    }
    if (err) return err;
  }
  // Refuses for example {"service": "*", "times": 3}, which would match requests without altering
  // any reply.
  if (!changes) return core::Error::New("the scenario changes nothing: give a fault or a shaping");
  // A quota without a status would have no effect, since applyFault uses it only for the message
  // of an error status. A status given explicitly is kept.
  if (!s.fault.quota.empty() && !s.fault.status) s.fault.status = 429;
  return s;
}

// Writes a summary, not a scenario that parseScenario could read back: the fault appears as its
// description and the shaping is left out.
void writeScenario(core::JsonWriter& w, const Scenario& s) {
  w.beginObject();
  w.key("id").number(static_cast<std::uint64_t>(s.id));
  w.key("service").string(s.service.empty() ? "*" : s.service);
  w.key("times").number(s.times);
  if (!s.match.empty()) w.key("match").string(s.match);
  w.key("fault").string(s.fault.describe());
  w.endObject();
}

// Picks the error layout by the service's label. "emailverification" covers two layouts, so there
// the path decides as well. Labels not listed, and a null service, get Messages.
ErrorStyle errorStyleFor(const ServiceRow* service) {
  if (!service) return ErrorStyle::Messages;
  const std::string_view label = service->label;
  if (label == "www") return ErrorStyle::ErrorMessage;
  if (label == "emailverification") {
    return core::startsWith(service->path, "/api/bevService") ? ErrorStyle::ErrorObject
                                                             : ErrorStyle::Error;
  }
  if (label == "user" || label == "website-categorization" || label == "website-screenshot" ||
      label == "vpn-proxy-detection") {
    return ErrorStyle::Message;
  }
  return ErrorStyle::Messages;
}

// The styles differ in more than names: Error carries no status at all, and ErrorMessage replaces
// the number with the text from errorCodeFor.
std::string errorBody(ErrorStyle style, unsigned status, std::string_view message) {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject();
  switch (style) {
    case ErrorStyle::Messages:
      w.key("code").number(static_cast<int>(status)).key("messages").string(message);
      break;
    case ErrorStyle::Message:
      w.key("code").number(static_cast<int>(status)).key("message").string(message);
      break;
    case ErrorStyle::Error:
      w.key("error").string(message);
      break;
    case ErrorStyle::ErrorObject:
      w.key("error").beginObject();
      w.key("code").number(static_cast<int>(status)).key("message").string(message);
      w.endObject();
      break;
    case ErrorStyle::ErrorMessage:
      w.key("ErrorMessage").beginObject();
      w.key("errorCode").string(errorCodeFor(status)).key("msg").string(message);
      w.endObject();
      break;
  }
  w.endObject();
  return out;
}

Reply errorReply(const ServiceRow* service, unsigned status, std::string_view message) {
  return Reply::json(status, errorBody(errorStyleFor(service), status, message));
}

// The quota matters for 429 only. "unknown", an empty quota or any other name gets the general
// text, which gives no period.
std::string defaultMessage(unsigned status, std::string_view quota) {
  if (status == 429) {
    if (quota == "second") return "Too many requests: the limit is 20 requests per second.";
    if (quota == "minute") return "Too many requests: the limit is 600 requests per minute.";
    if (quota == "hour") return "Too many requests: the limit is 10000 requests per hour.";
    if (quota == "day") return "Daily request limit reached for this API key.";
    if (quota == "month") {
      return "You have used all the credits of your monthly subscription. Please upgrade or wait "
             "until renewal.";
    }
    return "Too many requests. Slow down and try again later.";
  }
  switch (status) {
    case 400: return "Bad request: the request could not be read.";
    case 401: return "Access restricted. An API key is required.";
    case 402: return "Payment required.";
    case 403: return "Access restricted. Check the credits balance or enter the correct API key.";
    case 404: return "Not found.";
    case 409: return "Conflict.";
    case 422: return "Invalid parameters: the request could not be processed.";
    case 500: return "Internal server error.";
    case 502: return "Bad gateway.";
    case 503: return "Service temporarily unavailable. Please try again later.";
    case 504: return "Gateway timeout.";
    default: return std::string(reasonPhrase(status));
  }
}

// For 1748736000 the forms are "Sun, 01 Jun 2025 00:00:00 GMT", "Sunday, 01-Jun-25 00:00:00 GMT"
// for rfc850 and "Sun Jun  1 00:00:00 2025" for asctime. Any other form name gets the first. Day
// and month names come from the C locale setting, so they are English only while LC_TIME is left
// at "C".
std::string httpDate(std::int64_t unix, std::string_view form) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime would share one static buffer between threads.
  gmtime_r(&t, &tm);
  char buf[64];
  const char* pattern = form == "rfc850"    ? "%A, %d-%b-%y %H:%M:%S GMT"
                        : form == "asctime" ? "%a %b %e %H:%M:%S %Y"
                                            : "%a, %d %b %Y %H:%M:%S GMT";
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Built on the first call and then shared, so replies hold a pointer to one text instead of a copy
// each. Initialization of a local static is thread-safe. The body is a valid JSON object of
// 33555456 bytes, 1024 more than 32 MiB; the padding is what remains after the opening and closing
// parts.
std::shared_ptr<const std::string> oversizedBody() {
  static const std::shared_ptr<const std::string> body = [] {
    constexpr std::size_t kSize = 32u * 1024 * 1024 + 1024;
    const std::string_view open = R"({"padding":")";
    const std::string_view close = R"("})";
    std::string s;
    s.reserve(kSize);
    s.append(open);
    s.append(kSize - open.size() - close.size(), 'x');
    s.append(close);
    return std::make_shared<const std::string>(std::move(s));
  }();
  return body;
}

// Must mirror the choice of body in applyFault: true exactly when that function would reach
// `normal`. A delay alone or status 202 needs the usual reply; a reset, status 503, a custom body,
// a shape or oversize does not. If the two drift apart, applyFault sends "{}" where a real answer
// was expected.
bool faultNeedsNormal(const Fault& fault) {
  if (fault.reset) return false;
  if (fault.status && (*fault.status < 200 || *fault.status >= 300)) return false;
  return !fault.body && fault.shape.empty() && !fault.oversize;
}

// First picks the body by a fixed precedence: reset, error status, oversize, shape, custom body,
// usual reply, and "{}" as the last resort. The remaining settings are then laid over the result.
// An error status therefore hides a shape or oversize asked for with it, though the note still
// lists them.
Reply applyFault(const Fault& fault, const ServiceRow* service, std::optional<Reply> normal) {
  Reply r;
  if (fault.reset) {
    // A reset keeps only the delay and the note; headers, body and truncation are skipped.
    r.reset = true;
    r.delayMs = fault.delayMs;
    r.status = 0;
    r.note = fault.describe();
    return r;
  }
  // Everything outside 200..299 counts, so 304 gets an error body as well.
  const bool errorStatus = fault.status && (*fault.status < 200 || *fault.status >= 300);
  if (errorStatus) {
    const std::string message = fault.message ? *fault.message : defaultMessage(*fault.status, fault.quota);
    r = Reply::json(*fault.status,
                    fault.body ? *fault.body : errorBody(errorStyleFor(service), *fault.status, message));
  } else if (fault.oversize) {
    r.body = oversizedBody();
  } else if (!fault.shape.empty()) {
    r = Reply::json(200, shapeBody(fault.shape));
    if (fault.shape == "text") r.contentType = "text/html; charset=utf-8";
  } else if (fault.body) {
    r = Reply::json(200, *fault.body);
  } else if (normal) {
    r = std::move(*normal);
  } else {
    r = Reply::json(200, "{}");
  }
  // A success status replaces the number only: 202 with the usual reply keeps that reply's body.
  if (fault.status && !errorStatus) r.status = *fault.status;
  // Comes after the body is chosen, so a requested content type also replaces the HTML type of the
  // "text" shape.
  if (fault.contentType) r.contentType = *fault.contentType;
  if (fault.retryAfter) r.headers.emplace_back("Retry-After", *fault.retryAfter);
  if (fault.retryDateIn) {
    // Counts from the real clock, not from the reference day of the generated data, because
    // clients compare this header with the current time. If retryAfter is set too, both headers
    // are sent.
    r.headers.emplace_back("Retry-After",
                           httpDate(std::time(nullptr) + *fault.retryDateIn, fault.retryDateForm));
  }
  for (const auto& h : fault.headers) r.headers.push_back(h);
  // The longer delay wins; they are not added. 300 ms in the usual reply and 200 ms in the fault
  // give 300 ms.
  r.delayMs = std::max(r.delayMs, fault.delayMs);
  // Needs the final body, so it comes after all the choices above. The 15 bytes of the "array"
  // shape are cut at 7, in the middle of the JSON.
  if (fault.truncate) r.truncateAt = r.bodySize() / 2;
  const std::string what = fault.describe();
  if (!what.empty()) r.note = r.note.empty() ? what : r.note + ", " + what;
  return r;
}

}  // namespace velloran::sim
