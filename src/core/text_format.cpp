/*
 * Turns strings, lists, durations and floating-point numbers into readable text, and parses
 * durations back. Quoting walks the text one UTF-8 character at a time and escapes what
 * isPrintable() rejects. Durations are written backwards, smallest unit first, and reversed at the
 * end, which lets each digit come straight from a remainder. Parsing sums number and unit pairs as
 * an unsigned magnitude and applies the sign last, so that the most negative Duration can be read
 * too.
 */
#include "core/text_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace velloran::core {

namespace {


// Both ends belong to the range.
struct Range {
  char32_t lo, hi;
};

// Characters outside ASCII that do not print: controls, format characters,
// separators other than the blank, private use and non-characters.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
    {0xF0000, 0x10FFFF},
};

void appendHexByte(std::string& out, unsigned char b) {
  out.append("\\x");
  out.push_back(kHexLower[b >> 4]);
  out.push_back(kHexLower[b & 0xF]);
}

}  // namespace

// ASCII is settled by its bounds, and above it a code point counts as printable unless
// kNonPrintable lists it.
bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  for (const Range& r : kNonPrintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Rune r = decodeUtf8(s, i);
    // A byte that does not decode is escaped alone, and decoding resumes at the very next byte, so
    // valid text after it stays readable.
    if (r.size == 0) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const char32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(s.data() + i, r.size);
    } else {
      switch (cp) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            appendHexByte(out, static_cast<unsigned char>(cp));
          } else if (cp < 0x10000) {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(cp >> shift) & 0xF]);
          } else {
            out.append("\\U");
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexLower[(cp >> shift) & 0xF]);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

// Items go in verbatim, so {"a b"} and {"a", "b"} both give [a b]; quoteList() keeps such lists
// apart.
std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(quote(items[i]));
  }
  out.push_back(']');
  return out;
}

namespace {

// Writes the fraction of v / 10^prec (".125"), without trailing zeros, and
// without the point when the fraction is zero; returns v / 10^prec.
std::uint64_t fmtFrac(std::string& rev, std::uint64_t v, int prec) {
  // Digits come out lowest first, and `print` stays false until the first non-zero one, which
  // drops the trailing zeros. With v = 1500 and prec = 3 the two zeros are skipped, "5" and "."
  // are appended, and 1 is returned for fmtInt().
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void fmtInt(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string formatDuration(Duration d) {
  const std::int64_t ns = d.count();
  const bool neg = ns < 0;
  // Negating after the cast to unsigned is defined for the lowest int64 value as well, whose
  // magnitude 2^63 has no signed form.
  std::uint64_t u = neg ? -static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string rev;  // built backwards
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    rev.push_back('s');
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The final reversal works on bytes, so the two bytes of the character go in swapped.
      rev.append("\xB5\xC2");  // "µ", reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev.push_back('s');
    // Splits off nine decimals, leaving whole seconds. For 5,400,000,000,000 ns that is 5400: 0
    // seconds, then 90 minutes, then 30 minutes and 1 hour, giving "1h30m0s". Once a larger unit
    // is present, zero minutes and seconds are still written.
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

namespace {

// The quoting of duration errors: printable ASCII as is (with \" and \\),
// every other byte as \x...
std::string durationQuote(std::string_view s) {
  // Works on bytes without decoding, so a newline becomes a \x escape here and not \n as in
  // quote().
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      appendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// The magnitude of the lowest Duration, 2^63. It is one more than the highest positive count, so
// the limit for positive results is checked separately at the end of parseDuration().
constexpr std::uint64_t kMaxNeg = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // µs, micro sign
    {"\xCE\xBCs", 1'000},  // μs, Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDurationDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + durationQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; a sign before it has already been removed.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDurationDigit(s[0]))) return invalid();

    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDurationDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap around 64 bits; the second
      // check then applies the exact limit.
      if (v > kMaxNeg / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxNeg) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDurationDigit(s[j]); ++j) {
        // Digits beyond what f can hold are still consumed but no longer counted, so a very long
        // fraction loses precision instead of failing.
        if (overflow) continue;
        if (f > (kMaxNeg - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMaxNeg) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point may be empty: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();

    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDurationDigit(s[k])) ++k;
    // The unit name runs up to the next digit or point, so in "1h 30m" it is "h " with the blank,
    // which matches no unit.
    if (k == 0) return Error::New("time: missing unit in duration " + durationQuote(orig));
    const std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (!unit) {
      return Error::New("time: unknown unit " + durationQuote(unitName) + " in duration " +
                        durationQuote(orig));
    }
    // Dividing the limit tests the product without computing it, so the multiplication below
    // cannot overflow.
    if (v > kMaxNeg / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // The fraction is f / scale of a unit, cut to whole nanoseconds. For "1.5h", f = 5 and scale
      // = 10 add 1,800,000,000,000 to the 3,600,000,000,000 of the whole hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit->ns) / scale));
      if (v > kMaxNeg) return invalid();
    }
    total += v;
    if (total > kMaxNeg) return invalid();
  }
  if (neg) return Duration(static_cast<std::int64_t>(-total));
  // A magnitude of exactly 2^63 is valid only with a minus sign, which has returned above.
  if (total > kMaxNeg - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same value.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a leading "-" but not a "+", so a plus sign is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Exponents from -4 to 5 use plain notation: 123456 stays "123456", while 1000000 becomes
  // "1e+06" and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) return std::string(sci);
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(end2 - buf));
}

}  // namespace velloran::core
