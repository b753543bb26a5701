#include "http/oauth2_facade.hpp"

#include "http/server.hpp"

namespace velloran::http {

Handler oauth2Handler(oauth2::RouteHandler route) {
  return [route = std::move(route)](Exchange& ex) {
    const auto method = ex.req.method_string();
    const auto target = ex.req.target();
    const oauth2::HttpRequest req{
        .method = std::string_view(method.data(), method.size()),
        .target = std::string_view(target.data(), target.size()),
        .header = [&ex](std::string_view name) { return ex.header(name); },
        .body = ex.req.body(),
        .bodyTooLarge = ex.bodyTooLarge,
        .remoteAddr = ex.remoteAddr,
    };
    oauth2::HttpResponse res = route(req);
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
  };
}

core::Result<OAuth2Facade> newOAuth2Facade(const ServerOptions& opts, const Getenv& env) {
  auto made = oauth2::NewServer(opts.OAuth2, oauth2::ServerDeps{.env = env, .shared = opts.Shared});
  if (!made) return made.error();
  std::shared_ptr<oauth2::Server> server = std::move(*made);
  OAuth2Facade facade;
  facade.decodeAccessToken = [server](std::string_view token) { return server->DecodeAccessToken(token); };
  facade.clientFamily = [server](std::string_view token) { return server->ClientFamily(token); };
  facade.registerRoutes = [server](Router& router) {
    // The sweepers run while the server lives; the routes keep it alive.
    for (auto& route : server->RegisterRoutes(core::Context::background())) {
      router.handle(route.path, [server, h = oauth2Handler(std::move(route.handler))](Exchange& ex) { h(ex); });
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
