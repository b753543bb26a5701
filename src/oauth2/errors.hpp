// File: oauth2/errors.hpp
//
// The errors of the OAuth2 facade that other parts of the server recognise.
#pragma once

#include "core/error.hpp"

namespace velloran::oauth2 {

// errEnvelopeRejected(): "oauth2 envelope rejected". A token decoder's error
// wraps it when the text is a sealed token that may not be used (does not
// open, expired, unreadable payload, wrong kind, no key inside); any other
// decoder error means the text is not a sealed token at all.
const core::Error& errEnvelopeRejected();

}  // namespace velloran::oauth2
