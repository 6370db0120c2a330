#pragma once
// A connection-like byte stream: what the proxy inbounds and relays work on,
// whether the other end is a TCP socket or a stream through the tunnel.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace ovry {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte. The end of the stream is an error carrying
  // boost::asio::error::eof (findErrorCode finds it).
  virtual boost::asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> buf) = 0;
  // Writes all of buf or fails.
  virtual boost::asio::awaitable<Result<void>> writeAll(std::span<const uint8_t> buf) = 0;
  // Completes when a read would not wait. Streams that cannot tell return at
  // once; relays use it to hold no buffer while a connection idles.
  virtual boost::asio::awaitable<void> waitReadable() { co_return; }
  // Closes both directions; pending operations end with an error. Idempotent.
  virtual void close() = 0;

  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
};

}  // namespace ovry
