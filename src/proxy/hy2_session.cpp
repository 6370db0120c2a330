/*
 * Adapts the Hysteria 2 client to the tunnel client's interfaces. Hy2Session::TCP wraps each hy2
 * connection in a Hy2Stream, which forwards reads, writes and readiness waits to it.
 * hy2SessionFactory builds a hy2::Config from SessionParams, connects, and returns the session
 * together with its handshake info.
 */
#include "proxy/hy2_session.h"

#include <boost/asio/ip/address.hpp>

namespace ovry::proxy {

namespace asio = boost::asio;

namespace {

std::string udpEndpointText(const asio::ip::udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The tunnel client's socket factory: any local address, a port the system
// picks; the server address only decides the family.
class udpFactory final : public hy2::ConnFactory {
 public:
  Result<asio::ip::udp::socket> New(asio::any_io_executor ex, const asio::ip::udp::endpoint& serverAddr) override {
    // Forwards the executor and server address to the default factory unchanged.
    return hy2::DefaultConnFactory().New(std::move(ex), serverAddr);
  }
};

}  // namespace

Hy2Stream::Hy2Stream(std::unique_ptr<hy2::TCPConn> c) : c_(std::move(c)) {}

// closed_ makes close idempotent, so an explicit close followed by destruction closes the
// connection only once.
Hy2Stream::~Hy2Stream() { close(); }

// These members return the connection's awaitable directly rather than being coroutines
// themselves.
asio::awaitable<Result<size_t>> Hy2Stream::readSome(std::span<uint8_t> buf) { return c_->Read(buf); }

asio::awaitable<Result<void>> Hy2Stream::writeAll(std::span<const uint8_t> buf) { return c_->Write(buf); }

asio::awaitable<void> Hy2Stream::waitReadable() { return c_->WaitReadable(); }

void Hy2Stream::close() {
  if (closed_) return;
  closed_ = true;
  c_->Close();
}

std::string Hy2Stream::localAddr() const { return udpEndpointText(c_->LocalAddr()); }
std::string Hy2Stream::remoteAddr() const { return udpEndpointText(c_->RemoteAddr()); }

asio::awaitable<Result<std::unique_ptr<ByteStream>>> Hy2Session::TCP(std::string address) {
  auto c = co_await c_->TCP(std::move(address));
  if (!c) co_return c.error();
  co_return std::unique_ptr<ByteStream>(std::make_unique<Hy2Stream>(std::move(*c)));
}

// The result of the hy2 client's Close is discarded.
void Hy2Session::Close() { (void)c_->Close(); }

hy2::Config hy2ConfigFor(const SessionParams& p) {
  hy2::Config c;
  c.ConnFactory = std::make_shared<udpFactory>();
  c.ServerAddr = p.serverAddr;
  c.Auth = p.auth;
  c.TLSConfig.ServerName = p.serverName;
  c.TLSConfig.InsecureSkipVerify = p.insecure;
  c.FastOpen = p.fastOpen;
  return c;
}

SessionFactory hy2SessionFactory() {
  return [](SessionParams p) -> asio::awaitable<SessionResult> {
    auto r = co_await hy2::NewClient(hy2ConfigFor(p));
    if (!r) co_return r.error();
    // Only UDPEnabled and Tx are carried over; the session shares ownership of the hy2 client.
    HandshakeInfo info{r->info.UDPEnabled, r->info.Tx};
    co_return std::make_pair(std::shared_ptr<TunnelSession>(std::make_shared<Hy2Session>(r->client)), info);
  };
}

}  // namespace ovry::proxy
