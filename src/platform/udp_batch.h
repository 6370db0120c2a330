#pragma once
// Datagram batching for a QUIC connection's UDP socket: many equal-sized
// datagrams leave in one system call (UDP GSO on Linux) and everything
// queued is read in one call (recvmmsg, with UDP GRO when the kernel has
// it). Where a feature is missing the same calls fall back to one datagram
// per call; Windows always does that.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ovry::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Asks the stack never to fragment our datagrams (DF bit, IPv4 and, for
// an IPv6 socket, IPv6 too), so probes larger than the path are dropped
// instead of split. False when the system refused both settings.
bool setDontFragment(NativeSocket s, bool ipv6);

// Asks for `bytes` of socket send and receive buffer, beyond the system's
// usual ceiling where the process may (Linux: CAP_NET_ADMIN), so that bursts
// at high rates are not dropped in the host. Best effort.
void setSocketBuffers(NativeSocket s, int bytes);

enum class SendStatus : uint8_t {
  Sent,     // handed to the stack
  Dropped,  // full buffer, ICMP leftovers: gone, not fatal
  TooBig,   // larger than this host sends on the route (interface MTU): gone, not fatal
  Failed,   // the socket is unusable
};

// One received datagram; `from` points at a sockaddr of `fromLen` bytes.
struct ReceivedDatagram {
  uint8_t* data = nullptr;
  size_t len = 0;
  const void* from = nullptr;
  size_t fromLen = 0;
};

class UdpBatch {
 public:
  // Most datagrams one send call may carry and their total size.
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxBatchBytes = 65000;

  struct Options {
    bool gso = true;  // try segmentation offload on send
    bool gro = true;  // try receive offload
    size_t receiveSlots = 32;
  };

  UdpBatch(NativeSocket s, Options opt);
  ~UdpBatch();
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // Sends `len` bytes that hold consecutive datagrams of `segment` bytes,
  // the last one possibly shorter, to `to`. Without GSO (or when the kernel
  // refuses it: then it stays off) each datagram goes on its own.
  SendStatus send(const uint8_t* data, size_t len, size_t segment, const void* to, size_t toLen);

  // Reads what is queued without waiting, up to about `max` datagrams,
  // calling sink(ctx, datagram) for each until it returns false. Returns
  // how many were delivered; 0 when nothing was queued (or on an error,
  // which the caller's next wait reports).
  using Sink = bool (*)(void* ctx, const ReceivedDatagram& d);
  size_t receive(Sink sink, void* ctx, size_t max);

  bool gsoActive() const { return gso_; }
  bool groActive() const { return gro_; }
  // Calls that went out as one GSO batch (for tests and benchmarks).
  uint64_t gsoBatches() const { return gsoBatches_; }

 private:
  SendStatus sendEach(const uint8_t* data, size_t len, size_t segment, const void* to, size_t toLen);

  struct Impl;
  NativeSocket s_;
  bool gso_ = false;
  bool gro_ = false;
  uint64_t gsoBatches_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovry::platform
