// File: core/keyreplace.hpp
//
// keyreplace::InPlace: renames an object member at every depth of a decoded
// JSON document: in the object itself, in every nested object and in every
// object inside arrays, recursively.
//
//   keyreplace::InPlace(&answer, "firstSeen", "firstSeenUnixTimestamp");
//
// The name match is exact (case-sensitive). A member already holding the new
// name is overwritten by the moved value. Values that are not objects or
// arrays are left alone; nothing can fail.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>

namespace velloran::core::keyreplace {

// InPlace(): renames `oldName` to `newName` in `m` and below; a null `m` is a
// no-op.
void InPlace(boost::json::object* m, std::string_view oldName, std::string_view newName);

// InPlace(): the same over any decoded value (objects and arrays are walked).
void InPlace(boost::json::value& v, std::string_view oldName, std::string_view newName);

}  // namespace velloran::core::keyreplace
