/*
 * Builds three small documents in memory: a one-colour PNG, a fixed grey JPEG and a one-page PDF.
 * The functions share no state, and each returns a std::string used as a byte buffer. The PNG path
 * goes from raw rows through zlib to chunk(), which frames each part with put32(). The PDF path
 * notes byte offsets while it appends objects, then writes them out as its index.
 */
#include "sim/images.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <vector>

namespace velloran::sim {

namespace {

// Most significant byte first, as PNG requires; each cast keeps the low 8 bits, so 258 gives 00 00
// 01 02.
void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length counts data only, while the CRC covers type and data, so those two are joined first.
// Empty data still gives a complete 12-byte chunk, as IEND needs.
void chunk(std::string& out, const char type[4], const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string pngImage(int width, int height, std::uint32_t rgb) {
  // Zero and negative sizes become 1 and large ones 256, so raw holds at most 256 * (1 + 768) =
  // 196864 bytes.
  width = std::max(1, std::min(width, 256));
  height = std::max(1, std::min(height, 256));
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(rgb >> 16));
      raw.push_back(static_cast<char>(rgb >> 8));
      raw.push_back(static_cast<char>(rgb));
    }
  }
  // size goes in as the capacity of packed and comes back as the compressed length, hence the
  // resize() after the call.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  packed.resize(size);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes; read as a C string, the literal would end after two.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

std::string jpegImage() {
  // One 8x8 block of one component whose coefficients are all zero (mid
  // grey). Each Huffman table holds a single one-bit code: DC difference
  // category 0 and the AC end-of-block.
  std::string out;
  // The list holds int because 0xFF in braces would not convert to a signed char without
  // narrowing.
  auto bytes = [&](std::initializer_list<int> b) {
    for (int v : b) out.push_back(static_cast<char>(v));
  };
  bytes({0xFF, 0xD8});                                                   // SOI
  bytes({0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01,  // APP0
         0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00});
  // A segment length counts its own two bytes but not the marker: 0x43 is 67, for 2 + 1 table byte
  // + 64 entries.
  bytes({0xFF, 0xDB, 0x00, 0x43, 0x00});                                 // DQT, table 0
  for (int i = 0; i < 64; ++i) out.push_back(1);
  bytes({0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01,    // SOF0 8x8
         0x01, 0x11, 0x00});
  bytes({0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});                           // DHT DC 0
  for (int i = 0; i < 15; ++i) out.push_back(0);
  bytes({0x00});
  bytes({0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01});                           // DHT AC 0
  for (int i = 0; i < 15; ++i) out.push_back(0);
  bytes({0x00});
  bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});  // SOS
  bytes({0x3F});                                                         // bits 00 + padding
  bytes({0xFF, 0xD9});                                                   // EOI
  return out;
}

std::string pdfDocument(std::string_view url) {
  std::string safe;
  for (char c : url) {
    // Unescaped, these would end or alter the PDF string literal: "a(b" becomes "a\(b".
    if (c == '(' || c == ')' || c == '\\') safe.push_back('\\');
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) safe.push_back(c);
  }
  const std::string stream = fmt::format("BT /F1 12 Tf 72 720 Td (Capture of {}) Tj ET", safe);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Must be taken before the object is appended; the first offset is 9, the length of the header
    // line.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each xref entry must be exactly 20 bytes, so the padding and the blank before the newline
  // matter.
  for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

}  // namespace velloran::sim
