// The in-process client: initialize and walk the tool list page by page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "mcp/inprocess_client.hpp"

namespace velloran::mcp {
namespace {

// Walks one client through its whole life: start, initialize, paged listing, a refused cursor,
// then close. Values that convert to true are errors for start(), so ASSERT_FALSE means success
// there.
TEST(InProcessClient, InitializesAndListsEveryPage) {
  ServerOptions opts;
  // Three tools at two per page need two pages, so "c" is reached only by following nextCursor.
  opts.toolsPageSize = 2;
  std::vector<std::string> initialized;
  opts.hooks.afterInitialize.push_back(
      [&](const core::Context&, const RequestId&, const InitializeRequest& req, const InitializeResult&) {
        // Records what the server was told, which shows that the client's name, version and
        // requested protocol version reach the hook.
        initialized.push_back(req.clientInfo.name + "/" + req.clientInfo.version + "@" + req.protocolVersion);
      });
  auto server = std::make_shared<Server>("srv", "1.2.3", std::move(opts));
  server->setInstructions("Read me.");
  for (const char* name : {"a", "b", "c"}) {
    ToolDefinition d = testing::definition(name);
    d.deferLoading = std::string_view(name) == "c";
    ASSERT_FALSE(server->addTool(d, [](const core::Context&, const CallToolRequest&) {
      return core::Result<CallToolResult>(CallToolResult::text(""));
    }));
  }

  InProcessClient client(server);
  ASSERT_FALSE(client.start());
  const auto ctx = core::Context::background();
  auto init = client.initialize(ctx, "2025-11-25", {"server-card-generator", "internal", true});
  ASSERT_TRUE(init) << init.error().text();
  EXPECT_EQ(init->protocolVersion, "2025-11-25");
  EXPECT_EQ(init->serverName, "srv");
  EXPECT_EQ(init->serverVersion, "1.2.3");
  EXPECT_EQ(init->instructions, "Read me.");
  EXPECT_TRUE(init->capabilities.contains("tools"));
  EXPECT_THAT(initialized, ::testing::ElementsAre("server-card-generator/internal@2025-11-25"));

  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  // An empty cursor asks for the first page, and an empty nextCursor ends the walk. The page
  // counter caps it at ten fetches, so a cursor that never runs out fails the test instead of
  // hanging it.
  do {
    auto page = client.listTools(ctx, cursor);
    ASSERT_TRUE(page) << page.error().text();
    for (const auto& t : page->tools) {
      names.emplace_back(t.at("name").as_string());
      if (names.back() == "c") {
        EXPECT_EQ(t.at("defer_loading"), true);
      }
    }
    cursor = page->nextCursor;
  } while (!cursor.empty() && ++pages < 10);
  EXPECT_THAT(names, ::testing::ElementsAre("a", "b", "c"));

  auto bad = client.listTools(ctx, "not-a-cursor");
  ASSERT_FALSE(bad);
  ASSERT_NE(core::as<RpcError>(bad.error()), nullptr);
  EXPECT_EQ(core::as<RpcError>(bad.error())->code, -32602);

  // Closing twice has to be harmless, and a closed client must return an error from listTools().
  client.close();
  client.close();
  EXPECT_FALSE(client.listTools(ctx));
}

// A null server is reported by start(), not by the constructor. Listing before start() is an error
// too.
TEST(InProcessClient, NeedsAServerAndAStart) {
  InProcessClient none(nullptr);
  EXPECT_TRUE(none.start());
  InProcessClient unstarted(std::make_shared<Server>("srv", "1"));
  EXPECT_FALSE(unstarted.listTools(core::Context::background()));
}

}  // namespace
}  // namespace velloran::mcp
