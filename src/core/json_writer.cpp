#include "core/json_writer.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_decode.hpp"
#include "core/utf8.hpp"

namespace velloran::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
                 kHex[cp & 0xF]};
  out.append(buf, 6);
}

// True for bytes that need no escaping and start no multi-byte sequence.
constexpr bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

namespace {

// Counts what an escaper would append, without building it.
struct ByteCounter {
  std::size_t n = 0;
  void push_back(char) { ++n; }
  void append(const char*, std::size_t len) { n += len; }
  void append(const char* s) { n += std::strlen(s); }
};

void appendUnicodeEscape(ByteCounter& out, unsigned) { out.n += 6; }

// escapeJsonString(): the one escaper behind appendJsonString and
// jsonStringSize, so a measured size is exactly the written one.
template <class Out>
void escapeJsonString(Out& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Copy the longest run of plain ASCII at once.
    std::size_t start = i;
    while (i < n && isPlainAscii(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.append(s.data() + start, i - start);
    if (i >= n) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: appendUnicodeEscape(out, c); break;  // < > & and other controls
      }
      ++i;
      continue;
    }
    const Utf8Rune r = decodeUtf8(s, i);
    if (r.size == 0) {  // invalid: one byte becomes U+FFFD
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      appendUnicodeEscape(out, r.cp);
    } else {
      out.append(s.data() + i, r.size);
    }
    i += r.size;
  }
  out.push_back('"');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) { escapeJsonString(out, s); }

std::size_t jsonStringSize(std::string_view s) {
  ByteCounter c;
  escapeJsonString(c, s);
  return c.n;
}

void appendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::size_t len = static_cast<std::size_t>(end - buf);
    // e-07 becomes e-7; positive exponents keep two digits (1e+21).
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out.append(buf, len);
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(end - buf));
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t n) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(end - buf));
  return *this;
}

JsonWriter& JsonWriter::number(double d) {
  separate();
  appendJsonNumber(out_, d);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::value(const boost::json::value& v) {
  separate();
  writeValue(v);
  return *this;
}

void JsonWriter::writeValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out_.append("null"); return;
    case boost::json::kind::bool_: out_.append(v.get_bool() ? "true" : "false"); return;
    case boost::json::kind::int64: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out_.append(buf, static_cast<std::size_t>(end - buf));
      return;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out_.append(buf, static_cast<std::size_t>(end - buf));
      return;
    }
    case boost::json::kind::double_: appendJsonNumber(out_, v.get_double()); return;
    case boost::json::kind::string: {
      const std::string_view s = v.get_string();
      if (isExactNumber(s)) {  // a number a double cannot hold, decoded as its text
        if (auto number = exactNumberText(s)) {
          out_.append(*number);
          return;
        }
      }
      appendJsonString(out_, s);
      return;
    }
    case boost::json::kind::array: {
      out_.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out_.push_back(',');
        first = false;
        writeValue(e);
      }
      out_.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out_.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out_.push_back(',');
        first = false;
        appendJsonString(out_, kv->key());
        out_.push_back(':');
        writeValue(kv->value());
      }
      out_.push_back('}');
      return;
    }
  }
}

std::string toJson(const boost::json::value& v) {
  std::string out;
  JsonWriter(out).value(v);
  return out;
}

}  // namespace velloran::core
