// The client configuration's checks and defaults, and the controller the
// server's answer selects.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "hy2/config.h"
#include "hy2/errors.h"

namespace ovry::hy2 {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The smallest config that passes the checks: only the server address is set, and every other
// field is left for verifyAndFill to fill in.
Config validConfig() {
  Config c;
  c.ServerAddr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 443);
  return c;
}

TEST(Hy2Config, EmptyRecordTakesEveryDefault) {
  Config c = validConfig();
  // Success sets filled, installs a connection factory and fills the defaults: 8388608 (8 × 2^20)
  // stream windows, 20971520 (20 × 2^20) connection windows, 30 s idle, 10 s keep-alive and no
  // bandwidth limits.
  ASSERT_TRUE(verifyAndFill(c).ok());
  EXPECT_TRUE(c.filled);
  ASSERT_TRUE(c.ConnFactory);
  EXPECT_EQ(c.QUICConfig.InitialStreamReceiveWindow, 8388608u);
  EXPECT_EQ(c.QUICConfig.MaxStreamReceiveWindow, 8388608u);
  EXPECT_EQ(c.QUICConfig.InitialConnectionReceiveWindow, 20971520u);
  EXPECT_EQ(c.QUICConfig.MaxConnectionReceiveWindow, 20971520u);
  EXPECT_EQ(c.QUICConfig.MaxIdleTimeout, 30s);
  EXPECT_EQ(c.QUICConfig.KeepAlivePeriod, 10s);
  EXPECT_EQ(c.BandwidthConfig.MaxTx, 0u);
  EXPECT_EQ(c.BandwidthConfig.MaxRx, 0u);
}

TEST(Hy2Config, MissingServerAddress) {
  Config c;
  auto r = verifyAndFill(c);
  ASSERT_FALSE(r.ok());
  auto* ce = findKind<ConfigError>(r.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Field, "ServerAddr");
  EXPECT_EQ(ce->Reason, "must be set");
  // A failed check leaves filled false, so a later call checks again.
  EXPECT_FALSE(c.filled);
}

// set changes a valid config; field and reason give the expected ConfigError.
struct RangeCase {
  const char* name;
  std::function<void(Config&)> set;
  const char* field;   // nullptr: accepted
  const char* reason;
};

// Windows must be at least 16384, idle must be in [4s, 120s] and keep-alive in [2s, 60s], both
// ends included; 3999 ms shows that idle is compared below whole seconds.
TEST(Hy2Config, RangeChecksAndTheirBounds) {
  const char* win = "must be at least 16384";
  const char* idle = "must be between 4s and 120s";
  const char* keep = "must be between 2s and 60s";
  const RangeCase cases[] = {
      {"stream window 16383", [](Config& c) { c.QUICConfig.InitialStreamReceiveWindow = 16383; },
       "QUICConfig.InitialStreamReceiveWindow", win},
      {"stream window 16384", [](Config& c) { c.QUICConfig.InitialStreamReceiveWindow = 16384; }, nullptr, nullptr},
      {"max stream window 1", [](Config& c) { c.QUICConfig.MaxStreamReceiveWindow = 1; },
       "QUICConfig.MaxStreamReceiveWindow", win},
      {"conn window 16383", [](Config& c) { c.QUICConfig.InitialConnectionReceiveWindow = 16383; },
       "QUICConfig.InitialConnectionReceiveWindow", win},
      {"max conn window 16383", [](Config& c) { c.QUICConfig.MaxConnectionReceiveWindow = 16383; },
       "QUICConfig.MaxConnectionReceiveWindow", win},
      // Initial and maximum are not compared with each other.
      {"initial above max",
       [](Config& c) {
         // 1 << 24 = 16777216 as the initial window passes even though the maximum is only 16384.
         c.QUICConfig.InitialStreamReceiveWindow = 1 << 24;
         c.QUICConfig.MaxStreamReceiveWindow = 16384;
       },
       nullptr, nullptr},
      {"idle 3s", [](Config& c) { c.QUICConfig.MaxIdleTimeout = 3s; }, "QUICConfig.MaxIdleTimeout", idle},
      {"idle 3.999s", [](Config& c) { c.QUICConfig.MaxIdleTimeout = 3999ms; }, "QUICConfig.MaxIdleTimeout", idle},
      {"idle 4s", [](Config& c) { c.QUICConfig.MaxIdleTimeout = 4s; }, nullptr, nullptr},
      {"idle 120s", [](Config& c) { c.QUICConfig.MaxIdleTimeout = 120s; }, nullptr, nullptr},
      {"idle 121s", [](Config& c) { c.QUICConfig.MaxIdleTimeout = 121s; }, "QUICConfig.MaxIdleTimeout", idle},
      {"keep-alive 1s", [](Config& c) { c.QUICConfig.KeepAlivePeriod = 1s; }, "QUICConfig.KeepAlivePeriod", keep},
      {"keep-alive 2s", [](Config& c) { c.QUICConfig.KeepAlivePeriod = 2s; }, nullptr, nullptr},
      {"keep-alive 60s", [](Config& c) { c.QUICConfig.KeepAlivePeriod = 60s; }, nullptr, nullptr},
      {"keep-alive 61s", [](Config& c) { c.QUICConfig.KeepAlivePeriod = 61s; }, "QUICConfig.KeepAlivePeriod", keep},
      // The first failure in the checking order wins.
      {"window before idle",
       [](Config& c) {
         // The idle value of 1 s would fail too, but the connection-window check comes first, so
         // its error is the one reported.
         c.QUICConfig.MaxIdleTimeout = 1s;
         c.QUICConfig.MaxConnectionReceiveWindow = 5;
       },
       "QUICConfig.MaxConnectionReceiveWindow", win},
      {"server address before windows",
       [](Config& c) {
         c.ServerAddr.reset();
         c.QUICConfig.InitialStreamReceiveWindow = 5;
       },
       "ServerAddr", "must be set"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = validConfig();
    tc.set(c);
    auto r = verifyAndFill(c);
    if (!tc.field) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    auto* ce = findKind<ConfigError>(r.error());
    ASSERT_NE(ce, nullptr) << r.error().message();
    EXPECT_EQ(ce->Field, tc.field);
    EXPECT_EQ(ce->Reason, tc.reason);
    // The message is "invalid config: ", then the field, ": " and the reason.
    EXPECT_EQ(r.error().message(), std::string("invalid config: ") + tc.field + ": " + tc.reason);
    EXPECT_FALSE(c.filled);
  }
}

TEST(Hy2Config, FilledRecordIsNotCheckedAgain) {
  Config c = validConfig();
  ASSERT_TRUE(verifyAndFill(c).ok());
  c.QUICConfig.MaxIdleTimeout = 1s;  // would fail a second check
  c.ServerAddr.reset();
  // Once filled is set, verifyAndFill returns success at once and leaves the bad values in place.
  EXPECT_TRUE(verifyAndFill(c).ok());
  EXPECT_EQ(c.QUICConfig.MaxIdleTimeout, 1s);
}

TEST(Hy2Config, DefaultFactoryOpensAnEphemeralSocketOfTheServersFamily) {
  asio::io_context io;
  DefaultConnFactory f;
  auto s4 = f.New(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 443));
  ASSERT_TRUE(s4) << s4.error().message();
  EXPECT_TRUE(s4->local_endpoint().address().is_v4());
  // A nonzero local port shows that the socket was bound to a port the system picked.
  EXPECT_NE(s4->local_endpoint().port(), 0);
  auto s6 = f.New(io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("::1"), 443));
  if (s6) {  // hosts without IPv6 may refuse
    EXPECT_TRUE(s6->local_endpoint().address().is_v6());
  }
}

// When the server answers auto, no brutal controller is chosen. Otherwise, with a zero upload
// ceiling there is still none; with a nonzero ceiling the controller is brutal, and tx is the
// server's rate capped at the ceiling, where 0 from the server means no limit. For example,
// 2000000 with a ceiling of 1000000 gives 1000000, and 500000 gives 500000.
TEST(Hy2Congestion, ServerAnswerAndUploadCeilingPickTheController) {
  struct Case {
    bool rxAuto;
    uint64_t serverRx;
    uint64_t maxTx;
    bool brutal;
    uint64_t tx;
  };
  const Case cases[] = {
      {true, 0, 0, false, 0},
      {true, 5000, 1000000, false, 0},  // "auto" wins over any ceiling
      {false, 500000, 1000000, true, 500000},
      {false, 0, 1000000, true, 1000000},
      {false, 2000000, 1000000, true, 1000000},
      {false, 1000000, 1000000, true, 1000000},
      {false, 0, 0, false, 0},
      {false, 500000, 0, false, 0},
      {false, UINT64_MAX, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "auto=" << c.rxAuto << " rx=" << c.serverRx << " maxTx=" << c.maxTx);
    AuthResponse r;
    r.RxAuto = c.rxAuto;
    r.Rx = c.serverRx;
    auto got = chooseCongestion(r, c.maxTx);
    EXPECT_EQ(got.brutal, c.brutal);
    EXPECT_EQ(got.tx, c.tx);
  }
}

}  // namespace
}  // namespace ovry::hy2
