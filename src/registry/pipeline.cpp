/*
 * Wraps tool calls in three middlewares and a set of hooks that log, count and adjust what is sent
 * back. A call goes inward through error handling, exception recovery and the spend cap to the
 * tool. Its result then passes the after-call hooks in the order they were added, each seeing the
 * changes of those before it. The closures share one constant state object, which buildPipeline()
 * fills once. The text helpers at the top keep the caller's key out of log lines and word the
 * error results.
 */
#include "registry/pipeline.hpp"

#include <execinfo.h>

#include <array>
#include <exception>
#include <utility>

#include "args/errors.hpp"
#include "callctx/values.hpp"
#include "clientfamily/clientfamily.hpp"
#include "core/crypto.hpp"
#include "core/json_writer.hpp"
#include "core/text_format.hpp"
#include "lowbalance/products.hpp"
#include "registry/argument_errors.hpp"
#include "registry/spend_cap.hpp"
#include "response/response.hpp"
#include "response/untrusted.hpp"
#include "toolmetrics/toolmetrics.hpp"

namespace velloran::registry {

std::string toolPanicError::text() const {
  return "a critical error occurred while calling the " + core::quote(tool) + " tool: " + value;
}

std::string tokenFingerprint(const core::Context& ctx, bool hosted) {
  if (!hosted) return "-";
  const std::string key = callctx::TokenFromContext(ctx);
  // A hosted request without a key gets the same "-" as self-hosted mode, so a missing key does
  // not look like a caller with a fingerprint of its own.
  if (key.empty()) return "-";
  return core::sha256Hex(key).substr(0, 12);
}

// Works in two passes: the first collects the byte ranges to hide, the second copies the text
// around them. With key "abcdefgh1234", the text "xabcdefgh12y" matches at 1, grows from 8 to 10
// bytes and stops at "y", so the range is [1, 11) and the result is "x[REDACTED]y".
std::string redactKey(std::string_view text, std::string_view key) {
  // This also covers the empty key passed in self-hosted mode; without it, an empty head would be
  // found at every position.
  if (key.size() < 8) return std::string(text);
  const std::string_view head = key.substr(0, 8);
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end)
  // The search resumes one byte after the last match, not at its end, so a match that starts
  // inside another is found too.
  for (std::size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
    std::size_t len = head.size();
    while (len < key.size() && at + len < text.size() && text[at + len] == key[len]) ++len;
    const std::size_t end = at + len;
    // Matches come in ascending order, so comparing with the last range is enough. The max matters
    // because a later match can end sooner: with "abcdefghabcdefghXYZ" as both key and text, the
    // first range is [0, 19) and the match at 8 stops at 16, so the end must stay 19.
    if (!spans.empty() && at <= spans.back().second) {
      spans.back().second = std::max(spans.back().second, end);  // overlapping or touching
    } else {
      spans.emplace_back(at, end);
    }
  }
  // pos is the end of the last hidden range. The final append copies the tail, or the whole text
  // when nothing matched.
  std::string out;
  std::size_t pos = 0;
  for (const auto& [b, e] : spans) {
    out.append(text.substr(pos, b - pos)).append("[REDACTED]");
    pos = e;
  }
  out.append(text.substr(pos));
  return out;
}

// The first cut bounds the work on a long value. Redaction has to come before the cut to 64: if
// the key began at byte 60, cutting first would leave 4 key bytes, too few for redactKey() to
// match, while this order leaves "[RED".
std::string cleanClientField(std::string_view value, std::string_view key) {
  std::string v(value.substr(0, 4096));
  v = redactKey(v, key);
  if (v.size() > 64) v.resize(64);
  return v;
}

mcp::CallToolResult argumentErrorResult(const core::Error& err, const mcp::ToolDefinition* tool) {
  std::string text = err.text();
  if (tool) {
    // The example is optional twice over: the tool may be null, and exampleCall() may have none to
    // give. The error text then stands alone.
    if (auto call = exampleCall(tool->name, boost::json::value(tool->inputSchema))) {
      text.append(kExampleIntro).append(*call);
    }
  }
  return response::Error(args::refusal(std::move(text)));
}

mcp::CallToolResult resultTooLarge(std::string_view tool, std::size_t size, std::size_t limit) {
  // The cause word travels with the result, so the metrics and telemetry hooks that run after the
  // replacement can read it through ResultCause().
  return response::ErrorWithCause(
      core::Error::New("The result of " + core::quote(tool) + " is " + std::to_string(size) +
                       " bytes, more than the " + std::to_string(limit) +
                       " bytes this server sends in one answer, so it was not sent (a larger one could end "
                       "the client's session). Ask for less: a smaller page (a lower limit, or the next page "
                       "token of a paged tool), a narrower query, or fewer inputs per call."),
      kCauseResultTooLarge);
}

// The "%s" is not a printf format: a hook in buildPipeline() finds and replaces the first one.
// Both texts must therefore keep exactly one, since replacing at a position that was not found
// would throw. The short form leaves out `account_balance`, which the model could not call when it
// is disabled.
std::string refusedProductNotice(bool accountBalanceDisabled) {
  if (accountBalanceDisabled) {
    return "This tool uses %s credits. If the account has none left, that explains this refusal.";
  }
  return "This tool uses %s credits. If the account has none left, that explains this refusal: "
         "`account_balance` shows each product's credits and spends none. If `account_balance` is refused "
         "too, the cause is the API key or an IP allowlist, not credits.";
}

namespace {

using mcp::CallToolRequest;
using mcp::CallToolResult;
using mcp::RequestId;

// The tools whose successful results are not marked untrusted.
bool untrustedExempt(std::string_view tool) {
  // A tool that is not named here is marked, so a new tool gets the mark without a change to this
  // list. `bulk_job_results` is not exempt.
  return tool == "tool_search" || tool == "account_balance" || tool == "bulk_job_status";
}

// The content items of a result in their default print form.
std::string formatContent(const CallToolResult& r) {
  std::vector<std::string> items;
  for (const auto& c : r.content) {
    // Content that is not text is reduced to its MIME type, which keeps image data out of the log.
    items.push_back(c.type == mcp::Content::Type::Text ? c.text : "image " + c.mimeType);
  }
  return core::formatList(items);
}

// Captures at most 64 frames. backtrace_symbols() returns one allocated block holding both the
// array and its strings, so a single free releases everything. It returns null on failure; the
// loop condition then skips the frames, and freeing null does nothing.
std::string stackTrace() {
  std::array<void*, 64> frames{};
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = backtrace_symbols(frames.data(), n);
  std::string out;
  for (int i = 0; i < n && symbols; ++i) out.append("\n\t").append(symbols[i]);
  std::free(symbols);
  return out;
}

// One instance is shared by the middlewares and hooks through shared_ptr and lives as long as the
// last closure that holds it. The logger is only referenced, so it must outlive them all. findTool
// may be empty and is tested before use.
struct Shared {
  bool hosted;
  core::Logger& log;
  std::function<const mcp::ToolDefinition*(std::string_view)> findTool;
  std::string refusedNotice;

  // line(): an event whose text `build` makes, built only when `level` is
  // logged.
  template <class Build>
  void line(core::LogLevel level, const core::LogFields& fields, Build build) const {
    // The level is tested first, so a disabled level costs no string building and no fingerprint
    // hash.
    if (log.enabled(level)) log.print(level, build(), fields);
  }

  // Serves both ways a call can fail: handlerErrorMiddleware() calls it for a returned error, and
  // an after-call hook calls it for a result flagged as an error.
  void toolErrorTelemetry(const core::Context& ctx, std::string_view tool, std::string_view cause) const {
    const std::string family = callctx::ClientFamilyFromContext(ctx);
    line(core::LogLevel::warn, {.tool = tool, .clientFamily = family}, [&] {
      return "telemetry event=tool_error tool=" + core::quote(tool) + " cause=" + std::string(cause) +
             " token_fp=" + tokenFingerprint(ctx, hosted);
    });
  }
};

// Splits failures in two. A BadArguments error is turned into an ordinary result, so the model can
// read the text and correct its call, and it is not counted here. Any other error is counted,
// written to telemetry and passed on unchanged. As the outermost layer, it also sees the
// toolPanicError that recovery returns.
mcp::ToolMiddleware handlerErrorMiddleware(std::shared_ptr<const Shared> s) {
  return [s](mcp::ToolHandler next) -> mcp::ToolHandler {
    return [s, next = std::move(next)](const core::Context& ctx, const CallToolRequest& req)
               -> core::Result<CallToolResult> {
      core::Result<CallToolResult> result = next(ctx, req);
      if (result.ok()) return result;
      const core::Error err = result.error();
      if (err.category() == core::Category::BadArguments) {
        return argumentErrorResult(err, s->findTool ? s->findTool(req.name) : nullptr);
      }
      const std::string cause = response::CauseOf(err);
      toolmetrics::tools().RecordError(req.name, cause);
      s->toolErrorTelemetry(ctx, req.name, cause);
      return err;
    };
  };
}

// Turns an exception into a returned error, so the layer outside it can count a crash like any
// other failure. A throw from the spend cap's estimate is caught as well, because that layer sits
// inside this one. The second catch is for thrown values that do not derive from std::exception
// and so carry no text.
mcp::ToolMiddleware recoverMiddleware(std::shared_ptr<const Shared> s) {
  return [s](mcp::ToolHandler next) -> mcp::ToolHandler {
    return [s, next = std::move(next)](const core::Context& ctx, const CallToolRequest& req)
               -> core::Result<CallToolResult> {
      std::string value;
      try {
        return next(ctx, req);
      } catch (const std::exception& e) {
        value = e.what();
      } catch (...) {
        value = "unknown exception";
      }
      const core::Error err = core::Error::Of(toolPanicError{req.name, std::move(value)});
      const core::LogFields fields{.tool = req.name};
      // The ID is "?" because a tool handler receives only the context and the call, not the
      // request id.
      s->line(core::LogLevel::error, fields,
              [&] { return "[ID: ?] Tool called " + core::quote(req.name) + ". Error: " + err.text(); });
      s->line(core::LogLevel::error, fields, [&] { return "[ID: ?] Stack trace: " + stackTrace(); });
      return err;
    };
  };
}

// Refuses a costly call before the tool runs, so the refused call spends nothing. Arguments that
// are not an object, and calls without an estimate, go straight to the tool. The refusal is a
// result and not an error value, so the outer middlewares pass it through untouched.
mcp::ToolMiddleware spendCapMiddleware() {
  return [](mcp::ToolHandler next) -> mcp::ToolHandler {
    return [next = std::move(next)](const core::Context& ctx, const CallToolRequest& req)
               -> core::Result<CallToolResult> {
      const boost::json::object* arguments = req.arguments.if_object();
      if (!arguments) return next(ctx, req);
      const auto estimate = estimateCredits(req.name, *arguments);
      // An estimate equal to the cap still runs; only a higher one needs the confirmation.
      if (estimate && estimate->credits > kSpendCap && !confirmed(*arguments)) {
        return response::Error(args::refusal(spendCapRefusalText(*estimate)));
      }
      return next(ctx, req);
    };
  };
}

}  // namespace

// The order of the push_back calls below is part of the behaviour, because several after-call
// hooks depend on what earlier ones did to the result. The refused-product notice is chosen once
// here, from whether account_balance is disabled.
Pipeline buildPipeline(const PipelineInputs& in) {
  auto s = std::make_shared<Shared>(Shared{in.hosted, in.logger, in.findTool,
                                           refusedProductNotice(in.disabled.contains("account_balance"))});
  Pipeline p;
  // Recovery has to sit inside error handling, or a crash would skip the error count; the spend
  // cap is innermost, next to the tool.
  p.middlewares = {handlerErrorMiddleware(s), recoverMiddleware(s), spendCapMiddleware()};

  mcp::Hooks& h = p.hooks;
  h.beforeAny.push_back([s](const core::Context&, const mcp::RequestInfo& r) {
    s->line(core::LogLevel::info, {.requestId = r.id.display(), .method = r.method},
            [&] { return "[ID: " + r.id.display() + "] Request received: " + std::string(r.method); });
  });
  h.onSuccess.push_back([s](const core::Context&, const mcp::RequestInfo& r) {
    s->line(core::LogLevel::info, {.requestId = r.id.display(), .method = r.method}, [&] {
      return "[ID: " + r.id.display() + "] Request " + std::string(r.method) + " completed successfully";
    });
  });
  h.onError.push_back([s](const core::Context&, const mcp::RequestInfo& r, const core::Error& err) {
    const core::LogFields fields{.requestId = r.id.display(), .method = r.method};
    s->line(core::LogLevel::warn, fields, [&] {
      return "[ID: " + r.id.display() + "] Request " + std::string(r.method) + " failed with error: " + err.text();
    });
    if (core::is(err, mcp::errUnparsableMessage())) {
      s->line(core::LogLevel::warn, fields, [&] {
        return "[ID: " + r.id.display() + "] Parse error for method " + std::string(r.method) +
               ": raw message was unparsable";
      });
    }
  });

  h.beforeCallTool.push_back([s](const core::Context& ctx, const RequestId& id, const CallToolRequest& req) {
    // This hook does nothing but log, so it leaves before building any strings.
    if (!s->log.enabled(core::LogLevel::info)) return;
    const std::string tag = "[ID: " + id.display() + "] ";
    const std::string family = callctx::ClientFamilyFromContext(ctx);
    const core::LogFields fields{.requestId = id.display(), .method = "tools/call", .tool = req.name,
                                 .clientFamily = family};
    // Logs how many arguments came, not their values, which keeps the caller's queries out of this
    // line.
    s->log.print(core::LogLevel::info,
                 tag + "Tool called " + core::quote(req.name) + " (" + std::to_string(req.argumentCount()) +
                     " arg(s))",
                 fields);
    // Records where the key comes from, without the key itself.
    if (!s->hosted) {
      s->log.print(core::LogLevel::info, tag + "Self-hosted mode: Using server token", fields);
    } else if (callctx::TokenFromContext(ctx).empty()) {
      s->log.print(core::LogLevel::info, tag + "Hosted mode: No token found in request context", fields);
    } else {
      s->log.print(core::LogLevel::info, tag + "Hosted mode: Using request-specific token from the request context",
                   fields);
    }
  });

  // After a call, in order: the size limit, log, metrics, telemetry, neutral wording,
  // refused-product notice, low-balance notice, untrusted text.
  // First, so that logs, metrics and telemetry see what is sent: a result
  // the client could not read would end the user's whole session. (The
  // hooks after this one add at most a notice of a few hundred bytes.)
  h.afterCallTool.push_back([s, limit = in.cfg.MaxResultBytes](const core::Context&, const RequestId& id,
                                                               const CallToolRequest& req, CallToolResult& r) {
    const std::size_t size = mcp::encodedSize(r);
    // A limit of zero or less switches the check off. That test must come first, since a negative
    // limit cast to size_t would become huge. A result of exactly the limit is still sent.
    if (limit <= 0 || size <= static_cast<std::size_t>(limit)) return;
    s->line(core::LogLevel::warn, {.requestId = id.display(), .method = "tools/call", .tool = req.name}, [&] {
      return "[ID: " + id.display() + "] Tool " + core::quote(req.name) + " result of " + std::to_string(size) +
             " bytes is over the limit of " + std::to_string(limit) + " bytes; answered with an error instead";
    });
    // From here on the call counts as failed: the hooks below log it as a warning and record this
    // cause.
    r = resultTooLarge(req.name, size, static_cast<std::size_t>(limit));
  });
  h.afterCallTool.push_back([s](const core::Context& ctx, const RequestId& id, const CallToolRequest& req,
                                CallToolResult& r) {
    // The level depends on the outcome, so failures are still logged when only warnings are on. A
    // failure's content is logged, a success's is not.
    const core::LogLevel level = r.isError ? core::LogLevel::warn : core::LogLevel::info;
    if (!s->log.enabled(level)) return;
    const std::string tag = "[ID: " + id.display() + "] ";
    const std::string family = callctx::ClientFamilyFromContext(ctx);
    const core::LogFields fields{.requestId = id.display(), .method = "tools/call", .tool = req.name,
                                 .clientFamily = family};
    if (r.isError) {
      s->log.print(level, tag + "Tool " + core::quote(req.name) + " failed: " + formatContent(r), fields);
    } else {
      s->log.print(level, tag + "Tool " + core::quote(req.name) + " executed successfully", fields);
    }
  });
  h.afterCallTool.push_back([](const core::Context&, const RequestId&, const CallToolRequest& req, CallToolResult& r) {
    if (r.isError) {
      toolmetrics::tools().RecordError(req.name, response::ResultCause(r));
    } else {
      toolmetrics::tools().Record(req.name, false);
    }
  });
  // The success half of the telemetry pair; the next hook writes the error half. This one logs at
  // info and that one at warn, so a logger set to warnings keeps only the errors.
  h.afterCallTool.push_back([s](const core::Context& ctx, const RequestId&, const CallToolRequest& req,
                                CallToolResult& r) {
    if (r.isError || !s->log.enabled(core::LogLevel::info)) return;
    const std::string family = callctx::ClientFamilyFromContext(ctx);
    s->log.print(core::LogLevel::info,
                 "telemetry event=tool_success tool=" + core::quote(req.name) +
                     " token_fp=" + tokenFingerprint(ctx, s->hosted),
                 {.tool = req.name, .clientFamily = family});
  });
  h.afterCallTool.push_back([s](const core::Context& ctx, const RequestId&, const CallToolRequest& req,
                                CallToolResult& r) {
    if (r.isError) s->toolErrorTelemetry(ctx, req.name, response::ResultCause(r));
  });
  // Runs before the two notice hooks, so it rewords what the result already holds and not the
  // notices they add.
  h.afterCallTool.push_back([](const core::Context& ctx, const RequestId&, const CallToolRequest&, CallToolResult& r) {
    if (clientfamily::NeutralCommerce(callctx::ClientFamilyFromContext(ctx))) response::NeutralizeCreditNotice(&r);
  });
  h.afterCallTool.push_back([s](const core::Context&, const RequestId&, const CallToolRequest& req,
                                CallToolResult& r) {
    // Needs the exact cause word that the server instructions explain to the model. A tool with no
    // product name gets no notice.
    if (!r.isError || response::ResultCause(r) != "upstream_refused") return;
    const auto product = lowbalance::ProductNameForTool(req.name);
    if (!product) return;
    // Works on a copy, because the template is shared by all calls and must keep its "%s".
    std::string notice = s->refusedNotice;
    notice.replace(notice.find("%s"), 2, *product);
    r.content.push_back(mcp::Content::makeText(std::move(notice)));
  });
  if (in.lowBalance.afterCall) h.afterCallTool.push_back(in.lowBalance.afterCall);
  // Comes last so that the cleaning also covers the notices added above. Error results are cleaned
  // too, but the untrusted mark goes only on successes of tools that are not exempt.
  h.afterCallTool.push_back([](const core::Context&, const RequestId&, const CallToolRequest& req, CallToolResult& r) {
    response::SanitizeUntrustedText(&r);
    if (!r.isError && !untrustedExempt(req.name)) response::MarkUntrusted(&r);
  });

  // After initialize (and replayed after discover).
  h.afterInitialize.push_back([s](const core::Context& ctx, const RequestId& id, const mcp::InitializeRequest& req,
                                  const mcp::InitializeResult&) {
    if (!s->log.enabled(core::LogLevel::info)) return;
    // In self-hosted mode the key stays empty, and redactKey() then returns the text unchanged.
    const std::string key = s->hosted ? callctx::TokenFromContext(ctx) : std::string();
    std::string name = cleanClientField(req.clientInfo.name, key);
    if (name.empty()) name = "(none)";
    const std::string version = cleanClientField(req.clientInfo.version, key);
    // Uses the raw name, so that cutting or redacting the logged one cannot change the family.
    const std::string family = clientfamily::FromClientName(req.clientInfo.name);
    s->log.print(core::LogLevel::info,
                 "telemetry event=initialize client_name=" + core::quote(name) + " client_version=" +
                     core::quote(version) + " token_fp=" + tokenFingerprint(ctx, s->hosted),
                 {.requestId = id.display(), .method = "initialize", .clientFamily = family});
  });
  h.afterInitialize.push_back([](const core::Context&, const RequestId&, const mcp::InitializeRequest& req,
                                 const mcp::InitializeResult&) {
    // This client is left out of the count only; the hook above still logs it.
    if (req.clientInfo.name == "server-card-generator") return;
    toolmetrics::initializes().Record(clientfamily::FromClientName(req.clientInfo.name));
  });
  if (in.lowBalance.prewarm) {
    // Copies the callback, since the inputs are a reference that need not outlive buildPipeline().
    h.afterInitialize.push_back([prewarm = in.lowBalance.prewarm](const core::Context& ctx, const RequestId& id,
                                                                  const mcp::InitializeRequest& req,
                                                                  const mcp::InitializeResult& res) {
      try {
        prewarm(ctx, id, req, res);
      } catch (...) {  // a failed pre-warm must not fail the handshake
      }
    });
  }

  // Clients that start with server/discover instead of initialize are
  // logged, counted and pre-warmed the same way.
  auto initHooks = h.afterInitialize;
  // Holds a copy of the initialize hooks as they stand at this point, so a hook added to
  // afterInitialize later would not be replayed. The handler builds an initialize request and
  // result from the discover fields, because the hooks expect those types.
  h.afterDiscover.push_back([initHooks](const core::Context& ctx, const RequestId& id, const mcp::DiscoverRequest& d,
                                        const mcp::DiscoverResult& dr) {
    // A discover request without a protocol version is ignored here: it is not logged, counted or
    // pre-warmed.
    if (d.protocolVersion.empty()) return;
    mcp::InitializeRequest req{d.protocolVersion, d.clientCapabilities, d.clientInfo};
    mcp::InitializeResult res;
    res.protocolVersion = d.protocolVersion;
    res.capabilities = dr.capabilities;
    res.instructions = dr.instructions;
    res.serverName = dr.serverName;
    res.serverVersion = dr.serverVersion;
    for (const auto& hook : initHooks) hook(ctx, id, req, res);
  });
  return p;
}

}  // namespace velloran::registry
