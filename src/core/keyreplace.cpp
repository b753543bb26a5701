/*
 * Renames a member throughout a decoded JSON tree, in place. Both entry points lead into
 * walkObject and walkValue, which call each other until every nested object and array has been
 * visited.
 */
#include "core/keyreplace.hpp"

namespace velloran::core::keyreplace {

namespace {

void walkValue(boost::json::value& v, std::string_view oldName, std::string_view newName);

void walkObject(boost::json::object& m, std::string_view oldName, std::string_view newName) {
  // Object keys are unique, so there is at most one member to move.
  if (auto it = m.find(oldName); it != m.end()) {
    // The value is moved out first because erase destroys the member. Renaming a to b in
    // {"a":1,"b":2} leaves {"b":1}.
    boost::json::value moved = std::move(it->value());
    m.erase(it);
    m.insert_or_assign(newName, std::move(moved));
  }
  // Runs after the rename, since inserting can invalidate iterators; the moved value is walked
  // too.
  for (auto& member : m) walkValue(member.value(), oldName, newName);
}

void walkValue(boost::json::value& v, std::string_view oldName, std::string_view newName) {
  if (auto* o = v.if_object()) {
    walkObject(*o, oldName, newName);
  } else if (auto* a = v.if_array()) {
    for (auto& element : *a) walkValue(element, oldName, newName);
  }
}

}  // namespace

void InPlace(boost::json::object* m, std::string_view oldName, std::string_view newName) {
  if (m == nullptr) return;
  walkObject(*m, oldName, newName);
}

void InPlace(boost::json::value& v, std::string_view oldName, std::string_view newName) {
  walkValue(v, oldName, newName);
}

}  // namespace velloran::core::keyreplace
