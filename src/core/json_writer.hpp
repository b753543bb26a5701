// File: core/json_writer.hpp
//
// JsonWriter: the one way the server writes JSON. Output is compact and
// follows fixed rules so that every answer reads the same whatever path built
// it:
//   - objects decoded from outside (`boost::json::object`) come out with their
//     keys sorted byte-wise; records written field by field keep that order;
//   - `<`, `>`, `&` are written \u003c, \u003e, \u0026; U+2028 and U+2029 are
//     escaped; invalid UTF-8 becomes \ufffd;
//   - integers are written exactly; a number decoded as its exact text (one a
//     double cannot hold, see core/json_decode.hpp) is written as that text;
//     other numbers use the shortest text that reads back the same, in plain
//     decimal unless the magnitude is below 1e-6 or at least 1e21 (then
//     1e+21, 1e-7).
//
//   std::string out;
//   core::JsonWriter w(out);
//   w.beginObject().key("name").string("x").key("items").value(decoded).endObject();
//
// The writer inserts commas itself; it does not check that keys and values
// alternate (callers are our own code).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::core {

class Error;
struct TranscodeOptions;

class JsonWriter {
 public:
  // What becomes of hidden characters (core::isHiddenCharacter) in strings
  // and keys. Drop leaves them out, as the untrusted-text cleaner would take
  // them out of the written text, so that text needs no second pass.
  enum class Hidden { Keep, Drop };

  explicit JsonWriter(std::string& out, Hidden hidden = Hidden::Keep) : out_(out), hidden_(hidden) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);  // always a JSON string
  JsonWriter& number(std::int64_t n);
  JsonWriter& number(std::uint64_t n);
  JsonWriter& number(int n) { return number(static_cast<std::int64_t>(n)); }
  JsonWriter& number(double d);
  JsonWriter& boolean(bool b);
  JsonWriter& null();

  // A decoded value: objects with sorted keys, exact numbers as numbers.
  JsonWriter& value(const boost::json::value& v);

  // A fragment that is already valid JSON written by this writer's rules.
  JsonWriter& raw(std::string_view json);

  // A JSON text this writer wrote, as a string value (appendJsonText).
  JsonWriter& jsonText(std::string_view json);

  // JsonWriter::transcoded(): the value read from outside JSON `json`,
  // written as value() writes what decodeJson reads from it, member renames
  // included (core/json_decode.hpp, transcodeJson). On a parse error nothing
  // is written and the error is the one decodeJson gives.
  Error transcoded(std::string_view json, const TranscodeOptions& options);

  // JsonWriter::withoutHidden(): every string and key went through Hidden::Drop
  // and no raw fragment (which the writer did not check) was added.
  bool withoutHidden() const { return hidden_ == Hidden::Drop && !wroteRaw_; }

 private:
  void separate();
  void writeString(std::string_view s);
  void writeValue(const boost::json::value& v);

  std::string& out_;
  Hidden hidden_;
  std::vector<bool> first_;     // per open container: no element written yet
  bool afterKey_ = false;
  bool wroteRaw_ = false;
};

// toJson(): `v` written by JsonWriter's rules.
std::string toJson(const boost::json::value& v);

// appendJsonString(): `s` as a quoted JSON string, escaped by the writer's
// rules; with `hidden` Drop, hidden characters are left out.
void appendJsonString(std::string& out, std::string_view s, JsonWriter::Hidden hidden = JsonWriter::Hidden::Keep);

// appendJsonText(): `json`, a text this writer wrote, as a quoted JSON
// string: the same bytes appendJsonString writes for it, in one cheap pass
// (only quotes and backslashes can need escaping in such a text).
// jsonTextSize(): their number.
void appendJsonText(std::string& out, std::string_view json);
std::size_t jsonTextSize(std::string_view json);

// jsonSize(), jsonStringSize(), jsonIntegerSize(): the number of bytes the
// writer writes for the value (a string with its quotes), counted without
// building the text; the same rules write and count.
std::size_t jsonSize(const boost::json::value& v);
std::size_t jsonStringSize(std::string_view s);
std::size_t jsonIntegerSize(std::int64_t n);

// appendJsonNumber(): `d` by the writer's number rules; non-finite values
// (which JSON cannot hold) are written as null.
void appendJsonNumber(std::string& out, double d);

}  // namespace velloran::core
