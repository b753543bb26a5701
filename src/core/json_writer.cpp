#include "core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/object.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/hex.hpp"
#include "core/json_decode.hpp"
#include "core/utf8.hpp"

namespace velloran::core {

namespace {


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
  const char buf[6] = {'\\', 'u', kHexLower[(cp >> 12) & 0xF], kHexLower[(cp >> 8) & 0xF],
                       kHexLower[(cp >> 4) & 0xF], kHexLower[cp & 0xF]};
  out.append(std::string_view(buf, 6));
}

// kPlain[c]: the byte needs no escaping and starts no multi-byte sequence
// (a table: strings are scanned byte by byte, megabytes at a time).
// kPlainVisible: the same without DEL, which the cleaning writer leaves out.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
constexpr std::array<bool, 256> kPlainVisible = [] {
  std::array<bool, 256> t = kPlain;
  t[0x7F] = false;
  return t;
}();

#if defined(__SSE2__)
// notPlain16(): bit i set when p[i] is not plain (kPlain, or kPlainVisible
// when DEL counts as not plain): a control, a non-ASCII byte, or one of the
// five characters that are escaped.
template <bool kDelNotPlain>
unsigned notPlain16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed, bytes from 0x80 are negative: one compare finds them and the controls.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  for (const char c : {'"', '\\', '<', '>', '&'}) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
  if constexpr (kDelNotPlain) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// plainRunEnd(): the end of the run of plain bytes that starts at `i`,
// sixteen bytes at a time where the processor can.
template <bool kDelNotPlain>
std::size_t plainRunEnd(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (const unsigned mask = notPlain16<kDelNotPlain>(s.data() + i); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
#endif
  constexpr const std::array<bool, 256>& plain = kDelNotPlain ? kPlainVisible : kPlain;
  while (i < n && plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// writeString(): `s` as a JSON string; with kDropHidden, hidden characters
// (isHiddenCharacter) are left out, as the untrusted-text cleaner would
// remove them from the written text.
template <bool kDropHidden = false, class Sink>
void writeString(Sink& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Copy the longest run of plain ASCII at once.
    std::size_t start = i;
    i = plainRunEnd<kDropHidden>(s, i);
    if (i > start) out.append(s.substr(start, i - start));
    if (i >= n) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (kDropHidden && c < 0x80 && isHiddenCharacter(c)) {
      ++i;
      continue;
    }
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
    if (kDropHidden && isHiddenCharacter(r.cp)) {
      // left out
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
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

template <bool kDropHidden = false, class Sink>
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
      writeString<kDropHidden>(out, s);
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        writeValueTo<kDropHidden>(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      auto member = [&out, first = true](const boost::json::key_value_pair& kv) mutable {
        if (!first) out.push_back(',');
        first = false;
        writeString<kDropHidden>(out, kv.key());
        out.push_back(':');
        writeValueTo<kDropHidden>(out, kv.value());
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

void appendJsonString(std::string& out, std::string_view s, JsonWriter::Hidden hidden) {
  StringSink sink{out};
  if (hidden == JsonWriter::Hidden::Drop) {
    writeString<true>(sink, s);
  } else {
    writeString(sink, s);
  }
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

namespace {

// The writer's own text escapes only quotes and backslashes, which are
// frequent in JSON (every key has two): they are found sixteen bytes at a
// time where the processor can, and the bytes between them copied in runs.
#if defined(__SSE2__)
// specials16(): bit i set when p[i] is a quote or a backslash.
unsigned specials16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quote, backslash)));
}
constexpr std::size_t kBlock = 16;
#else
unsigned specials16(const char*) { return 0; }
constexpr std::size_t kBlock = 0;  // no blocks: the byte loop does all
#endif

bool isSpecial(char c) { return c == '"' || c == '\\'; }

}  // namespace

void appendJsonText(std::string& out, std::string_view json) {
  const std::size_t base = out.size();
  out.resize(base + jsonTextSize(json));
  char* d = out.data() + base;
  const char* src = json.data();
  const std::size_t n = json.size();
  *d++ = '"';
  std::size_t i = 0;
  if constexpr (kBlock > 0) {
    for (; i + kBlock <= n; i += kBlock) {
      unsigned mask = specials16(src + i);
      std::size_t from = i;
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
        std::memcpy(d, src + from, at - from);
        d += at - from;
        *d++ = '\\';
        *d++ = src[at];
        from = at + 1;
        mask &= mask - 1;
      }
      std::memcpy(d, src + from, i + kBlock - from);
      d += i + kBlock - from;
    }
  }
  for (; i < n; ++i) {
    if (isSpecial(src[i])) *d++ = '\\';
    *d++ = src[i];
  }
  *d = '"';
}

std::size_t jsonTextSize(std::string_view json) {
  std::size_t n = json.size() + 2;
  std::size_t i = 0;
  if constexpr (kBlock > 0) {
    for (; i + kBlock <= json.size(); i += kBlock) {
      // Quotes and backslashes are a few in sixteen: clearing the lowest
      // set bit counts them without a popcount call (no -mpopcnt here).
      for (unsigned mask = specials16(json.data() + i); mask != 0; mask &= mask - 1) ++n;
    }
  }
  for (; i < json.size(); ++i) n += static_cast<std::size_t>(isSpecial(json[i]));
  return n;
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

void JsonWriter::writeString(std::string_view s) {
  StringSink sink{out_};
  if (hidden_ == Hidden::Drop) {
    core::writeString<true>(sink, s);
  } else {
    core::writeString(sink, s);
  }
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  writeString(k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  writeString(s);
  return *this;
}

JsonWriter& JsonWriter::jsonText(std::string_view json) {
  separate();
  appendJsonText(out_, json);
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

Error JsonWriter::transcoded(std::string_view json, const TranscodeOptions& options) {
  const std::size_t size = out_.size();
  const bool afterKey = afterKey_;
  const bool first = !first_.empty() && first_.back();
  separate();
  TranscodeOptions o = options;
  o.dropHidden = hidden_ == Hidden::Drop;
  if (Error err = transcodeJson(json, out_, o)) {  // as if nothing had been written
    out_.resize(size);
    afterKey_ = afterKey;
    if (!first_.empty()) first_.back() = first;
    return err;
  }
  return {};
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  wroteRaw_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(const boost::json::value& v) {
  separate();
  writeValue(v);
  return *this;
}

void JsonWriter::writeValue(const boost::json::value& v) {
  StringSink sink{out_};
  if (hidden_ == Hidden::Drop) {
    writeValueTo<true>(sink, v);
  } else {
    writeValueTo(sink, v);
  }
}

std::string toJson(const boost::json::value& v) {
  std::string out;
  JsonWriter(out).value(v);
  return out;
}

}  // namespace velloran::core
