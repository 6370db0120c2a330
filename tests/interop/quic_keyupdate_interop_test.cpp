// Key updates we start, against the Go test peer (quic-go): a long transfer
// with a small packet interval on our side, alone and while the peer starts
// its own updates too. The bytes must arrive exactly and both sides must
// have seen the phases change many times.

#include <gtest/gtest.h>

#include <sstream>

#include "quic_peer_transfer.h"

namespace ovry::quic {
namespace {

using namespace peertest;

// How many key updates the peer's trace lines report, by whom.
int peerKeyUpdates(const std::string& log, const std::string& by) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("key-update generation=") != std::string::npos && line.find(" by=" + by) != std::string::npos) ++n;
  return n;
}

TEST(QuicKeyUpdateInterop, OurUpdatesOverALongTransfer) {
  const std::string bin = peerBin();
  if (bin.empty() || !fs::exists(bin + "/hy2server")) GTEST_SKIP() << "Go test peer not built (scripts/build-peers.sh)";
  struct Case {
    const char* name;
    uint64_t ourInterval;
    const char* peerInterval;  // nullptr: the peer never starts one
    int minOurs, minPeers;     // updates each side must have started
  };
  // The peer counts packets of both directions per key, we count only what
  // we send (about one ACK per two packets while downloading); with its
  // interval four times ours both sides start updates of their own, with
  // room to spare whichever side is slowed by a busy machine.
  const Case cases[] = {
      {"ours", 300, nullptr, 10, 0},
      {"both", 150, "600", 3, 3},
  };
  const uint64_t down = 24u << 20, up = 8u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRun run;
    run.extra = {"-trace"};
    if (c.peerInterval) run.extra.insert(run.extra.end(), {"-key-update-interval", c.peerInterval});
    ConnectionConfig cfg;
    cfg.keyUpdateInterval = c.ourInterval;
    fs::path dir = fs::temp_directory_path() / ("ovry-keyupdate-" + std::to_string(::getpid()) + "-" + c.name);
    Transfer t;
    std::string log;
    Result<void> result = runTransfer(bin, dir, run, cfg, down, up, t, log);
    ASSERT_TRUE(result) << result.error().message() << "\npeer log tail:\n"
                        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(t.downloaded, down);
    EXPECT_EQ(t.uploaded, up);
    // Each update needs an acknowledged packet of the phase before it, so
    // fewer than packets / interval happen; many must still have happened.
    EXPECT_GE(t.ourKeyUpdates, static_cast<uint64_t>(c.minOurs + c.minPeers));
    EXPECT_GE(peerKeyUpdates(log, "peer"), c.minOurs) << "the peer saw our updates";
    EXPECT_GE(peerKeyUpdates(log, "self"), c.minPeers) << "the peer's own updates";
    std::printf("[%s] phase changes seen by us %llu; peer: started by us %d, by itself %d\n", c.name,
                static_cast<unsigned long long>(t.ourKeyUpdates), peerKeyUpdates(log, "peer"),
                peerKeyUpdates(log, "self"));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace ovry::quic
