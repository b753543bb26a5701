#include "core/json_decode.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/json_writer.hpp"

namespace velloran::core {

namespace {

namespace json = boost::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// isNumberText(): `s` is one JSON number:
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isNumberText(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// keepsText(): whether the double `d` read from `text` loses the number:
// out of range, a non-zero number read as 0, or an integer (the parser
// hands integers beyond 64 bits over as doubles). Runs for every double, so
// it stops at the first character that decides, and is kept inline in both
// handlers (a call per number costs the decoder some 5%).
[[gnu::always_inline]] inline bool keepsText(double d, std::string_view text) {
  if (!std::isfinite(d)) return true;
  if (d != 0) {
    for (const char c : text) {
      if (c == '.' || c == 'e' || c == 'E') return false;
    }
    return true;  // an integer
  }
  for (const char c : text) {
    if (c == 'e' || c == 'E') return false;
    if (c >= '1' && c <= '9') return true;  // a non-zero mantissa read as 0
  }
  return false;
}

// A byte that is never UTF-8 either, so the writer writes it as U+FFFD just
// as it writes the marker byte: a decoded string that began with the marker
// comes out exactly as before.
constexpr char kMarkerStandIn = '\xFE';

// What both handlers below share: Boost's own limits, comments skipped, and
// a number split across writes joined into its whole text.
class HandlerBase {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 protected:
  // numberText(): the whole text of the number whose last part is `s`,
  // valid until endNumber().
  std::string_view numberText(json::string_view s) {
    if (number_.empty()) return std::string_view(s.data(), s.size());
    number_.append(s.data(), s.size());
    return number_;
  }
  void endNumber() { number_.clear(); }

 private:
  std::string number_;  // the earlier parts of a number split across writes
};

// The handler of boost::json::parser, over the same value_stack, with two
// changes: numbers a double cannot hold become exact-number strings, and a
// string that begins with the marker byte begins with kMarkerStandIn instead.
class ExactHandler : public HandlerBase {
 public:
  ExactHandler(unsigned char* temp, std::size_t size) : st(json::storage_ptr(), temp, size) {}

  json::value_stack st;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t n, json::error_code&) {
    st.push_chars(unmarked(s, n));
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    st.push_string(unmarked(s, n));
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    endNumber();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    endNumber();
    st.push_uint64(u);
    return true;
  }
  // Inline in the parser, as Boost's own handler's are: the number path is
  // the decoder's hottest.
  [[gnu::always_inline]] bool on_double(double d, json::string_view s, json::error_code&) {
    const std::string_view text = numberText(s);
    if (keepsText(d, text)) {
      st.push_chars(json::string_view(&kExactNumberMarker, 1));
      st.push_string(json::string_view(text.data(), text.size()));
    } else {
      st.push_double(d);
    }
    endNumber();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }

 private:
  // The part `s` of a string whose size so far is `n`, with a marker byte at
  // the very start of the string pushed as kMarkerStandIn.
  json::string_view unmarked(json::string_view s, std::size_t n) {
    if (n != s.size() || s.empty() || s.front() != kExactNumberMarker) return s;
    st.push_chars(json::string_view(&kMarkerStandIn, 1));
    return s.substr(1);
  }
};

// The handler of transcodeJson: what ExactHandler would build, written as
// it arrives. An object's members are written in the order they come, their
// keys also kept aside; when it ends, an object whose keys came sorted,
// unique and without a renamed one is done. Any other is rewritten in the
// order the writer gives a decoded object: keys sorted byte-wise, the last
// of equal keys kept, renames applied.
class TranscodeHandler : public HandlerBase {
 public:
  // `size`: the text's, which the output and the rewriting of an object
  // seldom outgrow, so neither grows step by step.
  TranscodeHandler(std::string& out, const TranscodeOptions& o, std::size_t size)
      : out_(out), o_(o), hidden_(o.dropHidden ? JsonWriter::Hidden::Drop : JsonWriter::Hidden::Keep) {
    out_.reserve(out_.size() + size + 64);
    object_.reserve(size + 64);
    frames_.reserve(16);
    members_.reserve(64);
    entries_.reserve(64);
    keys_.reserve(1024);
  }

  bool on_document_begin(json::error_code&) {
    documentStart_ = out_.size();
    return true;
  }
  bool on_document_end(json::error_code&) {
    if (o_.wrapNonObject && !topIsObject_) wrap();
    return true;
  }
  bool on_object_begin(json::error_code&) {
    beforeValue();
    if (frames_.empty()) topIsObject_ = true;
    frames_.push_back(Frame{out_.size(), members_.size(), keys_.size(), true, true, true});
    out_.push_back('{');
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.inOrder) {
      out_.push_back('}');
    } else {
      reorder(f);
    }
    members_.resize(f.firstMember);
    keys_.resize(f.firstKey);
    return true;
  }
  bool on_array_begin(json::error_code&) {
    beforeValue();
    frames_.push_back(Frame{out_.size(), 0, 0, false, true, true});
    out_.push_back('[');
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    out_.push_back(']');
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    keys_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t n, json::error_code&) {
    keys_.append(s.data(), s.size());
    Frame& f = frames_.back();
    const std::string_view key = std::string_view(keys_).substr(keys_.size() - n);
    if (f.inOrder) {
      if (members_.size() > f.firstMember && !(keyOf(members_.back()) < key)) f.inOrder = false;
      for (const JsonRename& r : o_.renames) {
        if (key == r.from) f.inOrder = false;
      }
    }
    const std::size_t start = out_.size();
    if (!f.empty) out_.push_back(',');
    f.empty = false;
    appendJsonString(out_, key, hidden_);
    out_.push_back(':');
    members_.push_back(Member{keys_.size() - n, n, start, out_.size()});
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    beforeValue();
    if (text_.empty()) {
      appendJsonString(out_, std::string_view(s.data(), s.size()), hidden_);
    } else {
      text_.append(s.data(), s.size());
      appendJsonString(out_, text_, hidden_);
      text_.clear();
    }
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    endNumber();
    beforeValue();
    appendInteger(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    endNumber();
    beforeValue();
    appendInteger(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    beforeValue();
    const std::string_view text = numberText(s);
    if (keepsText(d, text)) {
      out_.append(text);
    } else {
      appendJsonNumber(out_, d);
    }
    endNumber();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    beforeValue();
    out_.append(b ? "true" : "false");
    return true;
  }
  bool on_null(json::error_code&) {
    beforeValue();
    out_.append("null");
    return true;
  }

 private:
  struct Frame {
    std::size_t start;        // where its bytes begin in the output
    std::size_t firstMember;  // an object's first entry in members_
    std::size_t firstKey;     // and in keys_
    bool object;
    bool empty;    // no element or member yet
    bool inOrder;  // an object's keys so far: sorted, unique, none renamed
  };
  // A member of an open object: its key in keys_; in the output, where it
  // begins (its comma, if any) and where its value does. The value ends where
  // the next member begins, or where the output does.
  struct Member {
    std::size_t key, keySize, start, value;
  };
  // A member as it is finally written: `name` is its `"key":` as written
  // when it is not renamed; `index` its place of arrival.
  struct Entry {
    std::string_view key, name, value;
    std::size_t index;
  };

  std::string_view keyOf(const Member& m) const { return std::string_view(keys_).substr(m.key, m.keySize); }

  void beforeValue() {
    if (frames_.empty() || frames_.back().object) return;
    if (!frames_.back().empty) out_.push_back(',');
    frames_.back().empty = false;
  }

  template <class Int>
  void appendInteger(Int n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<std::size_t>(end - buf));
  }

  // wrap(): the document's value, not an object, as {"result": value},
  // renamed as any object would be.
  void wrap() {
    static constexpr std::string_view kResult = "result";
    const std::string value = out_.substr(documentStart_);
    out_.resize(documentStart_);
    keys_.assign(kResult);
    members_.assign(1, Member{0, kResult.size(), documentStart_ + 1, 0});
    out_.push_back('{');
    appendJsonString(out_, kResult, hidden_);
    out_.push_back(':');
    members_[0].value = out_.size();
    out_.append(value);
    reorder(Frame{documentStart_, 0, 0, true, false, false});
  }

  // reorder(): the object `f`, its members from f.firstMember on, rewritten
  // in place in the writer's order.
  void reorder(const Frame& f) {
    entries_.clear();
    const std::size_t n = members_.size() - f.firstMember;
    for (std::size_t i = 0; i < n; ++i) {
      const Member& m = members_[f.firstMember + i];
      const std::size_t end = i + 1 < n ? members_[f.firstMember + i + 1].start : out_.size();
      const std::size_t nameStart = i > 0 ? m.start + 1 : m.start;  // after its comma
      entries_.push_back(Entry{keyOf(m), std::string_view(out_).substr(nameStart, m.value - nameStart),
                               std::string_view(out_).substr(m.value, end - m.value), i});
    }
    // Sorted by key, then by arrival: the last of each run of equal keys stays.
    auto before = [](const Entry& a, const Entry& b) { return a.key < b.key || (a.key == b.key && a.index < b.index); };
    if (entries_.size() <= 16) {
      for (std::size_t i = 1; i < entries_.size(); ++i) {
        for (std::size_t j = i; j > 0 && before(entries_[j], entries_[j - 1]); --j) std::swap(entries_[j], entries_[j - 1]);
      }
    } else {
      std::sort(entries_.begin(), entries_.end(), before);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].key == entries_[i].key) continue;
      entries_[kept++] = entries_[i];
    }
    entries_.resize(kept);
    for (const JsonRename& r : o_.renames) rename(r);

    object_.clear();
    object_.push_back('{');
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) object_.push_back(',');
      if (entries_[i].name.empty()) {
        appendJsonString(object_, entries_[i].key, hidden_);
        object_.push_back(':');
      } else {
        object_.append(entries_[i].name);
      }
      object_.append(entries_[i].value);
    }
    object_.push_back('}');
    out_.resize(f.start);
    out_.append(object_);
  }

  // rename(): what core::keyreplace does to one object: the member `from`,
  // if any, is moved to `to`, replacing a member of that name.
  void rename(const JsonRename& r) {
    auto byKey = [](const Entry& e, std::string_view k) { return e.key < k; };
    auto from = std::lower_bound(entries_.begin(), entries_.end(), r.from, byKey);
    if (from == entries_.end() || from->key != r.from) return;
    const std::string_view value = from->value;
    entries_.erase(from);
    auto to = std::lower_bound(entries_.begin(), entries_.end(), r.to, byKey);
    if (to != entries_.end() && to->key == r.to) {
      to->value = value;
    } else {
      entries_.insert(to, Entry{r.to, {}, value, 0});
    }
  }

  std::string& out_;
  const TranscodeOptions& o_;
  const JsonWriter::Hidden hidden_;
  std::size_t documentStart_ = 0;
  bool topIsObject_ = false;
  std::vector<Frame> frames_;
  std::vector<Member> members_;  // of every open object, outermost first
  std::string keys_;             // their keys
  std::vector<Entry> entries_;   // the object being rewritten
  std::string object_;           // and its bytes
  std::string text_;             // the earlier parts of a string
};

}  // namespace

std::optional<std::string_view> exactNumberText(std::string_view s) {
  if (!isExactNumber(s)) return std::nullopt;
  s.remove_prefix(1);
  if (!isNumberText(s)) return std::nullopt;
  return s;
}

std::optional<std::int64_t> truncatedInt64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    const std::uint64_t u = v.get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  double d = 0;
  if (v.is_double()) {
    d = v.get_double();
  } else if (const auto text = isExactNumber(v) ? exactNumberText(v.get_string()) : std::nullopt) {
    d = std::strtod(std::string(*text).c_str(), nullptr);  // beyond 64 bits: held at the ends below
  } else {
    return std::nullopt;
  }
  d = std::trunc(d);
  if (std::isnan(d)) return std::nullopt;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

json::value exactNumber(std::string_view text) {
  json::string s;
  s.reserve(text.size() + 1);
  s.push_back(kExactNumberMarker);
  s.append(text);
  return json::value(std::move(s));
}

Result<json::value> decodeJson(std::string_view text, bool ignoreTrailingText, json::storage_ptr sp) {
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;
  // The first levels of the value stack live here, as in boost::json::parse.
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<ExactHandler> parser(opts, temp, sizeof temp);
  parser.handler().st.reset(std::move(sp));
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && !ignoreTrailingText && used < text.size()) ec = json::make_error_code(json::error::extra_data);
  if (ec) return Error::New(ec.message());
  return parser.handler().st.release();
}

Error transcodeJson(std::string_view text, std::string& out, const TranscodeOptions& options) {
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;
  json::basic_parser<TranscodeHandler> parser(opts, out, options, text.size());
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && !options.ignoreTrailingText && used < text.size()) ec = json::make_error_code(json::error::extra_data);
  if (ec) return Error::New(ec.message());
  return {};
}

}  // namespace velloran::core
