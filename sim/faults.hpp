// File: sim/faults.hpp
//
// Fault injection. A Fault says how to spoil an answer (status, body, Retry-After,
// delay, reset, truncation, oversized or non-object bodies); Shaping says how
// to size or bend the normal data (record counts, batch sizes, cursors, job
// durations, screenshot forms). Both come from two places:
//   - magic words inside the request's inputs (a domain like
//     "status-503.example", an e-mail like "a@ratelimit-minute.example"), read
//     by scanMagic();
//   - scenarios posted to the control endpoint ("the next 2 requests to
//     whois answer 503"), read by parseScenario().
// The word list is documented in the --help text and sim/README.md.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "sim/reply.hpp"
#include "sim/services.hpp"

namespace velloran::sim {

struct Fault {
  std::optional<unsigned> status;           // answer with this status
  std::optional<std::string> body;          // raw body in place of the generated one
  std::optional<std::string> contentType;
  std::optional<std::string> message;       // message of the generated error body
  std::string quota;                        // 429 wording: second minute hour day month unknown
  std::optional<std::string> retryAfter;    // Retry-After header, verbatim
  std::optional<std::int64_t> retryDateIn;  // Retry-After as an HTTP date this many seconds ahead
  std::string retryDateForm = "imf";        // imf, rfc850 or asctime
  int delayMs = 0;
  bool reset = false;
  bool truncate = false;
  bool oversize = false;
  std::string shape;                        // array string number bool null text
  Pairs headers;

  bool empty() const;
  // describe(): a short text of what is played, for the journal.
  std::string describe() const;
};

struct Shaping {
  std::optional<std::int64_t> records;      // how many rows a list answer holds
  std::optional<std::int64_t> batch;        // rows per page of a cursor-paged answer
  std::optional<std::int64_t> jobSeconds;   // duration of a bulk job created now
  std::string cursor;                       // repeat, null or absent
  std::string screenshot;                   // datauri, wrapped, binary or invalid

  // merge(): fields set in `over` replace ours.
  void merge(const Shaping& over);
};

struct Magic {
  Fault fault;
  Shaping shaping;
  std::optional<int> flaky;                 // the fault applies to the first N requests only
  std::string flakyInput;                   // the input that carried the flaky word
};

// scanMagic(): the magic words found in `inputs` (query values and body
// strings other than the API key).
Magic scanMagic(const std::vector<std::string_view>& inputs);

// words(): the lower-cased words of `input`, split at every character that
// is not a letter, digit, '-' or '_'.
std::vector<std::string> words(std::string_view input);

// hasWord(): whether `input` holds the word `word`.
bool hasWord(std::string_view input, std::string_view word);

// Scenario: a fault posted to the control endpoint for the next requests.
struct Scenario {
  std::uint64_t id = 0;
  std::string service;   // a service name, or "" for any service
  int times = 1;         // requests left to spoil
  std::string match;     // only requests whose query or body contain this text
  Fault fault;
  Shaping shaping;
};

// parseScenario(): a scenario from its JSON form; unknown members and wrong
// types are errors naming the member.
core::Result<Scenario> parseScenario(const boost::json::object& obj);

// writeScenario(): the JSON form of `s`, as listed by the control endpoint.
void writeScenario(core::JsonWriter& w, const Scenario& s);

// How a service family words its error bodies.
enum class ErrorStyle {
  Messages,      // {"code":403,"messages":"..."}
  Message,       // {"code":403,"message":"..."}
  Error,         // {"error":"..."}
  ErrorObject,   // {"error":{"code":403,"message":"..."}}
  ErrorMessage,  // {"ErrorMessage":{"errorCode":"AUTHENTICATE_03","msg":"..."}}
};
ErrorStyle errorStyleFor(const ServiceRow* service);

// errorBody(): the JSON error body of `status` with `message` in `style`.
std::string errorBody(ErrorStyle style, unsigned status, std::string_view message);

// errorReply(): an error answer in the service's style.
Reply errorReply(const ServiceRow* service, unsigned status, std::string_view message);

// defaultMessage(): the upstream's usual text for an error status, or the
// 429 wording of `quota`.
std::string defaultMessage(unsigned status, std::string_view quota);

// httpDate(): `unix` in one of the three HTTP date forms.
std::string httpDate(std::int64_t unix, std::string_view form);

// oversizedBody(): a valid JSON object of 32 MiB plus 1 KiB (built once).
std::shared_ptr<const std::string> oversizedBody();

// applyFault(): `reply` (the normal answer, or nothing when the fault needs
// none) spoiled by `fault` for `service`.
Reply applyFault(const Fault& fault, const ServiceRow* service, std::optional<Reply> normal);

// faultNeedsNormal(): whether applyFault() uses the normal answer.
bool faultNeedsNormal(const Fault& fault);

}  // namespace velloran::sim
