// File: args/errors.hpp
//
// The invalid-input sentinel and the JSON decoding errors it replaces. The
// argument binder reports a member of the wrong type as JSONTypeError and
// arguments that are not JSON at all as JSONSyntaxError; ParseJSONUnmarshalError
// turns either, anywhere in a chain, into the one message a model can act on.
#pragma once

#include <string>

#include "core/error.hpp"

namespace velloran::args {

// errInvalidInput(): "invalid input provided to the tool: check the parameter
// types and structure, then try again your query with the correct parameters".
// BadArguments.
const core::Error& errInvalidInput();

// refusal(): a call refused for its arguments, with `text` as the message
// (BadArguments): what a tool's own checks of its arguments return.
inline core::Error refusal(std::string text) { return core::Error::New(std::move(text), core::Category::BadArguments); }

// JSONTypeError: a JSON value that cannot be stored in the member it names.
// BadArguments: the binder reads a call's arguments.
struct JSONTypeError {
  std::string Value;  // the kind of JSON value given: "string", "number 1.5", ...
  std::string Field;  // the member's name; empty for the whole document
  std::string Type;   // what the member holds: "string", "int", "bool", ...
  std::string text() const;
  core::Category category() const { return core::Category::BadArguments; }
};

// JSONSyntaxError: text that is not valid JSON. BadArguments.
struct JSONSyntaxError {
  std::string Message;
  std::string text() const { return Message; }
  core::Category category() const { return core::Category::BadArguments; }
};

// ParseJSONUnmarshalError(): none for none; a JSON type or syntax error
// anywhere in the chain becomes errInvalidInput(); anything else is returned
// unchanged.
core::Error ParseJSONUnmarshalError(const core::Error& err);

}  // namespace velloran::args
