#pragma once
// The tunnel client's session over the Hysteria 2 client: tunnel streams as
// ByteStreams, and the factory the program connects with.

#include <memory>

#include "base/stream.h"
#include "hy2/client.h"
#include "proxy/client.h"

namespace ovry::proxy {

// A proxied TCP connection through the tunnel as a ByteStream. The server's
// verdict on the destination (fast open) arrives with the first read.
class Hy2Stream final : public ByteStream {
 public:
  explicit Hy2Stream(std::unique_ptr<hy2::TCPConn> c);
  ~Hy2Stream() override;

  boost::asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<void>> writeAll(std::span<const uint8_t> buf) override;
  boost::asio::awaitable<void> waitReadable() override;
  void close() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

 private:
  std::unique_ptr<hy2::TCPConn> c_;
  bool closed_ = false;
};

class Hy2Session final : public TunnelSession {
 public:
  explicit Hy2Session(std::shared_ptr<hy2::Client> c) : c_(std::move(c)) {}
  boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> TCP(std::string address) override;
  void Close() override;

 private:
  std::shared_ptr<hy2::Client> c_;
};

// The Hysteria 2 client configured as the tunnel client wants it: its own
// socket factory, the resolved server, the password, the TLS name and
// verification switch, fast open, everything else at the defaults.
hy2::Config hy2ConfigFor(const SessionParams& p);

SessionFactory hy2SessionFactory();

}  // namespace ovry::proxy
