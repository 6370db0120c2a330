// Stand-in for systems without a secret store implementation yet: every
// attempt fails plainly, so nothing is ever written unprotected.

#include "platform/secret.h"

namespace ovry::platform {

Result<std::string> protectSecret(std::string_view) {
  return makeError("protect secret: no secret store on this system");
}

Result<std::string> unprotectSecret(std::string_view) {
  return makeError("unprotect secret: no secret store on this system");
}

}  // namespace ovry::platform
