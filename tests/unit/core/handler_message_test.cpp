// The handlers' request and answer: the target split into path and query,
// and the answer's headers, set once by name (any case) or repeated.
#include <gtest/gtest.h>

#include "core/handler_message.hpp"

namespace velloran::core {
namespace {

TEST(HandlerRequest, PathAndQueryOfTheTarget) {
  struct Case {
    std::string_view target, path, query;
  };
  const Case cases[] = {
      {"/oauth/token", "/oauth/token", ""},
      {"/oauth/authorize?a=1&b=2", "/oauth/authorize", "a=1&b=2"},
      {"/x?", "/x", ""},
      {"/x?a=1?b", "/x", "a=1?b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HandlerRequest req{.target = c.target};
    EXPECT_EQ(req.path(), c.path);
    EXPECT_EQ(req.rawQuery(), c.query);
  }
}

TEST(HandlerResponse, SetReplacesEveryValueOfANameAndGetReadsTheFirst) {
  HandlerResponse res;
  res.headers = {{"Set-Cookie", "a=1"}, {"content-type", "text/plain"}, {"Set-Cookie", "b=2"},
                 {"CONTENT-TYPE", "text/html"}};
  EXPECT_EQ(res.get("Content-Type"), "text/plain");
  EXPECT_EQ(res.get("set-cookie"), "a=1");
  EXPECT_EQ(res.get("Location"), "");

  res.set("Content-Type", "application/json");
  EXPECT_EQ(res.headers, (HandlerHeaders{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"},
                                         {"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace velloran::core
