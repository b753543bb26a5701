#include "http/oauth2_facade.hpp"

#include <atomic>

#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "http/client_metadata_fetch.hpp"
#include "http/server.hpp"

namespace velloran::http {

namespace {

// The authorization requests of clients named by a metadata document may
// fetch it, which blocks: they are answered on a few threads of their own,
// never on an I/O thread, and past kMaxDocumentRequests waiting or running
// a request is refused at once.
constexpr std::size_t kDocumentThreads = 4;
constexpr std::size_t kMaxDocumentRequests = 64;

// OwnedRequest: a request copied out of its exchange, for an answer given
// on another thread after the exchange may be gone.
struct OwnedRequest {
  Request req;
  std::string method, target, remoteAddr;
  bool bodyTooLarge = false;
  core::Context ctx = core::Context::background();

  core::HandlerRequest view() const {
    return core::HandlerRequest{
        .method = method,
        .target = target,
        .header = [this](std::string_view name) {
          const auto v = req[boost::beast::string_view(name.data(), name.size())];
          return std::string_view(v.data(), v.size());
        },
        .body = req.body(),
        .bodyTooLarge = bodyTooLarge,
        .remoteAddr = remoteAddr,
        .ctx = ctx,
    };
  }
};

void writeResponse(Exchange& ex, core::HandlerResponse res) {
  ex.res.result(static_cast<unsigned>(res.status));
  for (auto& [name, value] : res.headers) {
    const boost::beast::string_view n(name.data(), name.size());
    if (boost::beast::iequals(n, "Set-Cookie")) {
      ex.res.insert(n, value);
    } else {
      ex.res.set(n, value);
    }
  }
  ex.res.body() = std::move(res.body);
}

// requestOf(): the exchange's request as the facade's routes read it; it
// refers to `ex`, and is valid as long as that is.
core::HandlerRequest requestOf(Exchange& ex) {
  const auto method = ex.req.method_string();
  const auto target = ex.req.target();
  return core::HandlerRequest{
      .method = std::string_view(method.data(), method.size()),
      .target = std::string_view(target.data(), target.size()),
      .header = [&ex](std::string_view name) { return ex.header(name); },
      .body = ex.req.body(),
      .bodyTooLarge = ex.bodyTooLarge,
      .remoteAddr = ex.remoteAddr,
  };
}

// DocumentLane: the pool of those threads and the count of its requests.
// The tasks hold the count only, never the lane: the lane (and its pool,
// whose destructor joins its threads) ends with the routes that own it, on
// the thread that drops them, never on one of its own threads.
struct DocumentLane {
  core::WorkerPool pool{{.maxThreads = kDocumentThreads}};
  std::shared_ptr<std::atomic<std::size_t>> pending = std::make_shared<std::atomic<std::size_t>>(0);
};

// documentAware(): `route` as a handler that answers requests naming a
// metadata document on the lane, and every other request at once.
Handler documentAware(oauth2::RouteHandler route, std::shared_ptr<DocumentLane> lane) {
  return [route, lane, inline_ = oauth2Handler(route)](Exchange& ex) {
    const core::HandlerRequest probe = requestOf(ex);
    if (!ex.defer || !oauth2::requestNamesClientMetadata(probe)) return inline_(ex);
    if (lane->pending->fetch_add(1) >= kMaxDocumentRequests) {
      lane->pending->fetch_sub(1);
      ex.res.set(field::retry_after, "1");
      return setPlain(ex.res, status::service_unavailable, "service unavailable\n");
    }
    auto owned = std::make_shared<OwnedRequest>(OwnedRequest{
        .req = ex.req,
        .method = std::string(probe.method),
        .target = std::string(probe.target),
        .remoteAddr = ex.remoteAddr,
        .bodyTooLarge = ex.bodyTooLarge,
        .ctx = ex.ctx,
    });
    std::shared_ptr<mcp::HttpResponder> responder = ex.defer();
    ex.deferred = true;
    const bool queued = lane->pool.submit([route, pending = lane->pending, owned, responder] {
      core::HandlerResponse out;
      try {
        out = route(owned->view());
      } catch (...) {
        out = core::HandlerResponse{.status = 500, .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                    .body = "internal server error\n"};
      }
      pending->fetch_sub(1);
      responder->send(std::move(out));
    });
    if (!queued) {
      lane->pending->fetch_sub(1);
      responder->send(core::HandlerResponse{.status = 503, .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                            .body = "service unavailable\n"});
    }
  };
}

}  // namespace

Handler oauth2Handler(oauth2::RouteHandler route) {
  return [route = std::move(route)](Exchange& ex) {
    writeResponse(ex, route(requestOf(ex)));
  };
}

core::Result<OAuth2Facade> newOAuth2Facade(const ServerOptions& opts) {
  ClientMetadataFetchOptions fetch{.testCAFile = opts.ClientMetadataTestCA};
  if (!fetch.testCAFile.empty()) {
    core::logLine(core::LogLevel::warn,
                  "VELLORANAPI_OAUTH2_CIMD_TEST_CA is set: client metadata documents are fetched trusting only that CA "
                  "and may come from loopback addresses. A test aid: never set it in production.");
  }
  auto made = oauth2::NewServer(opts.OAuth2, oauth2::ServerDeps{
                                                 .settings = opts.OAuth2Settings,
                                                 .shared = opts.Shared,
                                                 .clientMetadata = newClientMetadataFetcher(std::move(fetch)),
                                             });
  if (!made) return made.error();
  std::shared_ptr<oauth2::Server> server = std::move(*made);
  OAuth2Facade facade;
  facade.decodeAccessToken = [server](std::string_view token) { return server->DecodeAccessToken(token); };
  facade.clientFamily = [server](std::string_view token) { return server->ClientFamily(token); };
  facade.registerRoutes = [server](Router& router) {
    // The sweepers run while the server lives; the routes keep it alive.
    auto lane = std::make_shared<DocumentLane>();
    for (auto& route : server->RegisterRoutes(core::Context::background())) {
      Handler h = route.path == "/oauth/authorize" ? documentAware(std::move(route.handler), lane)
                                                   : oauth2Handler(std::move(route.handler));
      router.handle(route.path, [server, h = std::move(h)](Exchange& ex) { h(ex); });
    }
  };
  facade.errorSeries = [server] {
    std::vector<OAuth2Series> out;
    for (auto& s : server->errorSeries()) out.push_back({std::move(s.Route), std::move(s.Error), std::move(s.Reason), s.Count});
    return out;
  };
  return facade;
}

}  // namespace velloran::http
