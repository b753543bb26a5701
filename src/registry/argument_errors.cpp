#include "registry/argument_errors.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <vector>

#include "core/json_writer.hpp"
#include "core/no_destructor.hpp"
#include "core/strings.hpp"

namespace velloran::registry {

namespace {

constexpr std::string_view kExampleDomain = "example.com";

// Tools whose schemas require nothing get these names in their example too.
std::vector<std::string_view> extraNames(std::string_view tool) {
  if (tool == "dns_history") return {"domain_name"};
  if (tool == "ip_netblocks") return {"ip_address"};
  return {};
}

const boost::json::object& emptyObject() {
  static const core::NoDestructor<boost::json::object> kEmpty;
  return *kEmpty;
}

const boost::json::object& asObject(const boost::json::value* v) {
  return v && v->is_object() ? v->get_object() : emptyObject();
}

std::string_view typeOf(const boost::json::object& schema) {
  const auto* t = schema.if_contains("type");
  return t && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
}

boost::json::object exampleObject(const boost::json::object& schema,
                                  const std::vector<std::string_view>& extra);

boost::json::value exampleValue(std::string_view name, const boost::json::object& schema) {
  if (const auto* e = schema.if_contains("enum"); e && e->is_array() && !e->get_array().empty()) {
    return e->get_array().front();
  }
  const std::string_view type = typeOf(schema);
  if (type == "number" || type == "integer") return 1;
  if (type == "object") return exampleObject(schema, {});
  if (type == "boolean") return false;
  if (type == "array") {
    boost::json::array list;
    list.push_back(exampleValue(name, asObject(schema.if_contains("items"))));
    return list;
  }
  return boost::json::string(exampleString(name));
}

boost::json::object exampleObject(const boost::json::object& schema,
                                  const std::vector<std::string_view>& extra) {
  std::vector<std::string> names;
  if (const auto* req = schema.if_contains("required"); req && req->is_array()) {
    for (const auto& n : req->get_array()) {
      if (n.is_string()) names.emplace_back(n.get_string());
    }
  }
  names.insert(names.end(), extra.begin(), extra.end());
  const boost::json::object& props = asObject(schema.if_contains("properties"));
  boost::json::object out;
  for (const std::string& n : names) {
    const auto* prop = props.if_contains(n);
    if (!prop) continue;  // optional parameters never appear
    out[n] = exampleValue(n, asObject(prop));
  }
  return out;
}

}  // namespace

std::string exampleString(std::string_view name) {
  const std::vector<std::string> words = core::split(name, '_');
  auto any = [&words](std::initializer_list<std::string_view> set) {
    for (const auto& w : words) {
      for (std::string_view s : set) {
        if (w == s) return true;
      }
    }
    return false;
  };
  if (any({"email", "emails"})) return "user@" + std::string(kExampleDomain);
  if (any({"url", "urls"})) return "https://" + std::string(kExampleDomain);
  if (any({"ip", "ips", "ipv4"})) return "8.8.8.8";
  if (words.front() == "mx") return "mail." + std::string(kExampleDomain);
  if (words.front() == "ns") return "ns1." + std::string(kExampleDomain);
  if (any({"domain", "domains", "hostname", "host"})) return std::string(kExampleDomain);
  return "example";
}

std::optional<std::string> exampleCall(std::string_view name, const boost::json::value& schema) {
  if (!schema.is_object()) return std::nullopt;
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key("name").string(name).key("arguments");
  w.value(exampleObject(schema.get_object(), extraNames(name)));
  w.endObject();
  return out;
}

}  // namespace velloran::registry
