#include "mcp/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velloran::mcp {
namespace {

// What a splitter with a 10-byte limit reports for `input` fed in chunks of
// `chunk` bytes: each line as written, a too-long line as "<too long>".
std::vector<std::string> lines(std::string_view input, std::size_t chunk) {
  std::vector<std::string> out;
  LineSplitter s(10);
  const auto on = [&](LineSplitter::Event e, std::string_view line) {
    out.push_back(e == LineSplitter::Event::TooLong ? "<too long>" : std::string(line));
  };
  for (std::size_t at = 0; at < input.size(); at += chunk) s.feed(input.substr(at, chunk), on);
  s.finish(on);
  return out;
}

TEST(LineSplitter, SameLinesWhateverTheChunks) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a\nbb\n", {"a", "bb"}},
      {"a\n\nb", {"a", "", "b"}},  // a last line without a newline still counts
      {"0123456789\n", {"0123456789"}},
      {"0123456789x\nok\n", {"<too long>", "ok"}},
      {"0123456789xyz", {"<too long>"}},  // too long and never ended: still reported
      {"short\n0123456789abcdefghij\nend\n", {"short", "<too long>", "end"}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1u, 3u, 7u, 64u}) {
      EXPECT_EQ(lines(c.input, chunk), c.want) << "input " << c.input << " in chunks of " << chunk;
    }
  }
}

}  // namespace
}  // namespace velloran::mcp
