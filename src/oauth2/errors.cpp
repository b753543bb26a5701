#include "oauth2/errors.hpp"

namespace velloran::oauth2 {

const core::Error& errEnvelopeRejected() {
  static const core::Error* const err = new core::Error(core::Error::New("oauth2 envelope rejected"));
  return *err;
}

}  // namespace velloran::oauth2
