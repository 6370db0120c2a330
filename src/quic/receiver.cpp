// Receiving: datagrams are split into packets, packets decrypted (with
// key-phase changes followed), and frames dispatched to the state they touch.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "quic/connection.h"
#include "quic/packet.h"
#include "quic/stream.h"

namespace ovry::quic {

namespace {
// Bit 0 clear marks a stream this client opened, and bit 1 set marks a unidirectional one.
// Example: id 7 is a server-opened unidirectional stream.
bool isLocalStream(uint64_t id) { return (id & 1) == 0; }
bool isUniStream(uint64_t id) { return (id & 2) != 0; }

PacketType packetTypeOf(PnSpace s) {
  switch (s) {
    case PnSpace::Initial: return PacketType::Initial;
    case PnSpace::Handshake: return PacketType::Handshake;
    default: return PacketType::OneRtt;
  }
}

Level levelOf(PnSpace s) {
  switch (s) {
    case PnSpace::Initial: return Level::Initial;
    case PnSpace::Handshake: return Level::Handshake;
    default: return Level::Application;
  }
}
}  // namespace

// Callback style on purpose: the connection keeps itself alive through the
// pending receive, and the loop ends when the socket is closed.
void Connection::startReceive() {
  if (ended_) return;
  auto self = shared_from_this();
  // The handler runs on strand_, so receive handling is serialized with the connection's other
  // work.
  io_.asyncReceive(asio::bind_executor(strand_, [self](boost::system::error_code ec) { self->onReceive(ec, 0); }));
}

void Connection::onReceive(boost::system::error_code ec, size_t) {
  if (ended_) return;
  if (ec) {
    // These two errors mean the socket was closed. No new receive is posted, so the last self
    // reference goes.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    startReceive();  // ICMP errors and the like: the idle timer decides
    return;
  }
  // Everything queued (up to a bound) before answering, so ACKs cover more.
  io_.receive(
      [this](uint8_t* d, size_t len, const asio::ip::udp::endpoint& from) {
        // At most 64 datagrams per batch. Returning false stops draining once a datagram ended the
        // connection.
        onDatagram(d, len, from, steadyNow());
        return !ended_;
      },
      64);
  // One flush after the batch sends the ACKs and replies for all of it together.
  flush();
  startReceive();
}

void Connection::onDatagram(uint8_t* data, size_t len, const asio::ip::udp::endpoint& from, TimePoint now) {
  stats_.bytesReceived += len;
  // Whether this datagram carried the newest 1-RTT packet so far: only such a
  // datagram may move the connection to a new server address, so that a late
  // packet from the old address cannot pull it back.
  const AckTracker& appAcks = spaces_[index(PnSpace::AppData)].acks;
  // Snapshot taken before the packets are processed, so the check after the loop can tell whether
  // this datagram raised the largest 1-RTT number.
  const bool hadApp = appAcks.anyReceived();
  const uint64_t appLargest = appAcks.largestReceived();
  bool anyDecrypted = false;
  size_t off = 0;
  while (off < len && !ended_) {
    bool decrypted = false;
    // onPacket returns 0 to drop the rest of the datagram: an unparseable header, Version
    // Negotiation, Retry or a fatal error.
    size_t used = onPacket(data + off, len - off, now, decrypted);
    anyDecrypted |= decrypted;
    if (used == 0) break;
    off += used;
  }
  if (ended_) return;
  // Only a decrypted packet counts as life from the peer and restarts the idle and keep-alive
  // state.
  if (anyDecrypted) {
    lastReceived_ = now;
    idleStart_ = now;
    elicitedSinceReceive_ = false;
    keepAliveSent_ = false;
    // Path validation is off: the server's new address is taken at once.
    const bool newest = appAcks.anyReceived() && (!hadApp || appAcks.largestReceived() > appLargest);
    if (from != peer_ && handshakeComplete_ && newest) peer_ = from;
    return;
  }
  // A stateless reset is only looked for in datagrams where nothing decrypted.
  if (peerCids_.isStatelessReset(std::span<const uint8_t>(data, len))) {
    terminate(Error::make<ConnectionClosedError>(CloseSource::StatelessReset, false, 0, ""), false, false, 0, "");
  }
}

size_t Connection::onPacket(uint8_t* pkt, size_t len, TimePoint now, bool& decrypted) {
  // Short headers carry no connection-ID length, so the parser is given the length of our own ID.
  auto h = parsePacketHeader(ByteView(pkt, len), scid_.len);
  if (!h) return 0;
  switch (h->kind) {
    case PacketKind::VersionNegotiation: onVersionNegotiation(*h); return 0;
    case PacketKind::Retry: onRetry(*h, ByteView(pkt, h->packetLen)); return 0;
    case PacketKind::ZeroRtt: return h->packetLen;
    default: break;
  }
  // A packet for a connection ID that is not ours is skipped by length, and the rest of the
  // datagram is still read.
  if (!(h->dcid == scid_) && !localCids_.isLocal(h->dcid.span())) return h->packetLen;
  PnSpace space = h->kind == PacketKind::Initial     ? PnSpace::Initial
                  : h->kind == PacketKind::Handshake ? PnSpace::Handshake
                                                     : PnSpace::AppData;
  SpaceState& sp = spaces_[index(space)];
  if (sp.discarded || !sp.rx || !sp.rx.header) return h->packetLen;
  // 1-RTT packets that arrive before the handshake completes are dropped, not buffered.
  if (space == PnSpace::AppData && !handshakeComplete_) return h->packetLen;

  // Header protection is removed on a copy of the first bytes so that a
  // packet that fails to decrypt leaves the datagram as it was.
  uint8_t saved[kMaxConnectionIdLen + 64];
  // pnOffset + 4 covers the first byte and the longest packet number that header protection
  // changes, capped by the buffer size.
  size_t savedLen = std::min<size_t>(h->pnOffset + 4, sizeof saved);
  std::memcpy(saved, pkt, savedLen);
  auto pnLen = removeHeaderProtection(sp.rx.header, pkt, h->packetLen, h->pnOffset);
  if (!pnLen) return h->packetLen;
  uint64_t trunc = 0;
  for (size_t i = 0; i < *pnLen; ++i) trunc = (trunc << 8) | pkt[h->pnOffset + i];
  // The full packet number is rebuilt from the truncated one relative to the largest number
  // received in this space.
  uint64_t pn = decodePacketNumber(sp.acks.largestReceived(), sp.acks.anyReceived(), trunc, *pnLen);
  size_t hlen = h->pnOffset + *pnLen;
  // The packet must leave room for the AEAD tag after its header, or it is skipped.
  if (hlen + kAeadTagLen > h->packetLen) return h->packetLen;

  const PacketKey* key = &sp.rx.packet;
  bool phaseChange = false;
  if (space == PnSpace::AppData) {
    bool phase = (pkt[0] & 0x04) != 0;
    if (phase != rxKeyPhase_) {
      // A packet of the other phase numbered below the first packet of the current phase belongs
      // to the previous phase. Any other mismatch is tried with the next keys as a new phase, and
      // the rotation only happens if that decryption succeeds.
      if (appRxPrev_ && pn < firstPnInPhase_) {
        key = &appRxPrev_.packet;
      } else {
        key = &appRxNext_.packet;
        phaseChange = true;
      }
    }
  }
  auto plain = (key && *key) ? key->open(pn, ByteView(pkt, hlen), pkt + hlen, h->packetLen - hlen) : std::nullopt;
  if (!plain) {
    // Restoring the saved bytes undoes header-protection removal for the next attempt on this
    // datagram.
    std::memcpy(pkt, saved, savedLen);
    ++stats_.undecryptable;
    if (trace_) fmt::print(stderr, "quic: rx space {} undecryptable ({} bytes)\n", index(space), h->packetLen);
    return h->packetLen;
  }
  decrypted = true;
  ++stats_.packetsReceived;
  if (trace_) fmt::print(stderr, "quic: rx space {} pn {} len {}\n", index(space), pn, h->packetLen);
  // Reserved bits must be zero once protection is off (RFC 9000 §17.2, §17.3.1).
  uint8_t reserved = (pkt[0] & 0x80) ? (pkt[0] & 0x0c) : (pkt[0] & 0x18);
  if (reserved) {
    closeWithTransportError(TransportError::ProtocolViolation, "reserved header bits set");
    return 0;
  }
  if (phaseChange) {
    // The server started a key update (or answered ours): rotate read keys
    // and, if it was the server's idea, our write keys too.
    DirectionKeys next = std::move(appRxNext_);
    next.header = std::move(sp.rx.header);
    appRxPrev_ = std::move(sp.rx);
    sp.rx = std::move(next);
    auto n2 = sp.rx.next();
    if (n2) appRxNext_ = std::move(*n2);
    rxKeyPhase_ = !rxKeyPhase_;
    firstPnInPhase_ = pn;
    // If our write phase already equals the new read phase, this answered our own update.
    // Otherwise the write keys follow, unless no next keys can be derived.
    if (keyPhase_ != rxKeyPhase_) {
      auto nt = sp.tx.next();
      if (nt) {
        nt->header = std::move(sp.tx.header);
        sp.tx = std::move(*nt);
        keyPhase_ = rxKeyPhase_;
        packetsInPhase_ = 0;
      }
    }
    keyUpdateAcked_ = true;
    ++stats_.keyUpdates;
  }

  if (space == PnSpace::Initial && !receivedFromServer_) {
    receivedFromServer_ = true;
    dcid_ = h->scid;
    peerCids_.setInitial(h->scid);
  }
  // Duplicates are dropped only after decryption and any key rotation, and before frames run or
  // the number is recorded.
  if (sp.acks.isDuplicate(pn)) return h->packetLen;

  // packetDcid_ tells a RETIRE_CONNECTION_ID handler which ID this packet arrived on.
  packetDcid_ = h->dcid;
  bool ackEliciting = false;
  uint64_t badFrame = 0;
  TransportError e = onFrames(space, ByteView(pkt + hlen, *plain), now, ackEliciting, badFrame);
  // A frame handler may have ended the connection, and returning 0 stops the datagram loop.
  if (ended_) return 0;
  if (e != TransportError::NoError) {
    if (trace_) fmt::print(stderr, "quic: frame error {} in frame {:#x}\n", static_cast<uint64_t>(e), badFrame);
    closeWithTransportError(e, "frame error", badFrame);
    return 0;
  }
  // The packet is recorded for acknowledgement only after all its frames were accepted.
  sp.acks.onPacketReceived(pn, now, ackEliciting);
  return h->packetLen;
}

void Connection::onVersionNegotiation(const PacketHeader& h) {
  if (receivedFromServer_ || !(h.dcid == scid_)) return;
  auto versions = versionNegotiationVersions(h);
  // A list that includes v1 means the server does speak v1, so the packet is treated as not
  // genuine.
  for (uint32_t v : versions)
    if (v == kVersion1) return;  // a forged or stale packet: ignore it
  std::string list;
  for (uint32_t v : versions) list += fmt::format("{}{:#x}", list.empty() ? "" : ", ", v);
  terminate(errorf("version negotiation: server does not speak QUIC v1 (offers: {})", list), false, false, 0, "");
}

void Connection::onRetry(const PacketHeader& h, ByteView pkt) {
  // Only one Retry is accepted, and only before any other server packet. It must change the
  // connection ID, carry a token and pass the integrity check keyed by the original DCID.
  if (receivedFromServer_ || stats_.retried) return;
  if (!(h.dcid == scid_) || h.scid == originalDcid_ || h.token.empty()) return;
  if (!verifyRetry(pkt, originalDcid_.span())) return;
  stats_.retried = true;
  token_.assign(h.token.begin(), h.token.end());
  retryScid_ = h.scid;
  dcid_ = h.scid;
  // Initial keys derive from the DCID, so switching to the Retry's ID needs new Initial keys.
  InitialSecrets s = deriveInitialSecrets(dcid_.span());
  auto rx = DirectionKeys::fromSecret(Aead::Aes128Gcm, s.server);
  auto tx = DirectionKeys::fromSecret(Aead::Aes128Gcm, s.client);
  if (!rx || !tx) return;
  spaces_[0].rx = std::move(*rx);
  spaces_[0].tx = std::move(*tx);
  // Everything sent so far went to the old ID: send the ClientHello again.
  loss_.markAllLost(PnSpace::Initial, steadyNow(), *observer_, outcome_);
  outcome_.clear();
  flush();
}

TransportError Connection::onFrames(PnSpace space, ByteView payload, TimePoint now, bool& ackEliciting,
                                    uint64_t& badFrame) {
  if (payload.empty()) return TransportError::ProtocolViolation;
  FrameReader r(payload);
  Frame f;
  const PacketType pt = packetTypeOf(space);
  while (r.next(f)) {
    uint64_t type = frameTypeOf(f);
    // Set before each handler runs, so an error report names the frame that caused it.
    badFrame = type;
    if (!frameAllowedIn(type, pt)) return TransportError::ProtocolViolation;
    if (isAckEliciting(type)) ackEliciting = true;
    TransportError e = TransportError::NoError;
    if (auto* a = std::get_if<AckFrame>(&f)) {
      e = onAck(space, *a, now);
    } else if (auto* c = std::get_if<CryptoFrame>(&f)) {
      e = onCrypto(space, *c);
    } else if (auto* s = std::get_if<StreamFrame>(&f)) {
      e = onStream(*s);
    } else if (auto* rs = std::get_if<ResetStreamFrame>(&f)) {
      e = onResetStream(*rs);
    } else if (auto* ss = std::get_if<StopSendingFrame>(&f)) {
      e = onStopSending(*ss);
    } else if (auto* md = std::get_if<MaxDataFrame>(&f)) {
      // A MAX_DATA that raises the limit can free blocked data, so a flush is scheduled.
      if (connCredit_.raise(md->maximum)) scheduleFlush();
    } else if (auto* msd = std::get_if<MaxStreamDataFrame>(&f)) {
      e = onMaxStreamData(*msd);
    } else if (auto* ms = std::get_if<MaxStreamsFrame>(&f)) {
      (ms->bidi ? bidiLimit_ : uniLimit_).raise(ms->maximum);
    } else if (auto* nc = std::get_if<NewConnectionIdFrame>(&f)) {
      e = peerCids_.onNewConnectionId(*nc);
    } else if (auto* rc = std::get_if<RetireConnectionIdFrame>(&f)) {
      e = localCids_.onRetire(rc->sequence, packetDcid_.span());
    } else if (auto* pc = std::get_if<PathChallengeFrame>(&f)) {
      // At most 8 PATH_CHALLENGE payloads wait for an answer, and further ones are dropped.
      if (pathResponses_.size() < 8) pathResponses_.push_back(pc->data);
    } else if (auto* cc = std::get_if<ConnectionCloseFrame>(&f)) {
      onConnectionClose(*cc);
      return TransportError::NoError;
    } else if (std::holds_alternative<HandshakeDoneFrame>(f)) {
      // The first HANDSHAKE_DONE confirms the handshake and discards the Handshake space. Repeats
      // are ignored.
      if (!handshakeConfirmed_) {
        handshakeConfirmed_ = true;
        peerValidatedAddress_ = true;
        discardSpace(PnSpace::Handshake);
      }
    } else if (auto* d = std::get_if<DatagramFrame>(&f)) {
      onDatagramFrame(*d);
    }
    // PADDING, PING, NEW_TOKEN, PATH_RESPONSE and the BLOCKED frames need
    // no action here (PING only makes the packet ack-eliciting).
    if (e != TransportError::NoError) return e;
    if (ended_) return TransportError::NoError;
  }
  // The reader stops at a malformed frame. Its error code and frame type are returned instead of
  // NoError.
  if (r.failed()) {
    badFrame = r.error().frameType;
    return r.error().code;
  }
  return TransportError::NoError;
}

TransportError Connection::onAck(PnSpace space, const AckFrame& f, TimePoint now) {
  // An ACK in a Handshake packet is taken as proof that the peer validated our address.
  if (space == PnSpace::Handshake) peerValidatedAddress_ = true;
  TransportError e = loss_.onAckReceived(space, f, now, handshakeStatus(), *observer_, outcome_);
  if (e != TransportError::NoError) return e;
  replayOutcome();
  // An ACK reaching the first packet sent in the current write phase sets keyUpdateAcked_.
  if (space == PnSpace::AppData && !keyUpdateAcked_ && f.largestAcked >= txFirstPnInPhase_) keyUpdateAcked_ = true;
  return TransportError::NoError;
}

TransportError Connection::onCrypto(PnSpace space, const CryptoFrame& f) {
  SpaceState& sp = spaces_[index(space)];
  // Any buffer write error is reported as CRYPTO_BUFFER_EXCEEDED.
  TransportError e = sp.cryptoRecv->write(f.offset, f.data, false);
  if (e != TransportError::NoError) return TransportError::CryptoBufferExceeded;
  Bytes in;
  // Drains all contiguous handshake bytes, so TLS receives them in one call.
  while (true) {
    auto v = sp.cryptoRecv->peek();
    if (v.empty()) break;
    in.insert(in.end(), v.begin(), v.end());
    sp.cryptoRecv->consume(v.size());
  }
  if (in.empty()) return TransportError::NoError;
  auto r = tls_->provide(levelOf(space), in);
  if (!r) {
    // TLS alerts map to transport codes 0x100 plus the alert. Example: alert 40 gives 0x128.
    uint64_t code = 0x100 + tls_->alert();
    auto err = errorf("handshake: {}", r.error());
    terminate(err, true, false, code, "");
    // The error was already handled by terminate, so NoError keeps onPacket from sending a second
    // close.
    return TransportError::NoError;
  }
  if (!handshakeComplete_ && tls_->complete()) onHandshakeComplete();
  return TransportError::NoError;
}

TransportError Connection::streamForFrame(uint64_t id, bool receiving, bool sending, StreamState*& out) {
  out = nullptr;
  const bool local = isLocalStream(id);
  const bool uni = isUniStream(id);
  // idx counts streams within their kind. Example: id 14 is a local unidirectional stream with idx
  // 3.
  const uint64_t idx = id >> 2;
  if (local) {
    const OutgoingStreamLimit& lim = uni ? uniLimit_ : bidiLimit_;
    // A frame for one of our streams that was never opened is a stream-state error.
    if (idx >= lim.opened()) return TransportError::StreamStateError;
    if (uni && receiving) return TransportError::StreamStateError;
    // out may come back null for a stream already removed. Callers then ignore the frame.
    out = findStream(id);
    return TransportError::NoError;
  }
  if (!uni) return TransportError::StreamLimitError;  // we allow the server no bidirectional streams
  if (sending) return TransportError::StreamStateError;
  // incomingUni_ checks the index against the stream limit we granted.
  TransportError e = incomingUni_.onPeerStream(idx);
  if (e != TransportError::NoError) return e;
  if (idx >= peerUniOpened_) {
    // Opening a stream opens every lower-numbered one of its kind.
    for (uint64_t i = peerUniOpened_; i <= idx; ++i) {
      // i * 4 + 3 rebuilds the server-opened unidirectional ID. Example: idx 2 gives 11. Each new
      // stream goes to a waiting acceptor first, or else to the queue.
      auto s = newStream(i * 4 + 3);
      if (!acceptWaiters_.empty()) {
        auto h = std::move(acceptWaiters_.front());
        acceptWaiters_.pop_front();
        completeLater<std::shared_ptr<Stream>>(std::move(h), Error(), wrap(s));
      } else {
        acceptQueue_.push_back(s);
      }
    }
    peerUniOpened_ = idx + 1;
  }
  out = findStream(id);
  return TransportError::NoError;
}

void Connection::deliverReadable(StreamState& s) {
  auto it = streams_.find(s.id);
  if (it == streams_.end()) return;
  // Holding the shared pointer keeps the stream alive while its read handler runs.
  auto sp = it->second;
  if (s.readCancelled) {
    // Nobody will read: release the bytes at once so flow control moves on.
    while (true) {
      auto v = s.recv->peek();
      if (v.empty()) break;
      s.recv->consume(v.size());
      s.window.onConsumed(v.size());
      connWindow_.onConsumed(v.size());
    }
    // Consumed bytes may open enough connection window to make a MAX_DATA frame due.
    if (connWindow_.updateDue()) maxDataDue_ = true;
    maybeRemoveStream(s);
    return;
  }
  if (s.readHandler) streamRead(sp);
}

TransportError Connection::onStream(const StreamFrame& f) {
  StreamState* s = nullptr;
  TransportError e = streamForFrame(f.streamId, true, false, s);
  if (e != TransportError::NoError || !s) return e;
  if (!s->canRead) return TransportError::StreamStateError;
  uint64_t end = f.offset + f.data.size();
  // A stream offset cannot exceed the largest varint value.
  if (end > kMaxVarint) return TransportError::FlowControlError;
  uint64_t before = s->recv->highestReceived();
  e = s->window.onReceivedUpTo(end);
  if (e != TransportError::NoError) return e;
  // The connection window is charged only for bytes beyond the highest offset seen. Example:
  // highest 100 and a frame ending at 150 add 50.
  if (end > before) {
    e = connWindow_.onReceivedMore(end - before);
    if (e != TransportError::NoError) return e;
  }
  // After a peer reset, flow control is still counted but the data is discarded.
  if (s->resetByPeer) return TransportError::NoError;
  e = s->recv->write(f.offset, f.data, f.fin);
  if (e != TransportError::NoError) return e;
  deliverReadable(*s);
  return TransportError::NoError;
}

TransportError Connection::onResetStream(const ResetStreamFrame& f) {
  StreamState* s = nullptr;
  TransportError e = streamForFrame(f.streamId, true, false, s);
  if (e != TransportError::NoError || !s) return e;
  if (!s->canRead) return TransportError::StreamStateError;
  if (s->resetByPeer) return TransportError::NoError;
  uint64_t before = s->recv->highestReceived();
  e = s->window.onReceivedUpTo(f.finalSize);
  if (e != TransportError::NoError) return e;
  if (f.finalSize > before) {
    e = connWindow_.onReceivedMore(f.finalSize - before);
    if (e != TransportError::NoError) return e;
  }
  // Computed before reset changes the offsets. Example: final size 500 and 200 bytes read release
  // 300.
  uint64_t unread = f.finalSize - s->recv->readOffset();
  e = s->recv->reset(f.finalSize);
  if (e != TransportError::NoError) return e;
  // Bytes never read are released for connection flow control.
  connWindow_.onConsumed(unread);
  if (connWindow_.updateDue()) maxDataDue_ = true;
  s->resetByPeer = true;
  s->peerResetCode = f.errorCode;
  s->stopSendingDue = false;
  if (s->readHandler) streamRead(streams_[f.streamId]);
  // The stream is looked up again because the read handler may have removed it.
  if (auto* again = findStream(f.streamId)) {
    if (!again->readHandler && again->readCancelled) again->readDone = true;
    maybeRemoveStream(*again);
  }
  return TransportError::NoError;
}

TransportError Connection::onStopSending(const StopSendingFrame& f) {
  StreamState* s = nullptr;
  TransportError e = streamForFrame(f.streamId, false, true, s);
  if (e != TransportError::NoError || !s) return e;
  if (!s->canWrite) return TransportError::StreamStateError;
  s->stoppedByPeer = true;
  s->peerStopCode = f.errorCode;
  // STOP_SENDING triggers a RESET_STREAM with the peer's code, unless one is pending or sent, or
  // all data is already acknowledged.
  if (!s->resetDue && !s->resetSent && !s->send->allAcked()) {
    s->resetDue = true;
    s->resetCode = f.errorCode;
    streamWantsSend(*s);
  }
  if (s->writeHandler) streamWrite(streams_[f.streamId]);
  scheduleFlush();
  return TransportError::NoError;
}

TransportError Connection::onMaxStreamData(const MaxStreamDataFrame& f) {
  StreamState* s = nullptr;
  TransportError e = streamForFrame(f.streamId, false, true, s);
  if (e != TransportError::NoError || !s) return e;
  if (!s->canWrite) return TransportError::StreamStateError;
  // raise returns true only when the limit grows, so stale MAX_STREAM_DATA frames wake nothing.
  if (s->credit.raise(f.maximum)) {
    streamWantsSend(*s);
    scheduleFlush();
  }
  return TransportError::NoError;
}

void Connection::onConnectionClose(const ConnectionCloseFrame& f) {
  std::string reason(f.reason.begin(), f.reason.end());
  auto err = Error::make<ConnectionClosedError>(CloseSource::Peer, f.application, f.errorCode, reason);
  terminate(err, false, false, 0, "");
}

void Connection::onDatagramFrame(const DatagramFrame& f) {
  Bytes b(f.data.begin(), f.data.end());
  // A waiting reader gets the datagram directly, through completeLater, instead of the queue.
  if (!datagramWaiters_.empty()) {
    auto h = std::move(datagramWaiters_.front());
    datagramWaiters_.pop_front();
    completeLater<Bytes>(std::move(h), Error(), std::move(b));
    return;
  }
  // Unread datagrams are dropped oldest first once the queue is full.
  if (datagramsIn_.size() >= 1024) datagramsIn_.pop_front();
  datagramsIn_.push_back(std::move(b));
}

}  // namespace ovry::quic
