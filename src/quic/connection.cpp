/*
 * Implements the client side of a QUIC connection: its start-up, handshake completion, shutdown,
 * and the stream and datagram operations its users call. dial creates the connection, enters it in
 * a per-io_context registry, then starts TLS on the strand. The TLS callbacks feed keys and
 * handshake bytes into the per-space state, and onHandshakeComplete checks the server's transport
 * parameters before waking dial. Every public operation hops onto the strand and either finishes
 * at once or parks its handler. A parked handler is completed later by progress, by a deadline or
 * by failAll. terminate ends the connection once; abandon does the same for a context that is
 * shutting down.
 */
#include "quic/connection.h"

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/execution_context.hpp>

#include <cstdlib>
#include <functional>

#include "base/task.h"
#include "congestion/bbr_sender.h"
#include "quic/stream.h"

namespace ovry::quic {

namespace {

// Initial and Handshake each have their own number space; every other level, Application included,
// maps to AppData.
PnSpace spaceOf(Level l) {
  switch (l) {
    case Level::Initial: return PnSpace::Initial;
    case Level::Handshake: return PnSpace::Handshake;
    default: return PnSpace::AppData;
  }
}

// Bit 0 of a stream ID is clear for client-opened streams, which are the local ones for this
// client, and bit 1 is set for unidirectional streams. For example, ID 2 is a local unidirectional
// stream and ID 3 is one the server opened.
bool isLocalStream(uint64_t id) { return (id & 1) == 0; }
bool isUniStream(uint64_t id) { return (id & 2) != 0; }

}  // namespace

// Routes the content of acknowledged and lost packets back to the connection.
class ConnectionLossObserver final : public LossObserver {
 public:
  // The connection owns this observer through observer_, so the reference never outlives the
  // connection.
  explicit ConnectionLossObserver(Connection& c) : c_(c) {}
  void onFrameAcked(PnSpace space, const SentFrame& f) override { c_.onFrameAcked(space, f); }
  void onFrameLost(PnSpace space, const SentFrame& f) override { c_.onFrameLost(space, f); }

 private:
  Connection& c_;
};

// The live connections of one io_context, shared between the context's
// service and the connections (either may go first).
struct ConnectionRegistry {
  // Guards live: a connection's destructor and the service's shutdown may run on different
  // threads.
  std::mutex mu;
  // Keyed by raw pointer so a destructor can remove its own entry; the weak value keeps the
  // registry from holding any connection alive.
  std::map<const Connection*, std::weak_ptr<Connection>> live;
};

// Asio destroys the handlers it holds when an io_context goes away, which
// breaks the usual handler -> coroutine -> object cycles. Handlers parked
// inside a connection are out of its reach; this service gives the
// connections the same treatment when the context shuts down.
class ConnectionService final : public asio::execution_context::service {
 public:
  // The key asio::use_service uses to find or create the one ConnectionService of an execution
  // context.
  static inline asio::execution_context::id id;

  // One registry per context; each connection copies the shared_ptr, so the registry stays valid
  // whichever of the two is destroyed first.
  explicit ConnectionService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<ConnectionRegistry>()) {}

  const std::shared_ptr<ConnectionRegistry>& registry() const { return registry_; }

 private:
  // Takes strong references under the lock, so no connection dies mid-loop, and then abandons each
  // one with the lock released.
  void shutdown() override {
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard<std::mutex> lk(registry_->mu);
      for (auto& [raw, weak] : registry_->live)
        if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
    // No thread runs the context any more: the connections' state may be
    // touched here. Dropping the last reference may destroy a connection,
    // which takes the registry's lock, so it is not held now.
    for (auto& c : conns) c->abandon();
    // Dropping these references may run connection destructors here, and those lock registry_->mu,
    // which is free by now.
    conns.clear();
  }

  std::shared_ptr<ConnectionRegistry> registry_;
};

// The strand wraps the socket's executor, and timer_ runs on the strand, so timer callbacks are
// serialised with all other connection work.
Connection::Connection(Private, asio::ip::udp::socket socket, asio::ip::udp::endpoint server, ConnectionConfig cfg)
    : strand_(asio::make_strand(socket.get_executor())),
      io_(std::move(socket)),
      peer_(server),
      cfg_(std::move(cfg)),
      timer_(strand_),
      loss_(rtt_),
      // BBR until the owner installs another controller.
      cc_(congestion::newBbrSenderForDatagramSize(congestion::defaultClock(), congestion::initialMaxDatagramSize)),
      peerCids_(4),
      localCids_(8, [](std::span<uint8_t> b) { randomBytes(b); }),
      incomingUni_(cfg_.maxIncomingUniStreams),
      connWindow_(cfg_.initialConnectionReceiveWindow),
      rxBuf_(UdpIo::kMaxReceive) {
  // use_service installs the ConnectionService on the strand's context the first time any
  // connection there is built.
  registry_ = asio::use_service<ConnectionService>(asio::query(strand_, asio::execution::context)).registry();
  observer_ = std::make_unique<ConnectionLossObserver>(*this);
  // Only a value whose first character is '1' turns the trace on; for example OVRY_QUIC_TRACE=0
  // leaves it off.
  if (const char* t = std::getenv("OVRY_QUIC_TRACE")) trace_ = *t == '1';
  // cc_ is declared after rtt_, so it is destroyed first and the pointer it keeps never dangles.
  cc_->SetRTTStatsProvider(&rtt_);
  for (size_t i = 0; i < kPnSpaceCount; ++i) {
    AckTrackerConfig ac;
    // Initial and Handshake packets are acknowledged at once; only AppData acknowledgements go
    // through the tracker's usual rule.
    ac.immediate = i != index(PnSpace::AppData);
    spaces_[i].acks = AckTracker(ac);
    spaces_[i].cryptoSend = std::make_unique<SendBuffer>(pool_);
    // Each space's crypto receive buffer gets 1 << 20 (1,048,576) as its size argument. Streams
    // pass their receive window in the same position.
    spaces_[i].cryptoRecv = std::make_unique<RecvBuffer>(pool_, 1 << 20);
  }
}

// registry_ is a shared_ptr, so the lock is valid even if the service has already gone.
Connection::~Connection() {
  {
    std::lock_guard<std::mutex> lk(registry_->mu);
    registry_->live.erase(this);
  }
  // Stream and crypto buffers return their chunks to pool_, which is
  // declared after some of them: release them while it is still alive.
  acceptQueue_.clear();
  streams_.clear();
  for (auto& sp : spaces_) {
    sp.cryptoSend.reset();
    sp.cryptoRecv.reset();
  }
}

namespace {
template <class Sig, class... A>
void postHandler(const Connection::Strand& strand, HandlerSlot<Sig>&& h, A... args) {
  h.complete(strand, std::move(args)...);
}
}  // namespace

// The connection is entered in the registry before any handler is parked, so a context shutdown
// can always reach it. If start fails, dial completes at once with that error. Otherwise its
// handler waits in handshakeWaiter_ until onHandshakeComplete or failAll completes it.
asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::dial(asio::ip::udp::socket socket,
                                                                      asio::ip::udp::endpoint server,
                                                                      ConnectionConfig cfg) {
  auto conn = std::make_shared<Connection>(Private{}, std::move(socket), server, std::move(cfg));
  {
    std::lock_guard<std::mutex> lk(conn->registry_->mu);
    conn->registry_->live[conn.get()] = conn;
  }
  // Captures in co_await temporaries stay trivial: g++ 12 may destroy such
  // temporaries twice.
  Connection* raw = conn.get();
  Error err = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [raw](auto handler) {
        auto conn = raw->shared_from_this();
        asio::dispatch(conn->strand_, [conn, h = DoneHandler(std::move(handler))]() mutable {
          // The start time and the last-received time begin together, so idle and handshake timing
          // both count from the first flight.
          conn->started_ = steadyNow();
          conn->lastReceived_ = conn->started_;
          auto r = conn->start();
          if (!r) {
            h.complete(conn->strand_, r.error());
            return;
          }
          // The waiter is parked before receiving and sending begin, so anything those steps
          // trigger finds it in place.
          conn->handshakeWaiter_ = std::move(h);
          conn->startReceive();
          conn->flush();
          conn->armTimer();
        });
      },
      asio::use_awaitable);
  // An empty Error means the handshake finished and the server's parameters were accepted.
  if (err) co_return err;
  co_return conn;
}

// Picks a random 8-byte destination ID and keeps a copy in originalDcid_ for the later
// transport-parameter check. Initial keys are derived from that ID: reads use the server secret
// and writes use the client secret, stored in the first space.
Result<void> Connection::start() {
  uint8_t d[8];
  randomBytes(d);
  dcid_ = ConnectionId(d);
  originalDcid_ = dcid_;
  scid_ = localCids_.initial();
  InitialSecrets s = deriveInitialSecrets(dcid_.span());
  auto rx = DirectionKeys::fromSecret(Aead::Aes128Gcm, s.server);
  auto tx = DirectionKeys::fromSecret(Aead::Aes128Gcm, s.client);
  if (!rx || !tx) return makeError("initial keys");
  spaces_[0].rx = std::move(*rx);
  spaces_[0].tx = std::move(*tx);

  TransportParams local;
  // For example, the default 30 s becomes 30000.
  local.maxIdleTimeoutMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.maxIdleTimeout).count());
  local.initialMaxData = cfg_.initialConnectionReceiveWindow;
  local.initialMaxStreamDataBidiLocal = cfg_.initialStreamReceiveWindow;
  // Advertising zero bidirectional streams and zero credit for server-opened bidirectional streams
  // means the server may open only unidirectional streams. It may open up to maxIncomingUniStreams
  // of them.
  local.initialMaxStreamDataBidiRemote = 0;
  local.initialMaxStreamDataUni = cfg_.initialStreamReceiveWindow;
  local.initialMaxStreamsBidi = 0;
  local.initialMaxStreamsUni = cfg_.maxIncomingUniStreams;
  local.activeConnectionIdLimit = 4;
  local.maxUdpPayloadSize = 1452;
  local.initialSourceConnectionId = scid_;
  // When datagrams are disabled the parameter is left unset, so the server is not invited to send
  // DATAGRAM frames.
  if (cfg_.enableDatagrams) local.maxDatagramFrameSize = 65535;

  TlsClient::Callbacks cb;
  // The callbacks capture this; tls_ is owned by the connection, so they cannot run after it is
  // gone.
  cb.onSecrets = [this](Level l, Aead a, ByteView r, ByteView w) { onSecrets(l, a, r, w); };
  cb.onHandshakeData = [this](Level l, ByteView d) { onHandshakeData(l, d); };
  auto tls = TlsClient::make(cfg_.tls, local, std::move(cb));
  if (!tls) return tls.error();
  tls_ = std::move(*tls);
  // Starting TLS writes the first handshake bytes through onHandshakeData into a crypto send
  // buffer; they leave in dial's later flush.
  auto r = tls_->start();
  if (!r) return r.error();
  return {};
}

// An empty secret leaves that direction's keys as they were, and a key that fails to derive is
// skipped. For Application read keys, the next generation is derived ahead into appRxNext_.
void Connection::onSecrets(Level level, Aead aead, ByteView read, ByteView write) {
  SpaceState& sp = spaces_[index(spaceOf(level))];
  if (!read.empty()) {
    auto k = DirectionKeys::fromSecret(aead, read);
    if (k) sp.rx = std::move(*k);
    if (level == Level::Application && sp.rx) {
      auto n = sp.rx.next();
      if (n) appRxNext_ = std::move(*n);
    }
  }
  if (!write.empty()) {
    auto k = DirectionKeys::fromSecret(aead, write);
    if (k) sp.tx = std::move(*k);
  }
}

// Handshake bytes only queue here; they are framed and sent when packets are built.
void Connection::onHandshakeData(Level level, ByteView data) {
  spaces_[index(spaceOf(level))].cryptoSend->write(data);
}

// Each check must pass before peerParams_ is stored, so rejected parameters leave the defaults in
// place. retryScid_ decides the retry check: if it is set, a matching retry_source_connection_id
// is required; if it is unset, any retry_source_connection_id is rejected.
Result<void> Connection::applyPeerParams(const TransportParams& p) {
  // RFC 9000 §7.3: the connection IDs the server saw and chose must match.
  if (!p.originalDestinationConnectionId || !(*p.originalDestinationConnectionId == originalDcid_))
    return makeError("server's original_destination_connection_id does not match");
  if (!p.initialSourceConnectionId || !(*p.initialSourceConnectionId == dcid_))
    return makeError("server's initial_source_connection_id does not match");
  if (retryScid_) {
    if (!p.retrySourceConnectionId || !(*p.retrySourceConnectionId == *retryScid_))
      return makeError("server's retry_source_connection_id does not match");
  } else if (p.retrySourceConnectionId) {
    return makeError("unexpected retry_source_connection_id");
  }
  peerParams_ = p;
  // Send credit and the stream-opening limits come from the server's initial values; loss
  // detection takes its ack-delay settings.
  connCredit_.raise(p.initialMaxData);
  bidiLimit_.raise(p.initialMaxStreamsBidi);
  uniLimit_.raise(p.initialMaxStreamsUni);
  loss_.setPeerMaxAckDelay(std::chrono::milliseconds(p.maxAckDelayMs));
  loss_.setPeerAckDelayExponent(static_cast<uint8_t>(p.ackDelayExponent));
  if (p.statelessResetToken) peerCids_.setInitialResetToken(*p.statelessResetToken);
  localCids_.setPeerActiveLimit(p.activeConnectionIdLimit);
  return {};
}

// Every failure path below goes through terminate, whose failAll completes handshakeWaiter_ with
// the error, so dial returns that error.
void Connection::onHandshakeComplete() {
  handshakeComplete_ = true;
  if (trace_) fmt::print(stderr, "quic: handshake complete, alpn {}\n", tls_->alpn());
  alpn_ = tls_->alpn();
  if (!tls_->peerParams()) {
    closeWithTransportError(TransportError::TransportParameterError, "missing transport parameters");
    return;
  }
  auto r = applyPeerParams(*tls_->peerParams());
  if (!r) {
    closeWithTransportError(TransportError::TransportParameterError, r.error().message());
    return;
  }
  if (!cfg_.tls.alpn.empty() && alpn_.empty()) {
    // 0x100 + 120 = 0x178 is the TLS alert named in the reason, sent as a transport-level crypto
    // error.
    closeWithTransportError(static_cast<TransportError>(0x100 + 120), "no application protocol");
    return;
  }
  // An empty Error resumes dial with success.
  handshakeWaiter_.complete(strand_, Error());
}

// Repeat calls do nothing. Both key directions are cleared, and the loss detector drops what it
// tracked for the space.
void Connection::discardSpace(PnSpace s) {
  SpaceState& sp = spaces_[index(s)];
  if (sp.discarded) return;
  sp.discarded = true;
  sp.rx = DirectionKeys();
  sp.tx = DirectionKeys();
  loss_.discardSpace(s);
}

// The recorded error and the CONNECTION_CLOSE frame carry the same code and reason, marked as a
// transport error rather than an application error.
void Connection::closeWithTransportError(TransportError code, std::string reason, uint64_t frameType) {
  auto err = Error::make<ConnectionClosedError>(CloseSource::TransportError, false, static_cast<uint64_t>(code), reason);
  terminate(err, true, false, static_cast<uint64_t>(code), std::move(reason), frameType);
}

// ended_ makes this one-shot. endError_ is written under endMu_ because closed() and closeError()
// may be called from any thread. The CONNECTION_CLOSE goes out before the socket is closed.
// Waiters are failed next, the timer is stopped and the socket closed, and the remaining state is
// released in a later strand item.
void Connection::terminate(Error err, bool sendClose, bool application, uint64_t code, std::string reason,
                           uint64_t frameType) {
  if (ended_) return;
  if (trace_) fmt::print(stderr, "quic: end: {}\n", err.message());
  ended_ = true;
  {
    std::lock_guard<std::mutex> lk(endMu_);
    endError_ = err;
  }
  if (sendClose) {
    closePending_ = true;
    closeApplication_ = application;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    closeFrameType_ = frameType;
    sendCloseNow();
  }
  failAll(err);
  timer_.cancel();
  boost::system::error_code ec;
  // The error_code overload keeps a failing close from throwing.
  io_.socket().close(ec);
  // Queued after the completions failAll posted, so they run first.
  asio::post(strand_, [self = shared_from_this()] { self->releaseAfterEnd(); });
}

// Runs after every completion failAll posted, so handlers see their errors before the queues and
// streams they refer to are cleared.
void Connection::releaseAfterEnd() {
  // Streams still in use keep their own state through their Stream
  // objects; the rest (never accepted, or dropped by their users) go now.
  streams_.clear();
  acceptQueue_.clear();
  sendQueue_.clear();
  datagramsIn_.clear();
  datagramsOut_.clear();
  pathResponses_.clear();
}

// Called only from the service's shutdown, when no thread runs the context. No handler is invoked:
// each is moved into a local, and the locals are destroyed when the function returns. That happens
// after ended_, the error, the timer and the socket are settled.
void Connection::abandon() {
  std::vector<HandlerSlot<void(boost::system::error_code, size_t)>> io;
  std::vector<DoneHandler> done;
  std::vector<StreamHandler> accepts;
  std::vector<DatagramHandler> datagrams;
  // Moved out first: destroying a handler may destroy objects that call
  // back into this connection.
  done.push_back(std::move(handshakeWaiter_));
  for (auto& h : endWaiters_) done.push_back(std::move(h));
  endWaiters_.clear();
  for (auto& h : acceptWaiters_) accepts.push_back(std::move(h));
  acceptWaiters_.clear();
  for (auto& h : datagramWaiters_) datagrams.push_back(std::move(h));
  datagramWaiters_.clear();
  for (auto& [id, s] : streams_) {
    io.push_back(std::move(s->readHandler));
    io.push_back(std::move(s->writeHandler));
    s->readBufs.clear();
    s->writeBufs.clear();
    s->connectionGone = true;
    if (s->deadlineTimer) s->deadlineTimer->cancel();
  }
  // A connection already ended by terminate keeps its original error; only a still-open one is
  // marked closed locally.
  if (!ended_) {
    ended_ = true;
    std::lock_guard<std::mutex> lk(endMu_);
    endError_ = Error::make<ConnectionClosedError>(CloseSource::Local, false, 0, "event loop destroyed");
  }
  timer_.cancel();
  boost::system::error_code ec;
  io_.socket().close(ec);
}

// Fails every parked operation with err. Stream reads and writes get connectionClosed with 0
// bytes, accept waiters get a null stream, and datagram waiters get empty bytes.
void Connection::failAll(const Error& err) {
  handshakeWaiter_.complete(strand_, err);
  for (auto& [id, s] : streams_) {
    s->connectionGone = true;
    s->readHandler.complete(strand_, boost::system::error_code(StreamErrc::connectionClosed), size_t{0});
    s->writeHandler.complete(strand_, boost::system::error_code(StreamErrc::connectionClosed), size_t{0});
    if (s->deadlineTimer) s->deadlineTimer->cancel();
  }
  for (auto& w : acceptWaiters_) completeLater<std::shared_ptr<Stream>>(std::move(w), err, nullptr);
  acceptWaiters_.clear();
  for (auto& w : datagramWaiters_) completeLater<Bytes>(std::move(w), err, Bytes());
  datagramWaiters_.clear();
  for (auto& w : endWaiters_) w.complete(strand_, err);
  endWaiters_.clear();
}

// true once terminate or abandon has stored an error; an empty Error converts to false.
bool Connection::closed() const {
  std::lock_guard<std::mutex> lk(endMu_);
  return static_cast<bool>(endError_);
}

Error Connection::closeError() const {
  std::lock_guard<std::mutex> lk(endMu_);
  return endError_;
}

// An ended connection completes at once with its stored error; otherwise the handler waits in
// endWaiters_ until failAll runs. keep holds the connection across the suspension.
asio::awaitable<Error> Connection::waitClosed() {
  auto keep = shared_from_this();
  Connection* raw = this;
  Error result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(
      [raw](auto handler) {
        auto self = raw->shared_from_this();
        asio::dispatch(self->strand_, [self, h = DoneHandler(std::move(handler))]() mutable {
          if (self->ended_) {
            h.complete(self->strand_, self->closeError());
            return;
          }
          self->endWaiters_.push_back(std::move(h));
        });
      },
      asio::use_awaitable);
  co_return result;
}

asio::ip::udp::endpoint Connection::localEndpoint() const { return const_cast<UdpIo&>(io_).localEndpoint(); }
asio::ip::udp::endpoint Connection::remoteEndpoint() const { return peer_; }

// Returns 0 when the server did not advertise datagram support. It uses the real DCID length: with
// a 1200-byte packet, an 8-byte DCID and a 16-byte tag, room is 1200 − 13 − 16 − 3 = 1168. The
// result is also capped at the server's frame limit minus 3.
size_t Connection::maxDatagramPayload() const {
  if (!peerParams_.maxDatagramFrameSize) return 0;
  // Short header with a 20-byte DCID, 4-byte packet number, tag, frame header.
  size_t room = maxPacketSize_ - (1 + dcid_.len + 4) - kAeadTagLen - 3;
  return std::min<size_t>(room, peerParams_.maxDatagramFrameSize - 3);
}

// Runs on the strand; a null controller is ignored and the current one kept. The new controller
// gets the RTT source and the current datagram size before it replaces cc_. The flush then lets it
// pace whatever is already queued.
void Connection::setCongestionController(std::unique_ptr<congestion::CongestionController> cc) {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self, cc = std::move(cc)]() mutable {
    if (!cc) return;
    cc->SetRTTStatsProvider(&self->rtt_);
    // Path-MTU discovery may have raised the size before this controller came.
    if (self->maxPacketSize_ > PmtuConfig{}.baseSize)
      cc->SetMaxDatagramSize(static_cast<congestion::ByteCount>(self->maxPacketSize_));
    self->cc_ = std::move(cc);
    self->flush();
  });
}

// ---- streams ----

std::shared_ptr<StreamState> Connection::newStream(uint64_t id) {
  // Direction follows the ID bits. ID 0 (local, bidirectional) can read and write, ID 2 (local,
  // unidirectional) only writes, and ID 3 (server, unidirectional) only reads. Our receive window
  // comes from the config. Send credit comes from the server's parameters: its uni limit for our
  // uni streams, its bidi-remote limit for our bidi streams, and its bidi-local limit for streams
  // it opened.
  auto s = std::make_shared<StreamState>();
  s->id = id;
  bool local = isLocalStream(id);
  bool uni = isUniStream(id);
  s->canWrite = local || !uni;
  s->canRead = !local || !uni;
  if (s->canRead) {
    s->window = ReceiveWindow(cfg_.initialStreamReceiveWindow);
    s->recv = std::make_unique<RecvBuffer>(pool_, cfg_.initialStreamReceiveWindow);
  }
  if (s->canWrite) {
    uint64_t credit = 0;
    if (local) credit = uni ? peerParams_.initialMaxStreamDataUni : peerParams_.initialMaxStreamDataBidiRemote;
    else credit = peerParams_.initialMaxStreamDataBidiLocal;
    s->credit = SendCredit(credit);
    s->send = std::make_unique<SendBuffer>(pool_);
  }
  // A second call with the same ID replaces the earlier state in the map.
  streams_[id] = s;
  return s;
}

// The pointer is valid only until the stream is erased from streams_.
StreamState* Connection::findStream(uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Erases only a finished stream: both directions done, no parked handler, not queued to send, and
// no STOP_SENDING, RESET_STREAM or MAX_STREAM_DATA still due. Closing a server-opened
// unidirectional stream frees a slot in incomingUni_.
void Connection::maybeRemoveStream(StreamState& s) {
  if (!s.sendDone() || !s.recvDone() || s.readHandler || s.writeHandler || s.inSendQueue) return;
  if (s.stopSendingDue || s.resetDue || s.maxStreamDataDue) return;
  uint64_t id = s.id;
  if (!isLocalStream(id) && isUniStream(id)) incomingUni_.onStreamClosed();
  streams_.erase(id);
}

// The Stream holds the connection and the state strongly, and runs its completions on the strand's
// inner executor.
std::shared_ptr<Stream> Connection::wrap(const std::shared_ptr<StreamState>& s) {
  return std::make_shared<Stream>(shared_from_this(), s, strand_.get_inner_executor());
}

// The limit hands out a per-type index, and the ID is index*4 plus the type bits. For example, the
// third bidirectional stream (index 2) gets ID 8 and the first unidirectional one gets ID 2. When
// the limit is reached, only the bidirectional case flags a STREAMS_BLOCKED frame.
Result<std::shared_ptr<Stream>> Connection::doOpenStream(bool bidi) {
  if (ended_) return closeError();
  OutgoingStreamLimit& lim = bidi ? bidiLimit_ : uniLimit_;
  uint64_t index = 0;
  if (!lim.open(index)) {
    if (bidi) streamsBlockedBidiDue_ = true;
    flush();
    return Error::make<StreamLimitError>();
  }
  uint64_t id = index * 4 + (bidi ? 0 : 2);
  return wrap(newStream(id));
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::openStreamOnStrand(bool bidi) {
  auto keep = shared_from_this();
  Connection* raw = this;
  auto [err, s] = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error, std::shared_ptr<Stream>)>(
      [raw, bidi](auto handler) {
        auto self = raw->shared_from_this();
        // The result is posted rather than invoked, so the coroutine resumes in a later strand
        // item, not inside this dispatch.
        asio::dispatch(self->strand_, [self, bidi, h = std::move(handler)]() mutable {
          auto r = self->doOpenStream(bidi);
          Error e = r.error();
          std::shared_ptr<Stream> v = r.ok() ? *r : nullptr;
          asio::post(self->strand_, asio::append(std::move(h), e, v));
        });
      },
      asio::use_awaitable);
  if (err) co_return err;
  co_return s;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::openStream() { return openStreamOnStrand(true); }
asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::openUniStream() { return openStreamOnStrand(false); }

// A stream already queued is handed over even after the end, until releaseAfterEnd clears the
// queue. After that an ended connection fails the wait, and otherwise the handler waits in
// acceptWaiters_.
asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::acceptUniStream() {
  auto keep = shared_from_this();
  Connection* raw = this;
  auto [err, s] = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error, std::shared_ptr<Stream>)>(
      [raw](auto handler) {
        auto self = raw->shared_from_this();
        asio::dispatch(self->strand_, [self, h = StreamHandler(std::move(handler))]() mutable {
          if (!self->acceptQueue_.empty()) {
            auto st = self->acceptQueue_.front();
            self->acceptQueue_.pop_front();
            self->completeLater<std::shared_ptr<Stream>>(std::move(h), Error(), self->wrap(st));
            return;
          }
          if (self->ended_) {
            self->completeLater<std::shared_ptr<Stream>>(std::move(h), self->closeError(), nullptr);
            return;
          }
          self->acceptWaiters_.push_back(std::move(h));
        });
      },
      asio::use_awaitable);
  if (err) co_return err;
  co_return s;
}

// Runs on the strand via sendDatagram. A datagram over maxDatagramPayload fails, and one arriving
// when 1024 are already queued is dropped while still reporting success.
asio::awaitable<Result<void>> Connection::queueDatagram(Bytes data) {
  if (ended_) co_return closeError();
  if (data.size() > maxDatagramPayload()) co_return makeError("datagram too large");
  // A bounded queue: datagrams are unreliable, a full queue drops.
  if (datagramsOut_.size() < 1024) datagramsOut_.push_back(std::move(data));
  flush();
  co_return Result<void>();
}

asio::awaitable<Result<void>> Connection::sendDatagram(Bytes data) {
  auto self = shared_from_this();
  // co_spawn on the strand lets queueDatagram touch connection state from any calling thread.
  auto op = asio::co_spawn(strand_, self->queueDatagram(std::move(data)), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Same order as acceptUniStream: queued data first, then the end error, then waiting in
// datagramWaiters_.
asio::awaitable<Result<Bytes>> Connection::receiveDatagram() {
  auto keep = shared_from_this();
  Connection* raw = this;
  auto [err, d] = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error, Bytes)>(
      [raw](auto handler) {
        auto self = raw->shared_from_this();
        asio::dispatch(self->strand_, [self, h = DatagramHandler(std::move(handler))]() mutable {
          if (!self->datagramsIn_.empty()) {
            Bytes b = std::move(self->datagramsIn_.front());
            self->datagramsIn_.pop_front();
            self->completeLater<Bytes>(std::move(h), Error(), std::move(b));
            return;
          }
          if (self->ended_) {
            self->completeLater<Bytes>(std::move(h), self->closeError(), Bytes());
            return;
          }
          self->datagramWaiters_.push_back(std::move(h));
        });
      },
      asio::use_awaitable);
  if (err) co_return err;
  co_return std::move(d);
}

// Does nothing on an ended connection. The recorded error always carries appCode, even when the
// frame on the wire is the transport APPLICATION_ERROR used before the handshake completes.
void Connection::closeAsync(uint64_t appCode, std::string reason) {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self, appCode, reason = std::move(reason)]() mutable {
    if (self->ended_) return;
    auto err = Error::make<ConnectionClosedError>(CloseSource::Local, true, appCode, reason);
    if (self->handshakeComplete_) {
      self->terminate(err, true, true, appCode, std::move(reason));
    } else {
      // Before the handshake completes an application close is sent as a
      // transport APPLICATION_ERROR (RFC 9000 §10.2.3).
      self->terminate(err, true, false, static_cast<uint64_t>(TransportError::ApplicationError), "");
    }
  });
}

// From off the strand, closeAsync's dispatch queues the close first, and the empty coroutine
// spawned after it on the same strand completes only after it has run. On the strand, the dispatch
// runs inline.
asio::awaitable<void> Connection::close(uint64_t appCode, std::string reason) {
  closeAsync(appCode, std::move(reason));
  // Let the close run before returning.
  auto self = shared_from_this();
  auto op = asio::co_spawn(strand_, []() -> asio::awaitable<void> { co_return; }, asio::use_awaitable);
  co_await std::move(op);
}

// ---- stream operations ----

void Connection::streamWantsSend(StreamState& s) {
  // inSendQueue keeps each stream in sendQueue_ at most once.
  if (!s.inSendQueue) {
    s.inSendQueue = true;
    sendQueue_.push_back(s.id);
  }
}

// In wait-only mode the read copies nothing: it completes with 0 bytes as soon as data, FIN,
// reset, cancellation or the end would end the wait. Otherwise it copies from the receive buffer
// into the buffers in order. Delivered bytes are reported before a reset or EOF, which only a
// later read sees. Empty buffers complete at once with 0, and a read with nothing to deliver waits
// under its deadline.
void Connection::streamRead(const std::shared_ptr<StreamState>& sp) {
  StreamState& s = *sp;
  if (!s.readHandler) return;
  auto finish = [&](boost::system::error_code ec, size_t n) {
    s.readHandler.complete(strand_, ec, n);
    s.readBufs.clear();
  };
  if (s.readWaitOnly) {
    if (!s.canRead || s.readCancelled || s.recv->readable() > 0 || s.resetByPeer || s.recv->finished() ||
        s.connectionGone)
      return finish({}, 0);
    streamArmDeadline(sp);
    return;
  }
  if (!s.canRead) return finish(StreamErrc::readCancelled, 0);
  if (s.readCancelled) return finish(StreamErrc::readCancelled, 0);
  size_t n = 0;
  for (auto& b : s.readBufs) {
    uint8_t* dst = static_cast<uint8_t*>(b.data());
    size_t room = b.size();
    while (room > 0) {
      auto v = s.recv->peek();
      if (v.empty()) break;
      size_t k = std::min(room, v.size());
      std::memcpy(dst, v.data(), k);
      s.recv->consume(k);
      dst += k;
      room -= k;
      n += k;
    }
  }
  if (n > 0) {
    s.window.onConsumed(n);
    connWindow_.onConsumed(n);
    // Once the final size is known, more stream credit is pointless, so MAX_STREAM_DATA is only
    // queued before that.
    if (s.window.updateDue() && !s.recv->finalSizeKnown()) {
      s.maxStreamDataDue = true;
      streamWantsSend(s);
    }
    if (connWindow_.updateDue()) maxDataDue_ = true;
    finish({}, n);
    flush();
    return;
  }
  if (s.resetByPeer) {
    s.readDone = true;
    finish(StreamErrc::resetByPeer, 0);
    maybeRemoveStream(s);
    return;
  }
  if (s.recv->finished()) {
    s.readDone = true;
    finish(asio::error::eof, 0);
    maybeRemoveStream(s);
    return;
  }
  if (s.connectionGone) return finish(StreamErrc::connectionClosed, 0);
  size_t want = 0;
  for (auto& b : s.readBufs) want += b.size();
  if (want == 0) return finish({}, 0);
  streamArmDeadline(sp);
}

// A write takes only what fits under streamSendBuffer minus the unacknowledged bytes, so it may be
// partial. For example, with the 4 MiB default and 4 MiB − 1000 unacknowledged, a 3000-byte write
// completes with 1000. At or over the limit, the write waits under its deadline.
void Connection::streamWrite(const std::shared_ptr<StreamState>& sp) {
  StreamState& s = *sp;
  if (!s.writeHandler) return;
  auto finish = [&](boost::system::error_code ec, size_t n) {
    s.writeHandler.complete(strand_, ec, n);
    s.writeBufs.clear();
  };
  if (s.connectionGone) return finish(StreamErrc::connectionClosed, 0);
  if (!s.canWrite || s.resetDue || s.resetSent || s.finRequested) return finish(StreamErrc::writeCancelled, 0);
  if (s.stoppedByPeer) return finish(StreamErrc::stoppedByPeer, 0);
  uint64_t unacked = s.send->unacked();
  size_t total = 0;
  for (auto& b : s.writeBufs) total += b.size();
  if (total == 0) return finish({}, 0);
  if (unacked >= cfg_.streamSendBuffer) {
    streamArmDeadline(sp);
    return;
  }
  size_t room = static_cast<size_t>(cfg_.streamSendBuffer - unacked);
  size_t n = 0;
  for (auto& b : s.writeBufs) {
    if (room == 0) break;
    size_t k = std::min(room, b.size());
    s.send->write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), k));
    room -= k;
    n += k;
  }
  streamWantsSend(s);
  finish({}, n);
  flush();
}

// Queues the FIN once; does nothing after a reset, a previous FIN or the end.
void Connection::streamCloseWrite(const std::shared_ptr<StreamState>& sp) {
  StreamState& s = *sp;
  if (!s.canWrite || s.finRequested || s.resetDue || s.resetSent || ended_) return;
  s.finRequested = true;
  s.send->finish();
  streamWantsSend(s);
  flush();
}

// STOP_SENDING is only queued if the server has not already reset or finished the stream. A parked
// read then fails with readCancelled.
void Connection::streamCancelRead(const std::shared_ptr<StreamState>& sp, uint64_t code) {
  StreamState& s = *sp;
  if (!s.canRead || s.readCancelled || ended_) return;
  s.readCancelled = true;
  if (!s.resetByPeer && !(s.recv && s.recv->finished())) {
    s.stopSendingDue = true;
    s.stopSendingCode = code;
    streamWantsSend(s);
  }
  if (s.readHandler) streamRead(sp);
  flush();
  maybeRemoveStream(s);
}

// If every byte is already acknowledged there is nothing to abort, so no RESET_STREAM is queued.
// Otherwise a parked write fails through streamWrite's resetDue check.
void Connection::streamCancelWrite(const std::shared_ptr<StreamState>& sp, uint64_t code) {
  StreamState& s = *sp;
  if (!s.canWrite || s.resetDue || s.resetSent || ended_) return;
  if (s.send->allAcked()) return;
  s.resetDue = true;
  s.resetCode = code;
  streamWantsSend(s);
  if (s.writeHandler) streamWrite(sp);
  flush();
}

// Picks the earlier deadline of the directions that have a parked handler; TimePoint{} means no
// deadline. A deadline already past fires at once without a timer.
void Connection::streamArmDeadline(const std::shared_ptr<StreamState>& sp) {
  StreamState& s = *sp;
  TimePoint at{};
  if (s.readHandler && s.readDeadline != TimePoint{}) at = s.readDeadline;
  if (s.writeHandler && s.writeDeadline != TimePoint{} && (at == TimePoint{} || s.writeDeadline < at))
    at = s.writeDeadline;
  if (at == TimePoint{}) {
    if (s.deadlineTimer) s.deadlineTimer->cancel();
    return;
  }
  if (at <= steadyNow()) {
    streamDeadlineFired(sp);
    return;
  }
  if (!s.deadlineTimer) s.deadlineTimer = std::make_unique<asio::steady_timer>(strand_);
  // expires_at cancels any earlier wait, which then completes with an error code and returns early
  // below.
  s.deadlineTimer->expires_at(at);
  // Weak both ways: the timer belongs to the stream state, and a strong
  // reference in its own pending wait would keep the state (and its
  // buffers, which belong to the connection's pool) past the connection.
  std::weak_ptr<Connection> weak = weak_from_this();
  std::weak_ptr<StreamState> weakState = sp;
  s.deadlineTimer->async_wait([weak, weakState](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    auto state = weakState.lock();
    if (self && state) self->streamDeadlineFired(state);
  });
}

// Only the direction whose deadline has passed fails with timeout; a handler still parked in the
// other direction gets its timer rearmed.
void Connection::streamDeadlineFired(const std::shared_ptr<StreamState>& sp) {
  StreamState& s = *sp;
  TimePoint now = steadyNow();
  if (s.readHandler && s.readDeadline != TimePoint{} && s.readDeadline <= now) {
    s.readHandler.complete(strand_, boost::system::error_code(StreamErrc::timeout), size_t{0});
    s.readBufs.clear();
  }
  if (s.writeHandler && s.writeDeadline != TimePoint{} && s.writeDeadline <= now) {
    s.writeHandler.complete(strand_, boost::system::error_code(StreamErrc::timeout), size_t{0});
    s.writeBufs.clear();
  }
  if (s.readHandler || s.writeHandler) streamArmDeadline(sp);
}

// ---- Stream ----

uint64_t Stream::id_() const { return state_->id; }

// One read may be outstanding per stream; a second one fails with in_progress. On an ended
// connection connectionGone is set first, so the read fails straight away.
void Stream::initiateRead(std::vector<boost::asio::mutable_buffer> bufs, StreamState::IoHandler h, bool waitOnly) {
  auto c = conn_;
  auto s = state_;
  asio::dispatch(c->strand_, [c, s, bufs = std::move(bufs), h = std::move(h), waitOnly]() mutable {
    if (s->readHandler) {
      h.complete(c->strand_, boost::system::error_code(asio::error::in_progress), size_t{0});
      return;
    }
    s->readHandler = std::move(h);
    s->readBufs = std::move(bufs);
    s->readWaitOnly = waitOnly;
    if (c->ended_) s->connectionGone = true;
    c->streamRead(s);
  });
}

// Same rule as initiateRead: one write at a time, and an ended connection fails it at once.
void Stream::initiateWrite(std::vector<boost::asio::const_buffer> bufs, StreamState::IoHandler h) {
  auto c = conn_;
  auto s = state_;
  asio::dispatch(c->strand_, [c, s, bufs = std::move(bufs), h = std::move(h)]() mutable {
    if (s->writeHandler) {
      h.complete(c->strand_, boost::system::error_code(asio::error::in_progress), size_t{0});
      return;
    }
    s->writeHandler = std::move(h);
    s->writeBufs = std::move(bufs);
    if (c->ended_) s->connectionGone = true;
    c->streamWrite(s);
  });
}

void Stream::closeWrite() {
  auto c = conn_;
  auto s = state_;
  asio::dispatch(c->strand_, [c, s] { c->streamCloseWrite(s); });
}

void Stream::cancelRead(uint64_t code) {
  auto c = conn_;
  auto s = state_;
  asio::dispatch(c->strand_, [c, s, code] { c->streamCancelRead(s, code); });
}

void Stream::cancelWrite(uint64_t code) {
  auto c = conn_;
  auto s = state_;
  asio::dispatch(c->strand_, [c, s, code] { c->streamCancelWrite(s, code); });
}

// nullopt leaves that direction's deadline unchanged and TimePoint{} clears it; the timer is
// rearmed for the new values.
void Stream::setDeadlines(std::optional<TimePoint> r, std::optional<TimePoint> w) {
  auto c = conn_;
  auto s = state_;
  asio::dispatch(c->strand_, [c, s, r, w] {
    if (r) s->readDeadline = *r;
    if (w) s->writeDeadline = *w;
    c->streamArmDeadline(s);
  });
}

// Both directions get the same deadline, or only the named one.
void Stream::setDeadline(TimePoint t) { setDeadlines(t, t); }
void Stream::setReadDeadline(TimePoint t) { setDeadlines(t, std::nullopt); }
void Stream::setWriteDeadline(TimePoint t) { setDeadlines(std::nullopt, t); }

}  // namespace ovry::quic

