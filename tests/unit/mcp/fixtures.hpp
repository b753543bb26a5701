// Small helpers for driving an mcp::Server without a transport.
#pragma once

#include <boost/json/parse.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/server.hpp"

namespace velloran::mcp::testing {

// CaptureSink: keeps what the server wrote, in order ("notify: " / "reply: ").
class CaptureSink final : public Sink {
 public:
  void notify(std::string m) override { add("notify: " + m); }
  void reply(std::string m) override { add("reply: " + m); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// roundTrip(): what the server writes for one message.
inline std::vector<std::string> roundTrip(const Server& server, std::string_view line,
                                         const core::Context& ctx = core::Context::background()) {
  auto sink = std::make_shared<CaptureSink>();
  server.handle(ctx, parseMessage(line), sink);
  return sink->lines();
}

// definition(): a tool definition with an object schema.
inline ToolDefinition definition(std::string name) {
  ToolDefinition d;
  d.name = std::move(name);
  d.inputSchema = boost::json::parse(R"({"type":"object","properties":{}})").as_object();
  return d;
}

// The stateless-era envelope, to splice into params.
inline constexpr std::string_view kEnvelope =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"c","version":"2"}})";

inline std::string modern(std::string_view id, std::string_view method, std::string_view params = "") {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) +
                  R"(","params":{)" + std::string(params);
  if (!params.empty()) s += ",";
  return s + std::string(kEnvelope) + "}}";
}

}  // namespace velloran::mcp::testing
