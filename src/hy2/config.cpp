/*
 * Creates the default UDP socket, validates a client Config and fills its defaults in place, and
 * picks the congestion controller from the server's authentication answer.
 */
#include "hy2/config.h"

#include "hy2/errors.h"

namespace ovry::hy2 {

namespace asio = boost::asio;
using asio::ip::udp;

// Binds to the unspecified address of the server's family with port 0, so the system chooses the
// port; an open or bind error is returned before the socket is used.
Result<udp::socket> DefaultConnFactory::New(asio::any_io_executor ex, const udp::endpoint& serverAddr) {
  const udp protocol = serverAddr.address().is_v6() ? udp::v6() : udp::v4();
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(protocol, ec);
  if (!ec) s.bind(udp::endpoint(protocol, 0), ec);
  if (ec) return fromErrorCode(ec);
  return s;
}

Result<void> verifyAndFill(Config& c) {
  if (c.filled) return {};
  if (!c.ConnFactory) c.ConnFactory = std::make_shared<DefaultConnFactory>();
  if (!c.ServerAddr) return configError("ServerAddr", "must be set");
  // value is a reference, so filling a default writes straight into c.
  struct Window {
    uint64_t& value;
    uint64_t fallback;
    const char* field;
  };
  Window windows[] = {
      {c.QUICConfig.InitialStreamReceiveWindow, defaultStreamReceiveWindow, "QUICConfig.InitialStreamReceiveWindow"},
      {c.QUICConfig.MaxStreamReceiveWindow, defaultStreamReceiveWindow, "QUICConfig.MaxStreamReceiveWindow"},
      {c.QUICConfig.InitialConnectionReceiveWindow, defaultConnReceiveWindow,
       "QUICConfig.InitialConnectionReceiveWindow"},
      {c.QUICConfig.MaxConnectionReceiveWindow, defaultConnReceiveWindow, "QUICConfig.MaxConnectionReceiveWindow"},
  };
  // Example: 0 becomes the default, 8192 fails and 16384 passes. Fields filled here stay changed
  // if a later check fails, though filled stays false.
  for (auto& w : windows) {
    if (w.value == 0) {
      w.value = w.fallback;
    } else if (w.value < minReceiveWindow) {
      return configError(w.field, "must be at least 16384");
    }
  }
  using std::chrono::seconds;
  auto& idle = c.QUICConfig.MaxIdleTimeout;
  // Zero takes the 30s default; 3s or 121s fail.
  if (idle == idle.zero()) {
    idle = defaultMaxIdleTimeout;
  } else if (idle < seconds(4) || idle > seconds(120)) {
    return configError("QUICConfig.MaxIdleTimeout", "must be between 4s and 120s");
  }
  auto& keep = c.QUICConfig.KeepAlivePeriod;
  if (keep == keep.zero()) {
    keep = defaultKeepAlivePeriod;
  } else if (keep < seconds(2) || keep > seconds(60)) {
    return configError("QUICConfig.KeepAlivePeriod", "must be between 2s and 60s");
  }
  c.filled = true;
  return {};
}

// RxAuto asks for BBR. Otherwise the server's Rx is capped by maxTx, and an Rx of 0 takes maxTx.
// Example: Rx 5e6 with maxTx 1e7 gives Brutal at 5e6, and Rx 0 gives Brutal at 1e7. A maxTx of 0
// always ends in BBR, since any Rx is capped to 0.
CongestionChoice chooseCongestion(const AuthResponse& resp, uint64_t maxTx) {
  if (resp.RxAuto) return {false, 0};
  uint64_t tx = resp.Rx;
  if (tx == 0 || tx > maxTx) tx = maxTx;
  if (tx > 0) return {true, tx};
  return {false, 0};
}

}  // namespace ovry::hy2
