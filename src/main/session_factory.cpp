/*
 * Chooses the factory at build time: the Hysteria 2 one when its header is present, or else one
 * whose every attempt fails.
 */
#include "main/session_factory.h"

#if __has_include("proxy/hy2_session.h")
#include "proxy/hy2_session.h"
#define OVRY_HAVE_HY2_SESSION 1
#endif

namespace ovry::cli {

proxy::SessionFactory sessionFactory() {
#ifdef OVRY_HAVE_HY2_SESSION
  return proxy::hy2SessionFactory();
#else
  return [](proxy::SessionParams) -> boost::asio::awaitable<proxy::SessionResult> {
    co_return makeError("this build has no Hysteria 2 transport yet");
  };
#endif
}

}  // namespace ovry::cli
