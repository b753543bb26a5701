// libFuzzer target: the stdio line reader. The first input byte picks the
// sizes of the chunks the rest arrives in (as reads from a pipe would cut
// it); the lines found must be the same as when the whole input arrives at
// once, none may exceed the limit, and every line goes through message
// classification, whose error answer must be one JSON object.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "mcp/line_splitter.hpp"

namespace {

using velloran::mcp::LineSplitter;

constexpr std::size_t kMaxLine = 96;  // small, so the too-long paths are reached

struct Seen {
  bool tooLong;
  std::string line;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> split(std::string_view input, std::size_t chunk) {
  std::vector<Seen> seen;
  LineSplitter lines(kMaxLine);
  const auto on = [&](LineSplitter::Event e, std::string_view line) {
    if (line.size() > kMaxLine) std::abort();
    seen.push_back({e == LineSplitter::Event::TooLong, std::string(line)});
  };
  for (std::size_t at = 0; at < input.size(); at += chunk) lines.feed(input.substr(at, chunk), on);
  lines.finish(on);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::vector<Seen> whole = split(input, input.size() + 1);
  if (split(input, chunk) != whole) std::abort();

  for (const Seen& s : whole) {
    if (s.tooLong) continue;
    const velloran::mcp::Message m = velloran::mcp::parseMessage(s.line);
    if (!m.rejection) continue;
    boost::json::error_code ec;
    const boost::json::value answer = boost::json::parse(velloran::mcp::writeErrorResponse(m.id, *m.rejection), ec);
    if (ec || !answer.is_object()) std::abort();
  }
  return 0;
}
