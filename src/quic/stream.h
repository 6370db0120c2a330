#pragma once
// A QUIC stream as an Asio async stream: async_read_some / async_write_some
// (so Beast, TLS and relays work on it unchanged), closing the sending side
// with FIN, cancelling either direction with a code, and deadlines.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quic/errors.h"
#include "quic/flow_control.h"
#include "quic/handler_slot.h"
#include "quic/stream_buffer.h"
#include "quic/types.h"

namespace ovry::quic {

class Connection;

// Stream state, owned by the connection and touched only on its strand.
struct StreamState {
  using IoHandler = HandlerSlot<void(boost::system::error_code, size_t)>;

  uint64_t id = 0;
  bool canRead = false;
  bool canWrite = false;

  // Receiving side.
  std::unique_ptr<RecvBuffer> recv;
  ReceiveWindow window;
  bool resetByPeer = false;
  uint64_t peerResetCode = 0;
  bool readCancelled = false;  // STOP_SENDING requested
  bool stopSendingDue = false;
  uint64_t stopSendingCode = 0;
  bool maxStreamDataDue = false;
  bool readDone = false;  // FIN or reset delivered to the reader
  bool readWaitOnly = false;  // the pending read only waits for readability
  IoHandler readHandler;
  std::vector<boost::asio::mutable_buffer> readBufs;

  // Sending side.
  std::unique_ptr<SendBuffer> send;
  SendCredit credit;
  bool finRequested = false;
  bool stoppedByPeer = false;
  uint64_t peerStopCode = 0;
  bool resetDue = false;
  bool resetSent = false;
  uint64_t resetCode = 0;
  uint64_t resetFinalSize = 0;
  bool resetAcked = false;
  bool streamDataBlockedDue = false;
  bool inSendQueue = false;
  IoHandler writeHandler;
  std::vector<boost::asio::const_buffer> writeBufs;

  TimePoint readDeadline{};
  TimePoint writeDeadline{};
  std::unique_ptr<boost::asio::steady_timer> deadlineTimer;
  bool connectionGone = false;

  bool sendDone() const {
    return !canWrite || resetAcked || (send && send->allAcked());
  }
  bool recvDone() const { return !canRead || readDone || readCancelled; }
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using executor_type = boost::asio::any_io_executor;

  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state, executor_type ex)
      : conn_(std::move(conn)), state_(std::move(state)), ex_(std::move(ex)) {}

  executor_type get_executor() const { return ex_; }
  uint64_t id() const { return id_(); }

  // Reads at least one byte; boost::asio::error::eof at the end of the stream.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    std::vector<boost::asio::mutable_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                  boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, std::vector<boost::asio::mutable_buffer> b) {
          initiateRead(std::move(b), StreamState::IoHandler(std::move(handler)));
        },
        token, std::move(bufs));
  }

  // Completes, consuming nothing, once a read would not wait: data, the end
  // of the stream, a reset, a cancelled read or the end of the connection
  // (the read that follows reports which). Lets a relay hold no buffer while
  // the stream idles. Shares the read slot: not at the same time as a read.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler) {
          initiateRead({}, StreamState::IoHandler(std::move(handler)), true);
        },
        token);
  }

  // Accepts as much as the stream's send buffer takes (at least one byte).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> b) {
          initiateWrite(std::move(b), StreamState::IoHandler(std::move(handler)));
        },
        token, std::move(bufs));
  }

  // FIN after the data written so far.
  void closeWrite();
  // STOP_SENDING with `code`; pending and later reads fail.
  void cancelRead(uint64_t code);
  // RESET_STREAM with `code`; unsent data is dropped.
  void cancelWrite(uint64_t code);
  // Absolute deadlines; TimePoint{} clears. An operation pending when its
  // deadline passes fails with StreamErrc::timeout.
  void setDeadline(TimePoint t);
  void setReadDeadline(TimePoint t);
  void setWriteDeadline(TimePoint t);

  std::shared_ptr<Connection> connection() const { return conn_; }

 private:
  uint64_t id_() const;
  void initiateRead(std::vector<boost::asio::mutable_buffer> bufs, StreamState::IoHandler h, bool waitOnly = false);
  void initiateWrite(std::vector<boost::asio::const_buffer> bufs, StreamState::IoHandler h);
  void setDeadlines(std::optional<TimePoint> r, std::optional<TimePoint> w);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
  executor_type ex_;
};

}  // namespace ovry::quic
