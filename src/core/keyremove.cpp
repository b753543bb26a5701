#include "core/keyremove.hpp"

namespace velloran::core::keyremove {

namespace {

template <class Names>
void walkValue(boost::json::value& v, const Names& names);

template <class Names>
bool isNamed(std::string_view key, const Names& names) {
  for (std::string_view name : names) {
    if (key == name) return true;
  }
  return false;
}

// One pass over the members: a named one is erased (the last member takes
// its place, so the position is looked at again), any other is walked.
// Cheaper than a lookup per name in every object of a large answer.
template <class Names>
void walkObject(boost::json::object& m, const Names& names) {
  for (auto it = m.begin(); it != m.end();) {
    if (isNamed(it->key(), names)) {
      it = m.erase(it);
    } else {
      walkValue(it->value(), names);
      ++it;
    }
  }
}

template <class Names>
void walkValue(boost::json::value& v, const Names& names) {
  if (auto* o = v.if_object()) {
    walkObject(*o, names);
  } else if (auto* a = v.if_array()) {
    for (auto& element : *a) walkValue(element, names);
  }
}

}  // namespace

void InPlace(boost::json::object* m, std::string_view name) {
  if (m == nullptr) return;
  walkObject(*m, std::initializer_list<std::string_view>{name});
}

void InPlace(boost::json::object* m, std::initializer_list<std::string_view> names) {
  if (m == nullptr) return;
  walkObject(*m, names);
}

void InPlace(boost::json::value& v, std::string_view name) {
  walkValue(v, std::initializer_list<std::string_view>{name});
}

}  // namespace velloran::core::keyremove
