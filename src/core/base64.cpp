/*
 * Converts between bytes and base64 text by moving bits through an integer, 8 on the byte side and
 * 6 on the text side. The form picks the alphabet, or its reverse table when decoding, and whether
 * padding is written or required. Every decoding failure returns the same shared error.
 */
#include "core/base64.hpp"

#include "core/no_destructor.hpp"

#include <array>
#include <cstdint>

namespace velloran::core {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(Base64 f) { return f == Base64::Url || f == Base64::RawUrl; }
bool isPadded(Base64 f) { return f == Base64::Std || f == Base64::Url; }

constexpr std::array<std::int8_t, 256> makeTable(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  // -1 marks a byte outside the alphabet; zero could not, being the value of 'A'.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kStdTable = makeTable(kStd);
constexpr auto kUrlTable = makeTable(kUrl);

const Error& errBase64() {
  static const NoDestructor<Error> e(Error::New("illegal base64 data"));
  return *e;
}

}  // namespace

std::string base64Encode(std::string_view data, Base64 form) {
  const std::string_view abc = isUrl(form) ? kUrl : kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                            (static_cast<unsigned char>(data[i + 1]) << 8) |
                            static_cast<unsigned char>(data[i + 2]);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(abc[(v >> 6) & 63]);
    out.push_back(abc[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. One byte "M" (77) gives 77 >> 2 = 19, 'T', then its
    // low two bits shifted up, 16, 'Q': "TQ==" padded, "TQ" raw.
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    if (rest == 2) out.push_back(abc[(v >> 6) & 63]);
    if (isPadded(form)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text, Base64 form) {
  const auto& table = isUrl(form) ? kUrlTable : kStdTable;
  if (isPadded(form)) {
    if (text.size() % 4 != 0) return errBase64();
    // At most two '=' are stripped; a further one stays in the text and fails the table lookup.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    if (pad > 0 && (text.size() % 4) + pad != 4) return errBase64();
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return errBase64();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return errBase64();
    // Old bits shifted off the top were already written out; only the low `bits` bits are still
    // pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // For "TQ", 19 and 16 make 1232 with 12 bits: 1232 >> 4 = 77 is written and four zero bits
    // remain. "TR" would leave a 1 there and be refused.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return errBase64();
  return out;
}


}  // namespace velloran::core
