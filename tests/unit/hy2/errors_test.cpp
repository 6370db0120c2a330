/*
 * Checks the message text of each hy2 error constructor, and that findKind, findErrorCode and
 * errorIs see through every wrapping layer, including the text-only layer errorf adds. Each kind
 * carries readable fields, and a kind without a cause ends the chain.
 */
#include "hy2/errors.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace ovry::hy2 {
namespace {

// Each message is a fixed prefix followed by the field and reason, the cause's message or the
// status; an empty dial message keeps the trailing space, and a closed error without cause has no
// colon.
TEST(Hy2Errors, Texts) {
  Error inner = makeError("timeout: no recent network activity");
  struct Case {
    Error err;
    const char* text;
  } cases[] = {
      {configError("QUICConfig.MaxIdleTimeout", "must be between 4s and 120s"),
       "invalid config: QUICConfig.MaxIdleTimeout: must be between 4s and 120s"},
      {connectError(inner), "connect error: timeout: no recent network activity"},
      {authError(200), "authentication error, HTTP status code: 200"},
      {dialError("connection refused"), "dial error: connection refused"},
      {dialError(""), "dial error: "},
      {closedError(inner), "connection closed: timeout: no recent network activity"},
      {closedError(), "connection closed"},
      {protocolError("invalid padding length"), "protocol error: invalid padding length"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

TEST(Hy2Errors, KindsAreFoundAlongTheChainAndWrappersUnwrap) {
  Error reset = fromErrorCode(boost::asio::error::connection_reset);
  // The chain from outside in is: errorf text, closed, connect, then the Asio connection_reset
  // code.
  Error closed = closedError(connectError(reset));
  Error outer = errorf("tunnel {}: {}", "example.com:443", closed);

  EXPECT_EQ(outer.message(), "tunnel example.com:443: connection closed: connect error: " + reset.message());
  auto* c = findKind<ClosedError>(outer);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(findKind<ConnectError>(outer), nullptr);
  // The Asio code at the bottom of the chain can be recovered through all three wrappers.
  EXPECT_EQ(findErrorCode(outer), boost::asio::error::connection_reset);
  EXPECT_TRUE(errorIs(outer, reset));

  // Leaf kinds end the chain; their fields are readable.
  Error auth = errorf("hysteria handshake: {}", authError(404));
  ASSERT_NE(findKind<AuthError>(auth), nullptr);
  EXPECT_EQ(findKind<AuthError>(auth)->StatusCode, 404);
  // An authentication error has no cause, so the search stops there and finds no ClosedError.
  EXPECT_EQ(findKind<ClosedError>(auth), nullptr);
  EXPECT_EQ(findKind<ConfigError>(configError("ServerAddr", "must be set"))->Field, "ServerAddr");
  EXPECT_EQ(findKind<DialError>(dialError("no route"))->Message, "no route");
  EXPECT_EQ(findKind<ProtocolError>(closedError(protocolError("x")))->Message, "x");

  // A closed error without cause unwraps to nothing.
  EXPECT_EQ(closedError().cause(), nullptr);
}

}  // namespace
}  // namespace ovry::hy2
