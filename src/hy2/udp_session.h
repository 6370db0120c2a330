#pragma once
// The UDP session table of a client whose server enabled UDP: a receive task
// reads datagrams until the connection ends, parses each as a UDP message and
// hands it to its session's queue without ever blocking; when the connection
// ends every session still open is closed and the table with it.
//
// Nothing in this program opens UDP sessions yet (the local proxies relay TCP
// only), so the table normally stays empty and the task just drains
// datagrams; `add` exists for whoever opens sessions.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/error.h"
#include "hy2/protocol.h"

namespace ovry::hy2 {

// Where datagrams come from: the QUIC connection, or a fake in tests.
class DatagramSource {
 public:
  virtual ~DatagramSource() = default;
  // The next datagram; fails once the connection has ended.
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> receiveDatagram() = 0;
};

// One received message with the datagram that holds its bytes.
struct ReceivedMessage {
  std::vector<uint8_t> datagram;
  UDPMessage msg;  // Data points into datagram
};

// A bounded queue with a non-blocking put; closing it wakes every waiter.
class MessageQueue {
 public:
  explicit MessageQueue(size_t capacity) : cap_(capacity) {}
  // False when the queue is full or closed (the message is dropped).
  bool tryPut(std::shared_ptr<const ReceivedMessage> m);
  // Nullopt when the queue is empty.
  std::optional<std::shared_ptr<const ReceivedMessage>> tryGet();
  void close();
  bool closed() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const ReceivedMessage>> q_;
  size_t cap_;
  bool closed_ = false;
};

inline constexpr size_t udpMessageChanSize = 1024;

struct udpConn {
  explicit udpConn(uint32_t id) : ID(id), ReceiveCh(std::make_shared<MessageQueue>(udpMessageChanSize)) {}
  uint32_t ID;
  std::shared_ptr<MessageQueue> ReceiveCh;
  std::atomic<bool> Closed{false};
};

class udpSessionManager {
 public:
  explicit udpSessionManager(std::shared_ptr<DatagramSource> io) : io_(std::move(io)) {}

  // The receive task; returns once the source has failed and the table is
  // closed. The task holds the table for as long as it runs.
  static boost::asio::awaitable<void> run(std::shared_ptr<udpSessionManager> self);

  // Registers a session; null when the table is closed or the id is taken.
  std::shared_ptr<udpConn> add(uint32_t id);
  size_t count() const;
  bool closed() const;

 private:
  void dispatch(std::vector<uint8_t> datagram);
  void closeAll();

  std::shared_ptr<DatagramSource> io_;
  mutable std::shared_mutex mutex_;
  std::map<uint32_t, std::shared_ptr<udpConn>> m_;
  bool closed_ = false;
};

}  // namespace ovry::hy2
