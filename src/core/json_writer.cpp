#include "core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_decode.hpp"
#include "core/utf8.hpp"

namespace velloran::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The writer's rules are written once, over a sink: StringSink builds the
// text, CountingSink only measures it (cache costs need the length of a
// value's encoding, not the encoding).
struct StringSink {
  static constexpr bool kCounting = false;
  std::string& out;
  void append(std::string_view s) { out.append(s); }
  void push_back(char c) { out.push_back(c); }
};

struct CountingSink {
  static constexpr bool kCounting = true;
  std::size_t n = 0;
  void append(std::string_view s) { n += s.size(); }
  void push_back(char) { ++n; }
};

template <class Sink>
void writeUnicodeEscape(Sink& out, unsigned cp) {
  const char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
                       kHex[cp & 0xF]};
  out.append(std::string_view(buf, 6));
}

// kPlain[c]: the byte needs no escaping and starts no multi-byte sequence
// (a table: strings are scanned byte by byte, megabytes at a time).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

constexpr bool isPlainAscii(unsigned char c) { return kPlain[c]; }

template <class Sink>
void writeString(Sink& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Copy the longest run of plain ASCII at once.
    std::size_t start = i;
    while (i < n && isPlainAscii(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.append(s.substr(start, i - start));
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
        default: writeUnicodeEscape(out, c); break;  // < > & and other controls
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
      writeUnicodeEscape(out, r.cp);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

template <class Sink>
void writeNumber(Sink& out, double d) {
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
    out.append(std::string_view(buf, len));
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

template <class Sink, class Int>
void writeInteger(Sink& out, Int n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

template <class Sink>
void writeValueTo(Sink& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); return;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case boost::json::kind::int64: writeInteger(out, v.get_int64()); return;
    case boost::json::kind::uint64: writeInteger(out, v.get_uint64()); return;
    case boost::json::kind::double_: writeNumber(out, v.get_double()); return;
    case boost::json::kind::string: {
      const std::string_view s = v.get_string();
      if (isExactNumber(s)) {  // a number a double cannot hold, decoded as its text
        if (auto number = exactNumberText(s)) {
          out.append(*number);
          return;
        }
      }
      writeString(out, s);
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        writeValueTo(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      auto member = [&out, first = true](const boost::json::key_value_pair& kv) mutable {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, kv.key());
        out.push_back(':');
        writeValueTo(out, kv.value());
      };
      out.push_back('{');
      if constexpr (Sink::kCounting) {
        for (const auto& kv : obj) member(kv);  // the order does not change the length
      } else {
        // Records are small objects: their member order is sorted on the
        // stack; larger objects use the heap.
        constexpr std::size_t kInline = 32;
        std::array<const boost::json::key_value_pair*, kInline> inlined;
        std::vector<const boost::json::key_value_pair*> heap;
        const boost::json::key_value_pair** members = inlined.data();
        if (obj.size() > kInline) {
          heap.resize(obj.size());
          members = heap.data();
        }
        std::size_t n = 0;
        for (const auto& kv : obj) members[n++] = &kv;
        std::sort(members, members + n, [](const auto* a, const auto* b) { return a->key() < b->key(); });
        for (std::size_t i = 0; i < n; ++i) member(*members[i]);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  StringSink sink{out};
  writeString(sink, s);
}

void appendJsonNumber(std::string& out, double d) {
  StringSink sink{out};
  writeNumber(sink, d);
}

std::size_t jsonSize(const boost::json::value& v) {
  CountingSink sink;
  writeValueTo(sink, v);
  return sink.n;
}

std::size_t jsonStringSize(std::string_view s) {
  CountingSink sink;
  writeString(sink, s);
  return sink.n;
}

std::size_t jsonIntegerSize(std::int64_t n) {
  CountingSink sink;
  writeInteger(sink, n);
  return sink.n;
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
  StringSink sink{out_};
  writeInteger(sink, n);
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t n) {
  separate();
  StringSink sink{out_};
  writeInteger(sink, n);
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
  StringSink sink{out_};
  writeValueTo(sink, v);
}

std::string toJson(const boost::json::value& v) {
  std::string out;
  JsonWriter(out).value(v);
  return out;
}

}  // namespace velloran::core
