/*
 * Implements UdpBatch on Windows with one system call per datagram: send splits the buffer into
 * segment-sized sendto calls and receive loops over recvfrom. The options are ignored, so gso_ and
 * gro_ keep their false defaults and gsoBatches stays zero.
 */
#include "platform/udp_batch.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

namespace ovry::platform {

bool setDontFragment(NativeSocket s, bool ipv6) {
  DWORD on = 1;
  // True when either option was accepted.
  bool ok = ::setsockopt(static_cast<SOCKET>(s), IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<const char*>(&on),
                         sizeof on) == 0;
  if (ipv6) {
    ok = (::setsockopt(static_cast<SOCKET>(s), IPPROTO_IPV6, IPV6_DONTFRAG, reinterpret_cast<const char*>(&on),
                       sizeof on) == 0) ||
         ok;
  }
  return ok;
}

void setSocketBuffers(NativeSocket s, int bytes) {
  // Best effort: refusals are ignored.
  for (int opt : {SO_RCVBUF, SO_SNDBUF})
    ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, opt, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// Windows has no GSO or recvmmsg that we use: one datagram per call.
struct UdpBatch::Impl {
  std::vector<uint8_t> buffer;
  sockaddr_storage from{};
};

// 64 KiB is more than any UDP payload, so a datagram is not cut short.
UdpBatch::UdpBatch(NativeSocket s, Options) : s_(s), impl_(std::make_unique<Impl>()) { impl_->buffer.resize(65536); }

UdpBatch::~UdpBatch() = default;

SendStatus UdpBatch::sendEach(const uint8_t* data, size_t len, size_t segment, const void* to, size_t toLen) {
  SendStatus result = SendStatus::Sent;
  for (size_t off = 0; off < len; off += segment) {
    size_t n = std::min(segment, len - off);
    int r = ::sendto(static_cast<SOCKET>(s_), reinterpret_cast<const char*>(data + off), static_cast<int>(n), 0,
                     static_cast<const sockaddr*>(to), static_cast<int>(toLen));
    if (r != SOCKET_ERROR) continue;
    int err = ::WSAGetLastError();
    // A full buffer abandons the rest of the batch: with segment 1200 and len 3000 the calls carry
    // 1200, 1200 and 600 bytes, and a drop on the second skips the third.
    if (err == WSAEWOULDBLOCK || err == WSAENOBUFS) return SendStatus::Dropped;
    // Oversize and ICMP-related errors skip just this datagram; the status returned is the last
    // such error seen, or Sent when there was none.
    if (err == WSAEMSGSIZE) {
      result = SendStatus::TooBig;
      continue;
    }
    if (err == WSAECONNRESET || err == WSAEHOSTUNREACH || err == WSAENETUNREACH) {
      result = SendStatus::Dropped;
      continue;
    }
    return SendStatus::Failed;
  }
  return result;
}

SendStatus UdpBatch::send(const uint8_t* data, size_t len, size_t segment, const void* to, size_t toLen) {
  if (len == 0) return SendStatus::Sent;
  // A segment of 0 or larger than len sends the whole buffer as one datagram.
  if (segment == 0 || segment > len) segment = len;
  return sendEach(data, len, segment, to, toLen);
}

size_t UdpBatch::receive(Sink sink, void* ctx, size_t max) {
  Impl& m = *impl_;
  size_t delivered = 0;
  // tries caps the retries after WSAECONNRESET at twice max, so 16 recvfrom calls for max 8; any
  // other error stops the loop at once.
  for (size_t tries = 0; delivered < max && tries < 2 * max; ++tries) {
    // recvfrom overwrites fromLen with the address size, so it is reset on each call.
    int fromLen = sizeof m.from;
    int r = ::recvfrom(static_cast<SOCKET>(s_), reinterpret_cast<char*>(m.buffer.data()),
                       static_cast<int>(m.buffer.size()), 0, reinterpret_cast<sockaddr*>(&m.from), &fromLen);
    if (r == SOCKET_ERROR) {
      // An ICMP report about an earlier send: the next datagram may be fine.
      if (::WSAGetLastError() == WSAECONNRESET) continue;
      break;
    }
    // Every datagram lands in the same buffer, so d is only valid until the sink returns.
    ReceivedDatagram d{m.buffer.data(), static_cast<size_t>(r), &m.from, static_cast<size_t>(fromLen)};
    ++delivered;
    if (!sink(ctx, d)) break;
  }
  return delivered;
}

}  // namespace ovry::platform
