#include "platform/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace ovry::platform {

bool setDontFragment(NativeSocket s, bool ipv6) {
  // PROBE rather than DO: DF is set but the kernel's cached path MTU (from
  // ICMP, forgeable and sometimes wrong) does not cap our probes; the
  // interface MTU still does (EMSGSIZE).
  int v4 = IP_PMTUDISC_PROBE;
  bool ok = ::setsockopt(s, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4) == 0;
  if (ipv6) {
    int v6 = IPV6_PMTUDISC_PROBE;
    ok = (::setsockopt(s, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6) == 0) || ok;
  }
  return ok;
}

void setSocketBuffers(NativeSocket s, int bytes) {
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(s, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
      ::setsockopt(s, SOL_SOCKET, plain, &bytes, sizeof bytes);  // capped at the system's maximum
  }
}

namespace {

bool transient(int err) {
  // ECONNREFUSED and friends are ICMP reports about earlier datagrams.
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM || err == EINTR ||
         err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EMSGSIZE;
}

// Receive slots: one buffer each; with GRO a slot may hold many datagrams.
constexpr size_t kSlotBytesGro = 65536;
constexpr size_t kSlotBytesPlain = 2048;
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(int));

}  // namespace

struct UdpBatch::Impl {
  size_t slotBytes = 0;
  std::vector<uint8_t> buffers;
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;
  std::vector<sockaddr_storage> addrs;
  std::vector<uint8_t> control;
};

UdpBatch::UdpBatch(NativeSocket s, Options opt) : s_(s), impl_(std::make_unique<Impl>()) {
  gso_ = opt.gso;  // the first batch finds out whether the kernel takes it
  if (opt.gro) {
    int one = 1;
    gro_ = ::setsockopt(s, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
  size_t slots = opt.receiveSlots ? opt.receiveSlots : 1;
  // A GRO slot holds up to 64 KiB, so fewer of them carry as much.
  if (gro_) slots = std::max<size_t>(1, slots / 4);
  Impl& m = *impl_;
  m.slotBytes = gro_ ? kSlotBytesGro : kSlotBytesPlain;
  m.buffers.resize(slots * m.slotBytes);
  m.iov.resize(slots);
  m.msgs.resize(slots);
  m.addrs.resize(slots);
  m.control.resize(slots * kControlBytes);
}

UdpBatch::~UdpBatch() = default;

SendStatus UdpBatch::sendEach(const uint8_t* data, size_t len, size_t segment, const void* to, size_t toLen) {
  SendStatus result = SendStatus::Sent;
  for (size_t off = 0; off < len; off += segment) {
    size_t n = std::min(segment, len - off);
    ssize_t r = ::sendto(s_, data + off, n, 0, static_cast<const sockaddr*>(to), static_cast<socklen_t>(toLen));
    if (r >= 0) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendStatus::Dropped;
    if (!transient(errno)) return SendStatus::Failed;
    result = errno == EMSGSIZE ? SendStatus::TooBig : SendStatus::Dropped;
  }
  return result;
}

SendStatus UdpBatch::send(const uint8_t* data, size_t len, size_t segment, const void* to, size_t toLen) {
  if (len == 0) return SendStatus::Sent;
  if (segment == 0 || segment > len) segment = len;
  if (!gso_ || len == segment) return sendEach(data, len, segment, to, toLen);

  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(to);
  msg.msg_namelen = static_cast<socklen_t>(toLen);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t seg = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  if (::sendmsg(s_, &msg, 0) >= 0) {
    ++gsoBatches_;
    return SendStatus::Sent;
  }
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return SendStatus::Dropped;
  if (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT) {
    // No GSO on this kernel, device or route: plain sends from now on.
    gso_ = false;
    return sendEach(data, len, segment, to, toLen);
  }
  // EMSGSIZE and the like: the batch as a whole was refused; its datagrams
  // may still go one by one.
  if (transient(err)) return sendEach(data, len, segment, to, toLen);
  return SendStatus::Failed;
}

size_t UdpBatch::receive(Sink sink, void* ctx, size_t max) {
  Impl& m = *impl_;
  size_t delivered = 0;
  while (delivered < max) {
    const size_t slots = m.msgs.size();
    for (size_t i = 0; i < slots; ++i) {
      m.iov[i] = iovec{m.buffers.data() + i * m.slotBytes, m.slotBytes};
      msghdr& h = m.msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &m.addrs[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &m.iov[i];
      h.msg_iovlen = 1;
      if (gro_) {
        h.msg_control = m.control.data() + i * kControlBytes;
        h.msg_controllen = kControlBytes;
      }
      m.msgs[i].msg_len = 0;
    }
    int n = ::recvmmsg(s_, m.msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      msghdr& h = m.msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;  // larger than we ever allow
      uint8_t* base = m.buffers.data() + static_cast<size_t>(i) * m.slotBytes;
      size_t len = m.msgs[i].msg_len;
      size_t seg = len;
      if (gro_) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            if (v > 0) seg = static_cast<size_t>(v);
          }
        }
      }
      for (size_t off = 0; off < len; off += seg) {
        ReceivedDatagram d{base + off, std::min(seg, len - off), &m.addrs[i], h.msg_namelen};
        ++delivered;
        if (!sink(ctx, d)) return delivered;
      }
    }
    if (static_cast<size_t>(n) < slots) break;  // the queue is empty
  }
  return delivered;
}

}  // namespace ovry::platform
