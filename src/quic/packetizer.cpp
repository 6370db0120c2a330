// Sending: what goes into the next packets of each packet-number space,
// coalescing them into datagrams, and what happens to the content of packets
// once they are acknowledged or lost.

#include <boost/asio/post.hpp>

#include <cstring>

#include "quic/connection.h"
#include "quic/packet.h"
#include "quic/stream.h"

namespace ovry::quic {

namespace {
// Converts the transport clock's time point to the congestion module's duration type.
congestion::TimePoint ccTime(TimePoint t) { return std::chrono::time_point_cast<congestion::Duration>(t); }

// Turns the UINT64_MAX "nothing acknowledged yet" marker into nullopt, which is the form
// packetNumberLength expects.
std::optional<uint64_t> largestAckedOf(const LossDetector& l, PnSpace s) {
  uint64_t v = const_cast<LossDetector&>(l).largestAcked(s);
  if (v == UINT64_MAX) return std::nullopt;
  return v;
}
}  // namespace

// flushPosted_ merges any number of requests into one posted flush. The shared pointer keeps the
// connection alive until the handler runs. The flag is cleared before flush runs, so flush can
// post a follow-up itself, as it does after 64 datagrams.
void Connection::scheduleFlush() {
  if (flushPosted_) return;
  flushPosted_ = true;
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    self->flushPosted_ = false;
    self->flush();
  });
}

// When congestion control forbids sending this returns false, so only ACKs, probes or a close can
// start a packet. Pending CRYPTO data counts in every space. Control, stream and datagram work
// counts only in AppData after the handshake.
bool Connection::spaceHasData(PnSpace space, bool ccAllows) const {
  const SpaceState& sp = spaces_[index(space)];
  if (!ccAllows) return false;
  if (sp.cryptoSend->hasPending(UINT64_MAX)) return true;
  if (space != PnSpace::AppData) return false;
  if (!handshakeComplete_) return false;
  return maxDataDue_ || connWindow_.resendDue() || incomingUni_.updateDue() || dataBlockedDue_ ||
         streamsBlockedBidiDue_ || const_cast<PeerCids&>(peerCids_).hasRetirement() || !pathResponses_.empty() ||
         !datagramsOut_.empty() || !sendQueue_.empty() || pingDue_;
}

// Each pass builds one datagram, coalescing Initial, Handshake and AppData packets in that order.
// The loop ends when no space has anything to send or the I/O layer refuses the datagram. Queued
// sends are then pushed out and the loss timer is re-armed.
void Connection::flush() {
  if (ended_) return;
  TimePoint now = steadyNow();
  maybeSendPmtuProbe(now);
  int datagrams = 0;
  while (true) {
    if (++datagrams > 64) {
      // Let received packets in before building more.
      scheduleFlush();
      break;
    }
    bool ccAllows = cc_->CanSend(static_cast<congestion::ByteCount>(loss_.bytesInFlight()));
    // Exhausted pacing budget is treated like a full window. Probes still go out because
    // buildPacket gets ccAllows || probe.
    if (ccAllows && !cc_->HasPacingBudget(ccTime(now))) ccAllows = false;
    size_t len = 0;
    uint8_t* const buf = io_.sendSlot();
    for (PnSpace s : {PnSpace::Initial, PnSpace::Handshake, PnSpace::AppData}) {
      // Coalescing stops below 64 bytes of room; buildPacket refuses such small buffers anyway.
      if (maxPacketSize_ - len < 64) break;
      bool probe = probesDue_[index(s)] > 0;
      size_t n = buildPacket(s, buf + len, maxPacketSize_ - len, ccAllows || probe, probe, now);
      // A probe counts as sent only when a packet was actually built.
      if (n && probe) --probesDue_[index(s)];
      len += n;
      // A built Initial packet is padded to fill the datagram, so no later space could fit.
      if (n && s == PnSpace::Initial) break;  // padded to the whole datagram
    }
    if (len == 0) break;
    if (!io_.commit(len, peer_)) break;
    stats_.bytesSent += len;
  }
  io_.flushSends();
  armTimer();
}

// Returns the packet's size, or 0 when nothing was built. The steps run in this order: header,
// frames, padding, Length, sealing, header protection, then recording in loss detection and the
// congestion controller.
size_t Connection::buildPacket(PnSpace space, uint8_t* out, size_t cap, bool ccAllows, bool probe, TimePoint now,
                               size_t padTo) {
  SpaceState& sp = spaces_[index(space)];
  if (sp.discarded || !sp.tx) return 0;
  if (space == PnSpace::AppData && !handshakeComplete_) return 0;
  // An ACK is due when there are unacknowledged received packets and either an immediate ACK is
  // requested or the deadline has passed. A zero TimePoint means no deadline is set.
  const bool ackDue = sp.acks.hasNewPackets() &&
                      (sp.acks.ackNow() || (sp.acks.ackDeadline() != TimePoint{} && sp.acks.ackDeadline() <= now));
  const bool hasData = spaceHasData(space, ccAllows);
  if (!ackDue && !hasData && !probe && !closePending_) return 0;
  if (cap < 64) return 0;

  const uint64_t pn = sp.nextPn;
  // The packet-number length depends on the largest packet number the peer has acknowledged in
  // this space.
  const size_t pnLen = packetNumberLength(pn, largestAckedOf(loss_, space));
  size_t hlen;
  if (space == PnSpace::AppData) {
    hlen = writeShortHeader(out, dcid_, keyPhase_, pn, pnLen);
  } else {
    hlen = writeLongHeader(out, space == PnSpace::Initial ? PacketType::Initial : PacketType::Handshake, dcid_, scid_,
                           space == PnSpace::Initial ? ByteView(token_) : ByteView(), pn, pnLen);
  }
  // The frames need room for the AEAD tag plus at least 8 bytes.
  if (hlen + kAeadTagLen + 8 > cap) return 0;
  uint8_t* p = out + hlen;
  const size_t room = cap - hlen - kAeadTagLen;
  size_t used = 0;
  SentHistory& hist = loss_.history(space);
  FrameList frames;
  bool eliciting = false;

  // While a close is pending, the packet carries only the close frame. An application close sent
  // in Initial or Handshake is sent as the transport ApplicationError code, and the reason goes
  // only into AppData, cut to 256 bytes.
  if (closePending_) {
    ConnectionCloseFrame cf;
    cf.application = closeApplication_ && space == PnSpace::AppData;
    cf.errorCode = (closeApplication_ && space != PnSpace::AppData)
                       ? static_cast<uint64_t>(TransportError::ApplicationError)
                       : closeCode_;
    cf.frameType = closeFrameType_;
    std::string_view reason = space == PnSpace::AppData ? std::string_view(closeReason_) : std::string_view();
    if (reason.size() > 256) reason = reason.substr(0, 256);
    cf.reason = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    used += writeFrame(cf, std::span<uint8_t>(p, room));
  } else {
    // ACKs are written even when congestion control blocks data. The recorded largest acknowledged
    // number comes back through onAckAcked. ACK-only packets are not ack-eliciting.
    if (sp.acks.hasNewPackets()) {
      size_t n = sp.acks.writeAck(std::span<uint8_t>(p, room), now);
      if (n) {
        used += n;
        uint64_t largest = sp.acks.onAckSent();
        hist.append(frames, SentFrame{SentFrameKind::Ack, false, 0, largest, 0});
      }
    }
    if (ccAllows) {
      SendBuffer& cs = *sp.cryptoSend;
      SendBuffer::Piece piece;
      // CRYPTO frames are written until 16 bytes or fewer remain, or until the next piece's header
      // leaves no room for data.
      while (room - used > 16 && cs.next(room - used, UINT64_MAX, piece)) {
        uint64_t fit = cryptoDataFitting(piece.offset, room - used);
        if (fit == 0) break;
        piece.length = std::min(piece.length, fit);
        used += writeCryptoFrameHeader(std::span<uint8_t>(p + used, room - used), piece.offset, piece.length);
        cs.copy(piece.offset, std::span<uint8_t>(p + used, piece.length));
        used += piece.length;
        cs.onSent(piece);
        hist.append(frames, SentFrame{SentFrameKind::Crypto, false, 0, piece.offset, piece.length});
        eliciting = true;
      }
      if (space == PnSpace::AppData) used += writeAppFrames(p + used, room - used, frames, hist, eliciting);
    }
    // A PING makes a probe ack-eliciting when it carried nothing else. A PING requested through
    // pingDue_ goes only in AppData.
    if ((probe && !eliciting) || (pingDue_ && space == PnSpace::AppData)) {
      if (room - used >= 1) {
        p[used++] = 0x01;  // PING
        hist.append(frames, SentFrame{SentFrameKind::Ping, false, 0, 0, 0});
        eliciting = true;
        if (space == PnSpace::AppData) pingDue_ = false;
      }
    }
  }
  // Nothing was written, so the frame records appended to the history are released.
  if (used == 0) {
    hist.release(frames);
    return 0;
  }
  // The header-protection sample needs 4 bytes after the packet number's
  // start; a datagram with an Initial packet must reach 1200 bytes.
  size_t minPayload = pnLen < 4 ? 4 - pnLen : 0;
  if (space == PnSpace::Initial) {
    // Example: hlen 50 with a 16-byte tag wants 1200 - 50 - 16 = 1134 payload bytes, capped by the
    // room left.
    size_t want = kMinInitialDatagram > hlen + kAeadTagLen ? kMinInitialDatagram - hlen - kAeadTagLen : 0;
    minPayload = std::max(minPayload, std::min(want, room));
  }
  if (padTo > hlen + kAeadTagLen) minPayload = std::max(minPayload, std::min(padTo - hlen - kAeadTagLen, room));
  if (used < minPayload) {
    // Zero bytes are PADDING frames.
    std::memset(p + used, 0, minPayload - used);
    used = minPayload;
  }
  // The Length field sits just before the packet number at hlen - pnLen and covers the packet
  // number, the payload and the tag.
  if (space != PnSpace::AppData) setLongHeaderLength(out, hlen - pnLen, pnLen + used + kAeadTagLen);
  // If sealing fails, nothing is recorded and the packet number is not used up.
  if (!sp.tx.packet.seal(pn, ByteView(out, hlen), p, used)) {
    hist.release(frames);
    return 0;
  }
  // Header protection is applied after sealing because its sample is taken from the ciphertext.
  applyHeaderProtection(sp.tx.header, out, hlen - pnLen, pnLen);
  const size_t size = hlen + used + kAeadTagLen;
  if (trace_) fmt::print(stderr, "quic: tx space {} pn {} len {}{}\n", index(space), pn, size, eliciting ? " eliciting" : "");
  ++sp.nextPn;
  ++stats_.packetsSent;

  // Close packets are not recorded in the loss history or the congestion controller.
  if (closePending_) {
    hist.release(frames);
    return size;
  }
  SentPacket sent;
  sent.pn = pn;
  sent.timeSent = now;
  sent.size = static_cast<uint32_t>(size);
  sent.ackEliciting = eliciting;
  sent.frames = frames;
  // Loss detection records the packet first, so the bytes in flight passed to OnPacketSent already
  // include it.
  loss_.onPacketSent(space, sent);
  cc_->OnPacketSent(ccTime(now), static_cast<congestion::ByteCount>(loss_.bytesInFlight()),
                    static_cast<congestion::PacketNumber>(pn), static_cast<congestion::ByteCount>(size), eliciting);
  if (eliciting) {
    lastAckElicitingSent_ = now;
    // idleStart_ is set by the first ack-eliciting packet since the last receive; later ones leave
    // it alone.
    if (!elicitedSinceReceive_) {
      idleStart_ = now;
      elicitedSinceReceive_ = true;
    }
  }
  if (space == PnSpace::AppData) {
    // Counts AppData packets in the current key phase; this count is what can start a key update.
    ++packetsInPhase_;
    maybeInitiateKeyUpdate();
  }
  // RFC 9001 §4.9.1: the client drops Initial keys once it sends a Handshake packet.
  if (space == PnSpace::Handshake && !spaces_[index(PnSpace::Initial)].discarded) discardSpace(PnSpace::Initial);
  return size;
}

size_t Connection::writeAppFrames(uint8_t* p, size_t cap, FrameList& frames, SentHistory& hist, bool& eliciting) {
  size_t used = 0;
  // writeFrame returns 0 when the frame does not fit. The frame is then skipped and its due flag
  // stays set for a later packet.
  auto put = [&](const Frame& f, const SentFrame& rec) -> bool {
    size_t n = writeFrame(f, std::span<uint8_t>(p + used, cap - used));
    if (n == 0) return false;
    used += n;
    hist.append(frames, rec);
    eliciting = true;
    return true;
  };
  if (maxDataDue_ || connWindow_.resendDue() || connWindow_.updateDue()) {
    // The stored value is resent only when no new update is due; otherwise a fresh limit is taken.
    // maxDataDue_ is cleared only when the frame was written.
    uint64_t limit = connWindow_.resendDue() && !connWindow_.updateDue() ? connWindow_.takeResend() : connWindow_.takeUpdate();
    if (put(MaxDataFrame{limit}, SentFrame{SentFrameKind::MaxData, false, 0, limit, 0})) maxDataDue_ = false;
  }
  if (incomingUni_.updateDue()) {
    uint64_t m = incomingUni_.takeUpdate();
    put(MaxStreamsFrame{false, m}, SentFrame{SentFrameKind::MaxStreamsUni, false, 0, m, 0});
  }
  if (streamsBlockedBidiDue_) {
    // takeBlocked decides whether STREAMS_BLOCKED is sent; the due flag is cleared in either case.
    if (bidiLimit_.takeBlocked()) {
      uint64_t m = bidiLimit_.max();
      put(StreamsBlockedFrame{true, m}, SentFrame{SentFrameKind::StreamsBlockedBidi, false, 0, m, 0});
    }
    streamsBlockedBidiDue_ = false;
  }
  if (dataBlockedDue_) {
    uint64_t m = connCredit_.limit();
    put(DataBlockedFrame{m}, SentFrame{SentFrameKind::DataBlocked, false, 0, m, 0});
    dataBlockedDue_ = false;
  }
  while (peerCids_.hasRetirement() && cap - used > 10) {
    uint64_t seq = peerCids_.takeRetirement();
    put(RetireConnectionIdFrame{seq}, SentFrame{SentFrameKind::RetireConnectionId, false, seq, 0, 0});
  }
  LocalCids::Issue issue;
  // A NEW_CONNECTION_ID frame is started only with more than 48 bytes of room.
  while (cap - used > 48 && localCids_.nextToIssue(issue)) {
    NewConnectionIdFrame f;
    f.sequence = issue.seq;
    f.retirePriorTo = issue.retirePriorTo;
    f.connectionId = issue.cid.span();
    f.resetToken = issue.token;
    put(f, SentFrame{SentFrameKind::NewConnectionId, false, issue.seq, 0, 0});
  }
  // PATH_RESPONSE frames are answered in arrival order while more than 9 bytes remain.
  while (!pathResponses_.empty() && cap - used > 9) {
    PathResponseFrame f;
    f.data = pathResponses_.front();
    pathResponses_.pop_front();
    put(f, SentFrame{SentFrameKind::PathResponse, false, 0, 0, 0});
  }
  while (!datagramsOut_.empty()) {
    const Bytes& d = datagramsOut_.front();
    size_t need = datagramFrameHeaderSize(d.size(), true) + d.size();
    // A datagram too big for any packet is dropped. One that fits a packet but not this one stops
    // the loop, so later datagrams keep their order.
    if (need > maxPacketSize_ - 64) {
      datagramsOut_.pop_front();  // can never fit
      continue;
    }
    if (need > cap - used) break;
    DatagramFrame f;
    f.data = d;
    put(f, SentFrame{SentFrameKind::Datagram, false, 0, 0, 0});
    datagramsOut_.pop_front();
  }
  // Every frame a stream writes (STREAM, RESET_STREAM, STOP_SENDING,
  // MAX_STREAM_DATA, STREAM_DATA_BLOCKED) is ack-eliciting, also when it
  // emptied the send queue: a packet with the last data of a stream must
  // count in flight and be covered by the probe timer, or its loss goes
  // unnoticed until something else is sent.
  const size_t streamBytes = writeStreamFrames(p + used, cap - used, frames, hist);
  used += streamBytes;
  if (streamBytes > 0) eliciting = true;
  return used;
}

// Visits each stream queued at the start at most once, in queue order. A stream with work left
// goes back to the tail. When the packet fills, the stream goes back to the front and the loop
// stops, so it leads the next packet.
size_t Connection::writeStreamFrames(uint8_t* p, size_t cap, FrameList& frames, SentHistory& hist) {
  size_t used = 0;
  size_t rounds = sendQueue_.size();
  for (size_t i = 0; i < rounds && cap - used > 24; ++i) {
    uint64_t id = sendQueue_.front();
    sendQueue_.pop_front();
    auto it = streams_.find(id);
    // Ids of streams that no longer exist are dropped from the queue.
    if (it == streams_.end()) continue;
    auto sp = it->second;
    StreamState& s = *sp;
    // The in-queue flag is cleared here and set again below only if the stream goes back into the
    // queue.
    s.inSendQueue = false;
    bool full = false;
    auto put = [&](const Frame& f, const SentFrame& rec) -> bool {
      size_t n = writeFrame(f, std::span<uint8_t>(p + used, cap - used));
      if (n == 0) {
        full = true;
        return false;
      }
      used += n;
      hist.append(frames, rec);
      return true;
    };
    if (s.stopSendingDue && put(StopSendingFrame{id, s.stopSendingCode},
                                SentFrame{SentFrameKind::StopSending, false, id, s.stopSendingCode, 0}))
      s.stopSendingDue = false;
    // MAX_STREAM_DATA is sent only while the receive side still needs credit. Once the final size
    // is known or reading is cancelled, the due flag is cleared without sending.
    if (!full && s.canRead && s.recv && !s.recv->finalSizeKnown() && !s.readCancelled &&
        (s.maxStreamDataDue || s.window.resendDue())) {
      uint64_t limit = s.window.updateDue() ? s.window.takeUpdate() : s.window.takeResend();
      if (put(MaxStreamDataFrame{id, limit}, SentFrame{SentFrameKind::MaxStreamData, false, id, limit, 0}))
        s.maxStreamDataDue = false;
    } else if (s.maxStreamDataDue && (!s.recv || s.recv->finalSizeKnown() || s.readCancelled)) {
      s.maxStreamDataDue = false;
    }
    if (!full && s.resetDue) {
      // On the first reset the final size is fixed at the current send offset and buffered data is
      // given up. A resent RESET_STREAM reuses the same final size.
      if (!s.resetSent) {
        s.resetFinalSize = s.send->sendOffset();
        s.send->abandon();
      }
      if (put(ResetStreamFrame{id, s.resetCode, s.resetFinalSize},
              SentFrame{SentFrameKind::ResetStream, false, id, s.resetCode, s.resetFinalSize})) {
        s.resetDue = false;
        s.resetSent = true;
      }
    }
    if (!full && s.canWrite && !s.resetSent && !s.resetDue) {
      SendBuffer& sb = *s.send;
      // Example: stream limit 10000, send offset 4000 and 2000 bytes of connection credit give a
      // limit of min(10000, 6000) = 6000.
      const uint64_t limit = std::min(s.credit.limit(), sb.sendOffset() + connCredit_.available());
      SendBuffer::Piece piece;
      while (cap - used > 16 && sb.next(cap - used, limit, piece)) {
        uint64_t fit = streamDataFitting(id, piece.offset, cap - used, true);
        // A piece cut to fit loses its FIN, because the FIN belongs to the end of the unsent data.
        if (piece.length > fit) {
          piece.length = fit;
          piece.fin = false;
        }
        // A zero-length frame is allowed only to carry a FIN, and only if its header fits.
        if (piece.length == 0 && (!piece.fin || streamFrameHeaderSize(id, piece.offset, 0, true) > cap - used)) {
          full = true;
          break;
        }
        used += writeStreamFrameHeader(std::span<uint8_t>(p + used, cap - used), id, piece.offset, piece.length,
                                       piece.fin, true);
        sb.copy(piece.offset, std::span<uint8_t>(p + used, piece.length));
        used += piece.length;
        sb.onSent(piece);
        // Retransmitted bytes were charged the first time they were sent, so they use no new
        // credit.
        if (!piece.retransmission) {
          s.credit.consume(piece.length);
          connCredit_.consume(piece.length);
        }
        hist.append(frames, SentFrame{SentFrameKind::Stream, piece.fin, id, piece.offset, piece.length});
      }
      // takeBlocked limits STREAM_DATA_BLOCKED to one frame per limit value.
      if (sb.blockedBy(s.credit.limit()) && s.credit.takeBlocked()) {
        put(StreamDataBlockedFrame{id, s.credit.limit()},
            SentFrame{SentFrameKind::StreamDataBlocked, false, id, s.credit.limit(), 0});
      }
      // DATA_BLOCKED is queued for writeAppFrames, which writes it before stream data in a later
      // packet.
      if (connCredit_.available() == 0 && sb.sendOffset() < sb.written() && connCredit_.takeBlocked())
        dataBlockedDue_ = true;
      // More room in the send buffer may let a waiting writer go on.
    }
    const bool more = s.stopSendingDue || s.resetDue ||
                      (s.canWrite && !s.resetSent && s.send->hasPending(std::min(
                                                         s.credit.limit(), s.send->sendOffset() + connCredit_.available())));
    if (more) {
      s.inSendQueue = true;
      if (full) {
        // Pushing to the front and stopping keeps the remaining streams in their order for the
        // next packet.
        sendQueue_.push_front(id);  // first in line for the next packet
        break;
      }
      sendQueue_.push_back(id);
    }
    maybeRemoveStream(s);
  }
  return used;
}

// Acknowledged frames release their state. CRYPTO and STREAM ranges are marked delivered, and the
// ACK record passes its largest number on so older received ranges can be dropped. STREAM data is
// ignored once a reset was sent. A waiting writer is resumed, and streams whose work is done may
// be removed.
void Connection::onFrameAcked(PnSpace space, const SentFrame& f) {
  switch (f.kind) {
    case SentFrameKind::Crypto: spaces_[index(space)].cryptoSend->onAcked(f.offset, f.length, false); break;
    case SentFrameKind::Ack: spaces_[index(space)].acks.onAckAcked(f.offset); break;
    case SentFrameKind::Stream: {
      auto it = streams_.find(f.id);
      if (it == streams_.end()) break;
      auto sp = it->second;
      if (sp->send && !sp->resetSent) sp->send->onAcked(f.offset, f.length, f.fin);
      if (sp->writeHandler) streamWrite(sp);
      maybeRemoveStream(*sp);
      break;
    }
    case SentFrameKind::ResetStream: {
      auto it = streams_.find(f.id);
      if (it == streams_.end()) break;
      it->second->resetAcked = true;
      maybeRemoveStream(*it->second);
      break;
    }
    default: break;
  }
}

// Lost frames have their content queued again. CRYPTO is skipped in discarded spaces. STREAM data
// is skipped once a reset is sent or due. RESET_STREAM is resent unless already acknowledged.
// STOP_SENDING is skipped if the peer reset the stream or it is finished. MAX_STREAM_DATA comes
// back only if the window wants a resend. Kinds that fall to the default, such as ACK, PING,
// PATH_RESPONSE and DATAGRAM, are not resent here.
void Connection::onFrameLost(PnSpace space, const SentFrame& f) {
  switch (f.kind) {
    case SentFrameKind::Crypto:
      if (!spaces_[index(space)].discarded) spaces_[index(space)].cryptoSend->onLost(f.offset, f.length, false);
      break;
    case SentFrameKind::Stream: {
      StreamState* s = findStream(f.id);
      if (!s || !s->send || s->resetSent || s->resetDue) break;
      s->send->onLost(f.offset, f.length, f.fin);
      streamWantsSend(*s);
      break;
    }
    case SentFrameKind::ResetStream: {
      StreamState* s = findStream(f.id);
      if (!s || s->resetAcked) break;
      s->resetDue = true;
      streamWantsSend(*s);
      break;
    }
    case SentFrameKind::StopSending: {
      StreamState* s = findStream(f.id);
      if (!s || s->resetByPeer || (s->recv && s->recv->finished())) break;
      s->stopSendingDue = true;
      streamWantsSend(*s);
      break;
    }
    case SentFrameKind::MaxData: connWindow_.onUpdateLost(f.offset); break;
    case SentFrameKind::MaxStreamData: {
      StreamState* s = findStream(f.id);
      if (!s || !s->recv) break;
      s->window.onUpdateLost(f.offset);
      if (s->window.resendDue()) {
        s->maxStreamDataDue = true;
        streamWantsSend(*s);
      }
      break;
    }
    case SentFrameKind::NewConnectionId: localCids_.onNewCidLost(f.id); break;
    case SentFrameKind::RetireConnectionId: peerCids_.onRetireLost(f.id); break;
    default: break;
  }
}

// Builds the close right away instead of waiting for a flush, with ccAllows false so only the
// close frame goes in. After the handshake only AppData is used. closePending_ is cleared only
// afterwards, because buildPacket checks it to write close frames.
void Connection::sendCloseNow() {
  // One datagram with the close in every space the server may be reading.
  size_t len = 0;
  for (PnSpace s : {PnSpace::Initial, PnSpace::Handshake, PnSpace::AppData}) {
    if (handshakeComplete_ && s != PnSpace::AppData) continue;
    if (maxPacketSize_ - len < 64) break;
    size_t n = buildPacket(s, txBuf_.data() + len, maxPacketSize_ - len, false, false, steadyNow());
    len += n;
    if (n && s == PnSpace::Initial) break;
  }
  if (len) io_.send(std::span<const uint8_t>(txBuf_.data(), len), peer_);
  closePending_ = false;
}

void Connection::maybeInitiateKeyUpdate() {
  // An update starts only when it is enabled, the handshake is confirmed and the previous update
  // was acknowledged. It also needs enough packets sent in this phase, and the peer already
  // sending with our current key phase.
  if (cfg_.keyUpdateInterval == 0 || !handshakeConfirmed_ || !keyUpdateAcked_) return;
  if (packetsInPhase_ < cfg_.keyUpdateInterval || keyPhase_ != rxKeyPhase_) return;
  SpaceState& sp = spaces_[index(PnSpace::AppData)];
  auto nt = sp.tx.next();
  if (!nt) return;
  // The header-protection key carries over into the next packet keys.
  nt->header = std::move(sp.tx.header);
  sp.tx = std::move(*nt);
  keyPhase_ = !keyPhase_;
  packetsInPhase_ = 0;
  keyUpdateAcked_ = false;
  // Records the first packet number sealed with the new keys.
  txFirstPnInPhase_ = sp.nextPn;
  ++stats_.keyUpdates;
}

// Marks every CRYPTO range still in the space's unacknowledged history as lost, so it is sent
// again. The packets themselves stay in the history.
void Connection::requeueCrypto(PnSpace space) {
  SpaceState& sp = spaces_[index(space)];
  if (sp.discarded) return;
  SentHistory& h = loss_.history(space);
  h.forEach([&](SentPacket& p) {
    h.forEachFrame(p.frames, [&](const SentFrame& f) {
      if (f.kind == SentFrameKind::Crypto) sp.cryptoSend->onLost(f.offset, f.length, false);
    });
  });
}

}  // namespace ovry::quic
