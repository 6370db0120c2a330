// Path-MTU discovery against the Go test peer: on loopback the datagram
// size climbs to its ceiling; behind a link that carries less (a veth pair
// into a network namespace whose end has a smaller MTU, so larger packets
// vanish on the way as on a real path) it stops at what the link carries;
// with discovery switched off it stays at the start size. The transfer
// itself must be exact throughout.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "quic_peer_transfer.h"

namespace ovry::quic {
namespace {

using namespace peertest;

int sh(const std::string& cmd) {
  return std::system(("PATH=/usr/sbin:/usr/bin:/sbin:/bin " + cmd + " >/dev/null 2>&1").c_str());
}

// A namespace reached through a veth pair: our end keeps MTU 1500, the
// namespace's end gets `mtu`, so datagrams above it are dropped silently.
class NarrowLink {
 public:
  explicit NarrowLink(int mtu) {
    const std::string id = std::to_string(::getpid() % 100000);
    ns_ = "ovry-pmtu-" + id;
    outer_ = "ovpm" + id + "a";
    const std::string inner = "ovpm" + id + "b";
    const int octet = 10 + ::getpid() % 200;
    ours_ = "10.213." + std::to_string(octet) + ".1";
    theirs_ = "10.213." + std::to_string(octet) + ".2";
    ok_ = ::geteuid() == 0 && sh("ip netns add " + ns_) == 0;
    if (!ok_) return;
    ok_ = sh("ip link add " + outer_ + " type veth peer name " + inner) == 0 &&
          sh("ip link set " + inner + " netns " + ns_) == 0 && sh("ip addr add " + ours_ + "/30 dev " + outer_) == 0 &&
          sh("ip link set " + outer_ + " mtu 1500 up") == 0 &&
          sh("ip -n " + ns_ + " addr add " + theirs_ + "/30 dev " + inner) == 0 &&
          sh("ip -n " + ns_ + " link set " + inner + " mtu " + std::to_string(mtu) + " up") == 0 &&
          sh("ip -n " + ns_ + " link set lo up") == 0;
  }
  ~NarrowLink() {
    sh("ip link del " + outer_);
    sh("ip netns del " + ns_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> prefix() const { return {"/usr/bin/env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ip", "netns", "exec", ns_}; }
  std::string serverListen() const { return theirs_ + ":0"; }

 private:
  bool ok_ = false;
  std::string ns_, outer_, ours_, theirs_;
};

TEST(QuicPmtuInterop, DatagramSizeSettlesAtWhatThePathCarries) {
  const std::string bin = peerBin();
  if (bin.empty() || !fs::exists(bin + "/hy2server")) GTEST_SKIP() << "Go test peer not built (scripts/build-peers.sh)";
  struct Case {
    const char* name;
    int linkMtu;  // 0: plain loopback
    bool discovery;
    size_t wantMin, wantMax;
  };
  // IPv4 and UDP headers take 28 bytes of the link MTU, and a veth lets 4
  // bytes more through (room for a VLAN tag): a 1400 link carries 1376-byte
  // datagrams. The search stops within its 16-byte granularity below that.
  const Case cases[] = {
      {"loopback", 0, true, 1452, 1452},
      {"link-1400", 1400, true, 1376 - 15, 1376},
      {"link-1340", 1340, true, 1316 - 15, 1316},
      {"link-1400-off", 1400, false, 1280, 1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NarrowLink> link;
    PeerRun run;
    if (c.linkMtu) {
      link = std::make_unique<NarrowLink>(c.linkMtu);
      if (!link->ok()) GTEST_SKIP() << "needs root and ip netns for the narrow link";
      run.prefix = link->prefix();
      run.listen = link->serverListen();
    }
    ConnectionConfig cfg;
    cfg.disablePathMtuDiscovery = !c.discovery;
    fs::path dir = fs::temp_directory_path() / ("ovry-pmtu-" + std::to_string(::getpid()) + "-" + c.name);
    Transfer t;
    std::string log;
    const uint64_t down = 16u << 20, up = 4u << 20;
    Result<void> result = runTransfer(bin, dir, run, cfg, down, up, t, log);
    ASSERT_TRUE(result) << result.error().message() << "\npeer log tail:\n"
                        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(t.downloaded, down);
    EXPECT_EQ(t.uploaded, up);
    EXPECT_GE(t.datagramSize, c.wantMin);
    EXPECT_LE(t.datagramSize, c.wantMax);
    std::printf("[%s] datagram size %zu\n", c.name, t.datagramSize);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace ovry::quic
