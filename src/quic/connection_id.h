#pragma once
// A QUIC connection ID: up to 20 bytes kept inline, compared by value.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ovry::quic {

inline constexpr size_t kMaxCidLen = 20;

class ConnectionId {
 public:
  ConnectionId() = default;
  // Takes at most kMaxCidLen bytes; callers check longer input first.
  explicit ConnectionId(std::span<const uint8_t> b) : len_(static_cast<uint8_t>(std::min(b.size(), kMaxCidLen))) {
    std::copy_n(b.begin(), len_, bytes_.begin());
  }

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<const uint8_t> view() const { return {bytes_.data(), len_}; }

  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len_ == b.len_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.len_, b.bytes_.begin());
  }

 private:
  std::array<uint8_t, kMaxCidLen> bytes_{};
  uint8_t len_ = 0;
};

}  // namespace ovry::quic
