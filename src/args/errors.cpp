/*
 * Supplies the one shared error for undecodable tool arguments, words a type mismatch, and swaps
 * JSON errors for that shared one.
 */
#include "args/errors.hpp"

#include "core/no_destructor.hpp"

namespace velloran::args {

const core::Error& errInvalidInput() {
  static const core::NoDestructor<core::Error> e(core::Error::New(
      "invalid input provided to the tool: check the parameter types and structure, then try "
      "again your query with the correct parameters",
      core::Category::BadArguments));
  return *e;
}

std::string JSONTypeError::text() const {
  // Value "array" and Type "object" with no Field give "json: cannot unmarshal array into value of
  // type object".
  std::string t = "json: cannot unmarshal " + Value + " into ";
  if (Field.empty()) return t + "value of type " + Type;
  return t + "field " + Field + " of type " + Type;
}

core::Error ParseJSONUnmarshalError(const core::Error& err) {
  if (!err) return {};
  if (core::as<JSONTypeError>(err) || core::as<JSONSyntaxError>(err)) return errInvalidInput();
  return err;
}

}  // namespace velloran::args
