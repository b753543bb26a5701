/*
 * Strips the given names from a JSON tree in place, at every depth, through objects and arrays
 * alike.
 */
#include "utils/keyremove.hpp"

namespace velloran::utils::keyremove {

namespace {

template <class Names>
void walkValue(boost::json::value& v, const Names& names);

template <class Names>
void walkObject(boost::json::object& m, const Names& names) {
  // Removal comes before the descent, so a removed member's subtree is never walked.
  for (std::string_view name : names) {
    // Keys are unique, so one find per name suffices; erase moves the last member into the gap, so
    // dropping a from {a,b,c} leaves {c,b}.
    if (auto it = m.find(name); it != m.end()) m.erase(it);
  }
  for (auto& member : m) walkValue(member.value(), names);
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

}  // namespace velloran::utils::keyremove
