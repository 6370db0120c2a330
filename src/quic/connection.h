#pragma once
// A QUIC v1 client connection. All state lives on the connection's strand;
// the public operations hop onto it. The work is split by concern: this file
// and connection.cpp hold the state and the public operations, packetizer.cpp
// decides what goes into the next packets, receiver.cpp decrypts packets and
// dispatches frames, timers.cpp runs the one connection timer.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "congestion/congestion_controller.h"
#include "quic/ack_tracker.h"
#include "quic/cid_manager.h"
#include "quic/crypto.h"
#include "quic/errors.h"
#include "quic/flow_control.h"
#include "quic/handler_slot.h"
#include "quic/frames.h"
#include "quic/loss.h"
#include "quic/packet.h"
#include "quic/pmtu.h"
#include "quic/rtt.h"
#include "quic/stream_buffer.h"
#include "quic/tls.h"
#include "quic/transport_params.h"
#include "quic/udp_io.h"

namespace ovry::quic {

namespace asio = boost::asio;

struct ConnectionConfig {
  TlsConfig tls;
  uint64_t initialStreamReceiveWindow = kDefaultStreamReceiveWindow;
  uint64_t maxStreamReceiveWindow = kDefaultStreamReceiveWindow;
  uint64_t initialConnectionReceiveWindow = kDefaultConnReceiveWindow;
  uint64_t maxConnectionReceiveWindow = kDefaultConnReceiveWindow;
  Duration maxIdleTimeout = std::chrono::seconds(30);
  // Zero: no keep-alive PINGs.
  Duration keepAlivePeriod = std::chrono::seconds(10);
  Duration handshakeTimeout = std::chrono::seconds(10);
  bool disablePathMtuDiscovery = false;
  bool enableDatagrams = true;
  // Server-opened unidirectional streams we accept at a time (HTTP/3 needs three).
  uint64_t maxIncomingUniStreams = 16;
  // Start a key update after this many packets in one key phase; 0 never.
  uint64_t keyUpdateInterval = 0;
  // Bytes a stream may hold written but unacknowledged before writes wait.
  uint64_t streamSendBuffer = 4 * 1024 * 1024;
};

class Stream;
struct StreamState;
struct ConnectionRegistry;
class ConnectionService;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // Opens a connection on `socket` to `server` and completes once the
  // handshake has finished (or failed, or handshakeTimeout passed).
  static asio::awaitable<Result<std::shared_ptr<Connection>>> dial(asio::ip::udp::socket socket,
                                                                   asio::ip::udp::endpoint server,
                                                                   ConnectionConfig cfg);
  ~Connection();

  // Opens a bidirectional stream at once; a StreamLimitError when the
  // server's MAX_STREAMS is used up, a ConnectionClosedError after the end.
  asio::awaitable<Result<std::shared_ptr<Stream>>> openStream();
  asio::awaitable<Result<std::shared_ptr<Stream>>> openUniStream();
  // The next unidirectional stream the server opens.
  asio::awaitable<Result<std::shared_ptr<Stream>>> acceptUniStream();

  // Datagrams (RFC 9221). Sending drops the datagram when it cannot be
  // queued; it fails only when it is too large or the connection is gone.
  asio::awaitable<Result<void>> sendDatagram(Bytes data);
  // The next datagram; fails once the connection has ended.
  asio::awaitable<Result<Bytes>> receiveDatagram();
  // Largest datagram payload the server accepts and our packets can carry.
  size_t maxDatagramPayload() const;

  // Closes with an application error code; completes once the
  // CONNECTION_CLOSE has been sent. Idempotent.
  asio::awaitable<void> close(uint64_t appCode, std::string reason = {});
  // Fire-and-forget form, callable from any thread.
  void closeAsync(uint64_t appCode, std::string reason = {});

  // Installs a controller (on the strand): SetRTTStatsProvider first.
  void setCongestionController(std::unique_ptr<congestion::CongestionController> cc);

  bool closed() const;
  // Why the connection ended (empty while open).
  Error closeError() const;
  // Completes when the connection has ended.
  asio::awaitable<Error> waitClosed();

  asio::ip::udp::endpoint localEndpoint() const;
  asio::ip::udp::endpoint remoteEndpoint() const;
  std::string alpn() const { return alpn_; }
  const TransportParams& peerParams() const { return peerParams_; }
  Strand& strand() { return strand_; }

  // Figures for tests and benchmarks (read on the strand or after the end).
  struct Stats {
    uint64_t packetsSent = 0;
    uint64_t packetsReceived = 0;
    uint64_t packetsLost = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t keyUpdates = 0;
    uint64_t undecryptable = 0;
    bool retried = false;
  };
  Stats stats() const { return stats_; }
  const RttStats& rtt() const { return rtt_; }
  // The datagram size in use; path-MTU discovery raises it.
  size_t maxPacketSize() const { return maxPacketSize_; }

 private:
  friend class Stream;
  friend class ConnectionLossObserver;
  friend class ConnectionService;
  struct Private {};

 public:
  Connection(Private, asio::ip::udp::socket socket, asio::ip::udp::endpoint server, ConnectionConfig cfg);

 private:
  using DoneHandler = HandlerSlot<void(Error)>;
  using StreamHandler = HandlerSlot<void(Error, std::shared_ptr<Stream>)>;
  using DatagramHandler = HandlerSlot<void(Error, Bytes)>;

  struct SpaceState {
    DirectionKeys rx;
    DirectionKeys tx;
    bool discarded = false;
    AckTracker acks;
    uint64_t nextPn = 0;
    std::unique_ptr<SendBuffer> cryptoSend;
    std::unique_ptr<RecvBuffer> cryptoRecv;
  };

  // ---- connection.cpp ----
  Result<void> start();
  void onSecrets(Level level, Aead aead, ByteView read, ByteView write);
  void onHandshakeData(Level level, ByteView data);
  void onHandshakeComplete();
  Result<void> applyPeerParams(const TransportParams& p);
  void discardSpace(PnSpace s);
  // Ends the connection: `err` is the reason (a ConnectionClosedError);
  // `sendClose` queues our CONNECTION_CLOSE first.
  void terminate(Error err, bool sendClose, bool application, uint64_t code, std::string reason,
                 uint64_t frameType = 0);
  void closeWithTransportError(TransportError code, std::string reason, uint64_t frameType = 0);
  std::shared_ptr<StreamState> newStream(uint64_t id);
  StreamState* findStream(uint64_t id);
  void maybeRemoveStream(StreamState& s);
  void failAll(const Error& err);
  // After the end: lets go of stream state, queues and buffers nobody can
  // use any more (run as its own strand item, never under a caller that may
  // still hold a StreamState reference).
  void releaseAfterEnd();
  // The io_context is being destroyed and no handler will run again: drop
  // every parked handler. Those hold coroutine frames, which hold the
  // connection: without this they would keep each other alive for ever.
  void abandon();
  std::shared_ptr<Stream> wrap(const std::shared_ptr<StreamState>& s);

 public:
  Result<std::shared_ptr<Stream>> doOpenStream(bool bidi);

 private:
  asio::awaitable<Result<std::shared_ptr<Stream>>> openStreamOnStrand(bool bidi);
  asio::awaitable<Result<void>> queueDatagram(Bytes data);
  template <class T>
  void completeLater(HandlerSlot<void(Error, T)> h, Error e, T v) {
    h.complete(strand_, std::move(e), std::move(v));
  }

  // ---- stream operations (connection.cpp), on the strand ----
  void streamRead(const std::shared_ptr<StreamState>& s);
  void streamWrite(const std::shared_ptr<StreamState>& s);
  void streamCloseWrite(const std::shared_ptr<StreamState>& s);
  void streamCancelRead(const std::shared_ptr<StreamState>& s, uint64_t code);
  void streamCancelWrite(const std::shared_ptr<StreamState>& s, uint64_t code);
  void streamArmDeadline(const std::shared_ptr<StreamState>& s);
  void streamDeadlineFired(const std::shared_ptr<StreamState>& s);
  void streamWantsSend(StreamState& s);

  // ---- receiver.cpp ----
  void startReceive();
  void onReceive(boost::system::error_code ec, size_t n);
  void onDatagram(uint8_t* data, size_t len, const asio::ip::udp::endpoint& from, TimePoint now);
  // Returns the bytes the packet used (0: stop walking this datagram).
  size_t onPacket(uint8_t* pkt, size_t len, TimePoint now, bool& decrypted);
  void onRetry(const PacketHeader& h, ByteView pkt);
  void onVersionNegotiation(const PacketHeader& h);
  TransportError onFrames(PnSpace space, ByteView payload, TimePoint now, bool& ackEliciting, uint64_t& badFrame);
  TransportError onAck(PnSpace space, const AckFrame& f, TimePoint now);
  TransportError onCrypto(PnSpace space, const CryptoFrame& f);
  TransportError onStream(const StreamFrame& f);
  TransportError onResetStream(const ResetStreamFrame& f);
  TransportError onStopSending(const StopSendingFrame& f);
  TransportError onMaxStreamData(const MaxStreamDataFrame& f);
  void onConnectionClose(const ConnectionCloseFrame& f);
  void onDatagramFrame(const DatagramFrame& f);
  // Finds or creates the stream a frame names (null: frame to be ignored).
  TransportError streamForFrame(uint64_t id, bool receiving, bool sending, StreamState*& out);
  void deliverReadable(StreamState& s);

  // ---- packetizer.cpp ----
  void flush();
  // padTo > 0: PADDING fills the packet up to that many bytes (path-MTU probes).
  size_t buildPacket(PnSpace space, uint8_t* out, size_t cap, bool ccAllows, bool probe, TimePoint now,
                     size_t padTo = 0);
  bool spaceHasData(PnSpace space, bool ccAllows) const;
  size_t writeAppFrames(uint8_t* p, size_t cap, FrameList& frames, SentHistory& hist, bool& ackEliciting);
  size_t writeStreamFrames(uint8_t* p, size_t cap, FrameList& frames, SentHistory& hist);
  void onFrameAcked(PnSpace space, const SentFrame& f);
  void onFrameLost(PnSpace space, const SentFrame& f);
  void sendCloseNow();
  void maybeInitiateKeyUpdate();
  void scheduleFlush();
  void requeueCrypto(PnSpace space);

  // ---- pmtu_probe.cpp ----
  void maybeSendPmtuProbe(TimePoint now);
  // Before outcome_ reaches the controller: probes' acks raise the
  // datagram size, their losses leave the report.
  void takePmtuProbes(TimePoint now);

  // ---- timers.cpp ----
  void armTimer();
  void onTimer();
  void replayOutcome();
  TimePoint idleDeadline() const;
  HandshakeStatus handshakeStatus() const;

  // ---- state ----
  std::shared_ptr<ConnectionRegistry> registry_;
  Strand strand_;
  UdpIo io_;
  asio::ip::udp::endpoint peer_;
  ConnectionConfig cfg_;
  asio::steady_timer timer_;
  TimePoint timerAt_{};

  std::unique_ptr<TlsClient> tls_;
  std::array<SpaceState, kPnSpaceCount> spaces_;
  // 1-RTT key phases: rx_/tx_ in spaces_[AppData]; the next read keys are
  // derived ahead so a peer-started update can be tried at once.
  DirectionKeys appRxNext_;
  DirectionKeys appRxPrev_;
  bool keyPhase_ = false;    // the phase we send with
  bool rxKeyPhase_ = false;  // the phase the server sends with
  uint64_t packetsInPhase_ = 0;
  uint64_t firstPnInPhase_ = 0;    // first server packet number of the read phase
  uint64_t txFirstPnInPhase_ = 0;  // our first packet number of the write phase
  bool keyUpdateAcked_ = true;

  ConnectionId originalDcid_;
  ConnectionId dcid_;
  ConnectionId scid_;
  Bytes token_;
  bool receivedFromServer_ = false;
  bool handshakeComplete_ = false;
  bool handshakeConfirmed_ = false;
  bool peerValidatedAddress_ = false;
  TransportParams peerParams_;
  std::optional<ConnectionId> retryScid_;
  std::string alpn_;

  RttStats rtt_;
  LossDetector loss_;
  std::unique_ptr<congestion::CongestionController> cc_;
  AckOutcome outcome_;
  std::unique_ptr<LossObserver> observer_;
  int probesDue_[kPnSpaceCount] = {0, 0, 0};
  bool pingDue_ = false;

  PeerCids peerCids_;
  LocalCids localCids_;

  ChunkPool pool_;
  std::map<uint64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<uint64_t> sendQueue_;
  OutgoingStreamLimit bidiLimit_;
  OutgoingStreamLimit uniLimit_;
  IncomingStreamLimit incomingUni_;
  SendCredit connCredit_;
  ReceiveWindow connWindow_;
  bool maxDataDue_ = false;
  bool dataBlockedDue_ = false;
  bool streamsBlockedBidiDue_ = false;
  std::deque<std::shared_ptr<StreamState>> acceptQueue_;
  std::deque<StreamHandler> acceptWaiters_;
  std::deque<std::array<uint8_t, 8>> pathResponses_;

  std::deque<Bytes> datagramsOut_;
  std::deque<Bytes> datagramsIn_;
  std::deque<DatagramHandler> datagramWaiters_;

  TimePoint lastReceived_{};
  TimePoint lastAckElicitingSent_{};
  TimePoint idleStart_{};
  bool elicitedSinceReceive_ = false;
  bool keepAliveSent_ = false;
  bool flushPosted_ = false;
  ConnectionId packetDcid_;
  uint64_t peerUniOpened_ = 0;
  TimePoint started_{};
  bool closePending_ = false;  // our CONNECTION_CLOSE still to be sent
  bool closeApplication_ = false;
  uint64_t closeCode_ = 0;
  uint64_t closeFrameType_ = 0;
  std::string closeReason_;
  bool ended_ = false;
  mutable std::mutex endMu_;
  Error endError_;
  std::vector<DoneHandler> endWaiters_;
  DoneHandler handshakeWaiter_;

  std::vector<uint8_t> rxBuf_;
  asio::ip::udp::endpoint rxFrom_;
  std::array<uint8_t, 1500> txBuf_{};
  PmtuDiscovery pmtu_;
  size_t maxPacketSize_ = PmtuConfig{}.baseSize;
  Stats stats_;
  bool trace_ = false;  // OVRY_QUIC_TRACE=1: packet-level trace on stderr
};

}  // namespace ovry::quic
