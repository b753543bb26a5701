/*
 * Builds the facade's small HTTP answers and reads a request's parameters. methodNotAllowed builds
 * on plainText and readForm on readFormBody, so the size limit and the media-type rule are applied
 * in one place, before any query is parsed.
 */
#include "oauth2/http_util.hpp"

#include "core/json_writer.hpp"
#include "core/strings.hpp"

namespace velloran::oauth2 {

core::HandlerResponse writeJSON(int status, const boost::json::object& body) {
  core::HandlerResponse res;
  res.status = status;
  res.set("Content-Type", "application/json");
  res.body = core::toJson(body) + "\n";
  return res;
}

core::HandlerResponse plainText(int status, std::string body) {
  core::HandlerResponse res;
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = std::move(body);
  return res;
}

core::HandlerResponse methodNotAllowed(const std::vector<std::string_view>& methods) {
  core::HandlerResponse res = plainText(405, "method not allowed\n");
  std::string allow;
  for (auto m : methods) allow += (allow.empty() ? "" : ", ") + std::string(m);
  res.set("Allow", allow);
  return res;
}

std::string retryAfterSeconds(core::Duration wait) {
  // The cast truncates: 2900 ms gives 2, while 400 ms gives 0 and is raised to 1, so a client is
  // not told to retry at once.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return std::to_string(std::max<long long>(secs, 1));
}

core::Result<Values> readFormBody(const core::HandlerRequest& req) {
  if (req.bodyTooLarge || req.body.size() > kMaxFormBytes) return core::Error::New("http: request body too large");
  // Only a form body is read as a form (its media type, parameters aside).
  const std::string_view ct = req.header("Content-Type");
  const std::string media = core::toLowerAscii(core::trimSpace(ct.substr(0, ct.find(';'))));
  // Another media type gives an empty set, not an error, so in readForm the query can still supply
  // pairs.
  if (media != "application/x-www-form-urlencoded") return Values{};
  return parseForm(req.body);
}

core::Result<Values> readForm(const core::HandlerRequest& req) {
  auto body = readFormBody(req);
  if (!body) return body.error();
  Values out = std::move(*body);
  auto query = parseForm(req.rawQuery());
  if (!query) return query.error();
  // The query's pairs go after the body's, so a lookup that takes the first match prefers the
  // body.
  out.insert(out.end(), query->begin(), query->end());
  return out;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return std::make_pair(std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2)));
  }
  const std::size_t colon = text.rfind(':');
  // A second colon without brackets is ambiguous and refused: "::1" gives nothing, while
  // "[::1]:80" gives "::1" and "80".
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)));
}

}  // namespace velloran::oauth2
