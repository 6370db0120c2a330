/*
 * Builds and runs a Hysteria 2 client over one QUIC connection. NewClient checks the
 * configuration, opens the socket, dials, starts HTTP/3 and sends the authentication request. From
 * the server's answer it installs Brutal or BBR, starts the UDP receive task if allowed, and wraps
 * everything in clientImpl. Each TCP call then opens a fresh QUIC stream, writes the request frame
 * and, unless fast open is on, reads the answer before handing back a TCPConn. QStream closes its
 * stream once in both directions, and TCPConn leaves a skipped answer to its first Read or
 * WaitReadable.
 */
#include "hy2/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cctype>

#include "base/task.h"
#include "congestion/bbr_sender.h"
#include "congestion/brutal_sender.h"
#include "hy2/errors.h"
#include "hy2/protocol_io.h"
#include "hy2/udp_session.h"
#include "quic/connection.h"
#include "quic/http3.h"
#include "quic/stream.h"

namespace ovry::hy2 {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Completion token that returns the error code alongside the result instead of throwing, so each
// await below checks ec itself.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// What the transport's connection hands the UDP table.
class ConnDatagramSource final : public DatagramSource {
 public:
  // Adapts the shared connection to the UDP table's DatagramSource; holding the shared_ptr keeps
  // the connection alive as long as this source exists.
  explicit ConnDatagramSource(std::shared_ptr<quic::Connection> c) : c_(std::move(c)) {}
  asio::awaitable<Result<std::vector<uint8_t>>> receiveDatagram() override { return c_->receiveDatagram(); }

 private:
  std::shared_ptr<quic::Connection> c_;
};

// HTTP/3 field names travel in lower case; the cast to unsigned char keeps std::tolower defined
// for bytes above 0x7f. Example: "Content-Type" becomes "content-type".
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Copies the user's TLS and QUIC settings into the transport's record. ALPN is fixed to h3, and
// datagrams are enabled before authentication, since only the server's answer says whether UDP is
// allowed.
quic::ConnectionConfig connectionConfig(const Config& c) {
  quic::ConnectionConfig qc;
  // The HTTP/3 layer names the server by the request's authority when no
  // name is given, and the authentication request's authority is fixed.
  qc.tls.serverName = c.TLSConfig.ServerName.empty() ? std::string(authAuthority) : c.TLSConfig.ServerName;
  qc.tls.insecureSkipVerify = c.TLSConfig.InsecureSkipVerify;
  qc.tls.verifyPeerCertificate = c.TLSConfig.VerifyPeerCertificate;
  if (c.TLSConfig.RootCAs) qc.tls.rootCasPem = *c.TLSConfig.RootCAs;
  qc.tls.alpn = {"h3"};
  qc.initialStreamReceiveWindow = c.QUICConfig.InitialStreamReceiveWindow;
  qc.maxStreamReceiveWindow = c.QUICConfig.MaxStreamReceiveWindow;
  qc.initialConnectionReceiveWindow = c.QUICConfig.InitialConnectionReceiveWindow;
  qc.maxConnectionReceiveWindow = c.QUICConfig.MaxConnectionReceiveWindow;
  qc.maxIdleTimeout = c.QUICConfig.MaxIdleTimeout;
  qc.keepAlivePeriod = c.QUICConfig.KeepAlivePeriod;
  qc.disablePathMtuDiscovery = c.QUICConfig.DisablePathMTUDiscovery;
  qc.enableDatagrams = true;
  return qc;
}

// Owns the connection, the HTTP/3 client and, when UDP was granted, the session manager, so all of
// them live as long as the client.
class clientImpl final : public Client {
 public:
  clientImpl(Config config, std::shared_ptr<quic::Connection> conn, std::shared_ptr<quic::H3Client> h3)
      : config_(std::move(config)),
        conn_(std::move(conn)),
        h3_(std::move(h3)),
        local_(conn_->localEndpoint()),
        remote_(conn_->remoteEndpoint()) {}

  // An owner that drops the client without Close still ends the
  // connection: its keep-alive would otherwise hold it open for ever.
  ~clientImpl() override { conn_->closeAsync(closeErrCodeOK); }

  // Opens one stream per destination. A stream-limit error from openStream passes through so the
  // caller can retry; other failures become ClosedError. Every failure after the stream exists
  // closes it first, so it does not linger on the connection.
  asio::awaitable<Result<std::unique_ptr<TCPConn>>> TCP(std::string address) override {
    auto s = co_await conn_->openStream();
    if (!s) co_return wrapIfConnectionClosed(s.error());
    auto qs = std::make_unique<QStream>(std::move(*s));
    auto w = co_await WriteTCPRequest(qs->stream(), std::move(address));
    if (!w) {
      qs->Close();
      co_return wrapIfConnectionClosed(explainStreamError(w.error()));
    }
    // Fast open: the request is sent but the answer is not awaited; the returned conn is
    // unestablished, and its first Read or WaitReadable consumes the answer.
    if (config_.FastOpen) co_return std::make_unique<TCPConn>(std::move(qs), local_, remote_, false);
    auto r = co_await ReadTCPResponse(qs->stream());
    if (!r) {
      qs->Close();
      co_return wrapIfConnectionClosed(explainStreamError(r.error()));
    }
    // A refusal is the server's answer, not a broken connection, so it becomes a DialError and is
    // not wrapped as closed.
    if (!r->ok) {
      qs->Close();
      co_return dialError(std::move(r->message));
    }
    co_return std::make_unique<TCPConn>(std::move(qs), local_, remote_, true);
  }

  // The close is only started, not awaited, so the result is always success.
  Result<void> Close() override {
    // Ending the connection also closes its socket.
    conn_->closeAsync(closeErrCodeOK);
    return {};
  }

  // Called by NewClient only when the server enabled UDP; holding the manager here ties its
  // lifetime to the client.
  void setUdp(std::shared_ptr<udpSessionManager> m) { udpSM_ = std::move(m); }

 private:
  // A stream that failed because the connection ended says only that; the
  // connection knows why.
  Error explainStreamError(Error e) const {
    // If the connection recorded why it ended, that reason replaces the bare stream error; with no
    // stored reason, the stream error is kept.
    if (findErrorCode(e) == quic::StreamErrc::connectionClosed) {
      if (Error why = conn_->closeError()) return why;
    }
    return e;
  }

  Config config_;
  std::shared_ptr<quic::Connection> conn_;
  // Kept for the connection's life: the HTTP/3 control stream must stay open.
  std::shared_ptr<quic::H3Client> h3_;
  udp::endpoint local_;
  udp::endpoint remote_;
  std::shared_ptr<udpSessionManager> udpSM_;
};

}  // namespace

void useBBR(quic::Connection& conn) {
  // 1280 bytes: the first datagram size the transport uses toward a UDP peer.
  conn.setCongestionController(
      congestion::newBbrSenderForDatagramSize(congestion::defaultClock(), congestion::initialMaxDatagramSize));
}

void useBrutal(quic::Connection& conn, uint64_t tx) {
  conn.setCongestionController(congestion::NewBrutalSender(static_cast<int64_t>(tx)));
}

// Only a StreamLimitError anywhere in the chain is exempt; everything else, stream-level failures
// included, is reported as the connection having closed.
Error wrapIfConnectionClosed(Error err) {
  if (findKind<quic::StreamLimitError>(err)) return err;
  return closedError(std::move(err));
}

// ---- QStream ----

QStream::~QStream() { Close(); }

// Errors, end of stream included, come back as the stream's error code converted by fromErrorCode;
// n counts only when ec is clear.
asio::awaitable<Result<size_t>> QStream::readSome(std::span<uint8_t> buf) {
  auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), asTuple);
  if (ec) co_return fromErrorCode(ec);
  co_return n;
}

// async_write keeps writing until the whole buffer is sent or an error occurs, so the byte count
// adds nothing.
asio::awaitable<Result<void>> QStream::writeAll(std::span<const uint8_t> buf) {
  auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(buf.data(), buf.size()), asTuple);
  (void)n;
  if (ec) co_return fromErrorCode(ec);
  co_return Result<void>();
}

// closed_ makes this idempotent: TCPConn::Close, the failure paths in TCP and the destructor can
// all reach it.
void QStream::Close() {
  if (closed_) return;
  closed_ = true;
  // Closing only the sending side would leave the receiving side open until
  // the server finishes; cancelling it first frees the stream at once.
  s_->cancelRead(0);
  s_->closeWrite();
}

// ---- TCPConn ----

TCPConn::TCPConn(std::unique_ptr<QStream> orig, udp::endpoint local, udp::endpoint remote, bool established)
    : Orig(std::move(orig)), PseudoLocalAddr(local), PseudoRemoteAddr(remote), Established(established) {}

asio::awaitable<Result<size_t>> TCPConn::Read(std::span<uint8_t> buf) {
  // answerError_ is set only by WaitReadable and never cleared, so every later Read returns the
  // same failure.
  if (answerError_) co_return answerError_;
  if (!Established) {
    // On a fast-open conn the answer comes before the payload on the stream, so it is consumed
    // before any data is returned.
    auto r = co_await ReadTCPResponse(Orig->stream());
    if (!r) co_return r.error();
    // The stream stays open on a refusal: closing it is the caller's call.
    if (!r->ok) co_return dialError(std::move(r->message));
    Established = true;
  }
  co_return co_await Orig->readSome(buf);
}

// For an unestablished conn it waits in two steps: first until the answer's bytes arrive, then,
// after parsing them, until payload follows. The results of async_wait_readable are discarded.
asio::awaitable<void> TCPConn::WaitReadable() {
  if (answerError_) co_return;
  co_await Orig->stream().async_wait_readable(asTuple);
  if (Established) co_return;
  auto r = co_await ReadTCPResponse(Orig->stream());
  if (!r) {
    answerError_ = r.error();
    co_return;
  }
  if (!r->ok) {
    answerError_ = dialError(std::move(r->message));
    co_return;
  }
  Established = true;
  // Parsing the answer consumed the readable bytes, so it waits again for payload before reporting
  // the conn readable.
  co_await Orig->stream().async_wait_readable(asTuple);
}

asio::awaitable<Result<void>> TCPConn::Write(std::span<const uint8_t> buf) { return Orig->writeAll(buf); }

void TCPConn::Close() { Orig->Close(); }

void TCPConn::SetDeadline(TimePoint t) { Orig->stream().setDeadline(t); }
void TCPConn::SetReadDeadline(TimePoint t) { Orig->stream().setReadDeadline(t); }
void TCPConn::SetWriteDeadline(TimePoint t) { Orig->stream().setWriteDeadline(t); }

// ---- connecting ----

asio::awaitable<Result<Connected>> NewClient(Config config) {
  // From here on ServerAddr is set and ConnFactory is non-null, which the dereferences below rely
  // on.
  if (auto v = verifyAndFill(config); !v) co_return v.error();
  auto ex = co_await asio::this_coro::executor;
  auto sock = config.ConnFactory->New(ex, *config.ServerAddr);
  if (!sock) co_return sock.error();

  // The socket belongs to the connection from here on; a failed dial closes it.
  auto dialed = co_await quic::Connection::dial(std::move(*sock), *config.ServerAddr, connectionConfig(config));
  if (!dialed) co_return connectError(dialed.error());
  std::shared_ptr<quic::Connection> conn = *dialed;

  auto h3 = co_await quic::H3Client::start(conn);
  // From here each failure closes the connection with the protocol-error code before returning, so
  // nothing stays open.
  if (!h3) {
    co_await conn->close(closeErrCodeProtocolError);
    co_return connectError(h3.error());
  }

  quic::H3Request req;
  req.method = authMethod;
  req.scheme = authScheme;
  req.authority = authAuthority;
  req.path = authPath;
  Header h;
  // The client's MaxRx is advertised as its receive rate; 0 states no limit.
  AuthRequestToHeader(h, AuthRequest{config.Auth, config.BandwidthConfig.MaxRx});
  for (const auto& f : h.fields()) req.headers.emplace_back(lowerAscii(f.name), f.value);

  auto resp = co_await (*h3)->request(std::move(req));
  if (!resp) {
    co_await conn->close(closeErrCodeProtocolError);
    co_return connectError(resp.error());
  }
  // Any status other than StatusAuthOK is a rejection, and the code travels in the AuthError.
  if (resp->status != StatusAuthOK) {
    co_await conn->close(closeErrCodeProtocolError);
    co_return authError(resp->status);
  }

  Header rh;
  // The response fields are copied into a Header so that later lookups ignore case.
  for (const auto& [k, v] : resp->headers) rh.add(k, v);
  AuthResponse ar = AuthResponseFromHeader(rh);
  // Reads config before it is moved into clientImpl below; moving first would leave a moved-from
  // record here.
  CongestionChoice cc = chooseCongestion(ar, config.BandwidthConfig.MaxTx);
  if (cc.brutal) {
    useBrutal(*conn, cc.tx);
  } else {
    useBBR(*conn);
  }

  auto impl = std::make_shared<clientImpl>(std::move(config), conn, *h3);
  // The UDP task is started only when the server enabled UDP; the manager reads datagrams through
  // ConnDatagramSource.
  if (ar.UDPEnabled) {
    auto m = std::make_shared<udpSessionManager>(std::make_shared<ConnDatagramSource>(conn));
    impl->setUdp(m);
    spawnGuarded(ex, "hy2 udp receive", udpSessionManager::run(m));
  }
  // Tx is 0 when BBR was chosen.
  co_return Connected{impl, HandshakeInfo{ar.UDPEnabled, cc.tx}};
}

}  // namespace ovry::hy2
