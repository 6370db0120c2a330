/*
 * Implements the session table and its bounded queues. run pulls datagrams from the source and
 * passes each to dispatch, which parses it and offers it to the matching session's queue under a
 * shared lock. add and closeAll take the same lock exclusively, so registration and shutdown never
 * overlap a dispatch. Once closeAll has set closed_, add refuses every id.
 */
#include "hy2/udp_session.h"

#include <mutex>
#include <shared_mutex>

namespace ovry::hy2 {

bool MessageQueue::tryPut(std::shared_ptr<const ReceivedMessage> m) {
  std::lock_guard<std::mutex> lk(mu_);
  // A closed queue refuses exactly like a full one; with the capacity of 1024, the 1025th unread
  // message is the first one dropped.
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(std::move(m));
  return true;
}

std::optional<std::shared_ptr<const ReceivedMessage>> MessageQueue::tryGet() {
  std::lock_guard<std::mutex> lk(mu_);
  // closed_ is not checked here, so messages queued before close can still be drained afterwards.
  if (q_.empty()) return std::nullopt;
  auto m = std::move(q_.front());
  q_.pop_front();
  return m;
}

void MessageQueue::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
}

bool MessageQueue::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

size_t MessageQueue::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return q_.size();
}

boost::asio::awaitable<void> udpSessionManager::run(std::shared_ptr<udpSessionManager> self) {
  for (;;) {
    auto d = co_await self->io_->receiveDatagram();
    // The first failure of the source ends the loop for good, and the table is closed right after.
    if (!d) break;
    self->dispatch(std::move(*d));
  }
  self->closeAll();
}

void udpSessionManager::dispatch(std::vector<uint8_t> datagram) {
  auto rm = std::make_shared<ReceivedMessage>();
  // The bytes move into the shared message before parsing, because Data is a span into them and
  // must stay valid for as long as the message lives.
  rm->datagram = std::move(datagram);
  auto parsed = ParseUDPMessage(rm->datagram);
  // A datagram that does not parse is not worth a word: the server's
  // messages are well-formed, and garbage cannot be answered anyway.
  if (!parsed) return;
  rm->msg = std::move(*parsed);
  // Shared is enough: dispatch only looks up, while add and closeAll hold the lock exclusively.
  std::shared_lock<std::shared_mutex> lk(mutex_);
  auto it = m_.find(rm->msg.SessionID);
  if (it == m_.end()) return;
  // A full queue drops: the receive task must never wait for a reader.
  (void)it->second->ReceiveCh->tryPut(std::move(rm));
}

void udpSessionManager::closeAll() {
  std::unique_lock<std::shared_mutex> lk(mutex_);
  for (auto& [id, c] : m_) {
    // exchange closes each queue at most once; a session whose Closed is already true keeps its
    // queue as it is.
    if (!c->Closed.exchange(true)) c->ReceiveCh->close();
  }
  m_.clear();
  closed_ = true;
}

std::shared_ptr<udpConn> udpSessionManager::add(uint32_t id) {
  std::unique_lock<std::shared_mutex> lk(mutex_);
  // A taken id yields null rather than replacing the registered session.
  if (closed_ || m_.count(id)) return nullptr;
  auto c = std::make_shared<udpConn>(id);
  m_.emplace(id, c);
  return c;
}

size_t udpSessionManager::count() const {
  std::shared_lock<std::shared_mutex> lk(mutex_);
  return m_.size();
}

bool udpSessionManager::closed() const {
  std::shared_lock<std::shared_mutex> lk(mutex_);
  return closed_;
}

}  // namespace ovry::hy2
