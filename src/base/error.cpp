/*
 * Walks and builds error chains: errorIs compares identity link by link, while the code helpers
 * wrap or find a Boost error code.
 */
#include "base/error.h"

namespace ovry {

bool errorIs(const Error& e, const Error& target) {
  for (const Error* cur = &e; cur && *cur; cur = cur->cause()) {
    if (cur->sameAs(target)) return true;
  }
  return false;
}

std::string CodeError::text() const { return ec_.message(); }

Error makeError(std::string text) { return Error::make<TextError>(std::move(text)); }

Error fromErrorCode(boost::system::error_code ec) {
  // A zero code maps to the empty, no-error value.
  if (!ec) return Error();
  return Error::make<CodeError>(ec);
}

boost::system::error_code findErrorCode(const Error& e) {
  if (auto* c = findKind<CodeError>(e)) return c->code();
  return {};
}

}  // namespace ovry
