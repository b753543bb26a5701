// File: upstream/encoding.hpp
//
// The wire formats of upstream requests and answers: form-encoded queries
// with sorted keys, JSON bodies, success-body decoding under the size cap,
// status texts and Retry-After.
//
//   QueryValues q = parseQueryLenient("b=2&a=x+y");
//   q.emplace_back("c", "mx, txt");
//   encodeQuery(q);                // "a=x+y&b=2&c=mx%2C+txt"
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/form.hpp"
#include "core/json_decode.hpp"
#include "core/json_writer.hpp"

namespace velloran::upstream {

// QueryValues: query parameters in the order they were added, in the form
// codec every outside query and form body goes through (core/form.hpp):
// queryEscape, parseQueryLenient, setValue and encodeQuery (keys sorted).
using QueryValues = core::FormValues;
using core::encodeQuery;
using core::parseQueryLenient;
using core::queryEscape;
using core::setValue;

// encodeJsonBody(): `body` written with sorted keys, <, > and & escaped, and
// a final newline.
std::string encodeJsonBody(const boost::json::object& body);

// decodeSuccessBody(): the object of a 200 answer. `body` holds what was
// received (at most `cap` bytes are read); `cutAtCap` says more arrived;
// `readError` is a failure that ended the body early. One JSON value is read
// (core::decodeJson: numbers a double cannot hold keep their exact text) and
// text after it is ignored; a non-object value comes back as
// {"result": value}. Failures are JSONError. The answer's memory comes from
// `sp` (the default heap when empty).
core::Result<boost::json::object> decodeSuccessBody(std::string_view body, std::size_t cap,
                                                    bool cutAtCap, const core::Error& readError,
                                                    boost::json::storage_ptr sp = {});

// writeSuccessBody(): the object decodeSuccessBody reads, with `renames`
// applied as core::keyreplace would, written through `w` without being
// built (JsonWriter::transcoded); the same failures, nothing written on one.
core::Error writeSuccessBody(core::JsonWriter& w, std::string_view body, std::size_t cap, bool cutAtCap,
                             const core::Error& readError, std::span<const core::JsonRename> renames = {});

// statusText(): "503 Service Unavailable" from the status code and the
// reason phrase sent (the standard phrase when none was sent).
std::string statusText(int code, std::string_view reason);

// parseRetryAfter(): seconds to wait from a Retry-After value: a positive
// integer, or an HTTP-date (IMF-fixdate, RFC 850, asctime) in the future;
// anything else is 0.
std::int64_t parseRetryAfter(std::string_view value, core::WallTime now);

}  // namespace velloran::upstream
