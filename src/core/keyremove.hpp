// File: core/keyremove.hpp
//
// keyremove::InPlace: deletes an object member at every depth of a decoded
// JSON document: in the object itself, in every nested object and in every
// object inside arrays, recursively.
//
//   keyremove::InPlace(&answer, "rawText");
//   keyremove::InPlace(&answer, {"rawText", "cleanText"});  // one walk, many names
//
// The name match is exact (case-sensitive); nothing can fail.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <initializer_list>
#include <string_view>

namespace velloran::core::keyremove {

// InPlace(): removes `name` from `m` and below; a null `m` is a no-op.
void InPlace(boost::json::object* m, std::string_view name);

// InPlace(): removes each of `names` in a single walk.
void InPlace(boost::json::object* m, std::initializer_list<std::string_view> names);

// InPlace(): the same over any decoded value (objects and arrays are walked).
void InPlace(boost::json::value& v, std::string_view name);

}  // namespace velloran::core::keyremove
