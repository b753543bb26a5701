/*
 * Builds the shared error object on first use; later calls return the same one.
 */
#include "oauth2/errors.hpp"

#include "core/no_destructor.hpp"

namespace velloran::oauth2 {

const core::Error& errEnvelopeRejected() {
  static const core::NoDestructor<core::Error> err(core::Error::New("oauth2 envelope rejected"));
  return *err;
}

}  // namespace velloran::oauth2
