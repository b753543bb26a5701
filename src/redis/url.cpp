#include <fmt/format.h>

#include <charconv>

#include "core/text_format.hpp"
#include "core/url.hpp"
#include "redis/client.hpp"

namespace velloran::redis {

namespace {

constexpr int kMaxDatabase = 15;

core::Error invalid(std::string_view why) { return core::Error::New("invalid redis URL: " + std::string(why)); }

}  // namespace

std::string Endpoint::display() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}/{}", tls ? "rediss" : "redis", ipv6 ? "[" : "", host, ipv6 ? "]" : "", port,
                     database);
}

core::Result<Endpoint> parseURL(std::string_view text) {
  auto u = core::parseURL(text);
  if (!u) {
    // The checked parser names the faulty piece of the authority, which may
    // be a piece of the password (an unescaped '/' ends the authority early):
    // a URL with user information gets no details.
    if (text.find('@') != std::string_view::npos) {
      return invalid("malformed user information, host or port (details withheld: the URL carries credentials)");
    }
    return core::Wrap("invalid redis URL", u.error());
  }
  Endpoint e;
  if (u->scheme == "rediss") {
    e.tls = true;
  } else if (u->scheme != "redis") {
    return invalid("the scheme must be redis:// or rediss://, not " + core::quote(u->scheme + ":"));
  }
  if (!u->hasAuthority || u->host.empty()) return invalid("missing host");
  e.host = u->host;
  if (u->port) {
    if (*u->port == 0) return invalid("port 0");
    e.port = *u->port;
  }

  if (!u->userinfo.empty()) {
    const std::size_t colon = u->userinfo.find(':');
    if (colon == std::string::npos) {
      return invalid("user information without ':' (write redis://:password@host for a password alone, "
                     "redis://user:password@host for an ACL user)");
    }
    e.username = core::percentDecode(std::string_view(u->userinfo).substr(0, colon));
    e.password = core::percentDecode(std::string_view(u->userinfo).substr(colon + 1));
    if (e.password.empty() && !e.username.empty()) return invalid("a user name without a password");
  }

  // The path is the database: "", "/" or "/N". Its text is never echoed,
  // since a password with an unescaped '/' would spill into it.
  std::string_view db = u->path;
  if (!db.empty()) db.remove_prefix(1);  // parseURL: a path after an authority starts with '/'
  if (!db.empty()) {
    int n = -1;
    const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), n);
    if (ec != std::errc() || end != db.data() + db.size() || n < 0 || n > kMaxDatabase || db.size() > 2) {
      return invalid("the path must be the database number, 0 to 15 (redis://host:port/db)");
    }
    e.database = n;
  }
  if (u->hasQuery || u->hasFragment) return invalid("nothing may follow the database (no query or fragment)");
  return e;
}

}  // namespace velloran::redis
