#pragma once
// A one-shot event: set at most once from any thread, tested without blocking,
// and awaited by any number of coroutines on any executors.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace ovry {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Returns true for the call that set it, false when it was already set.
  bool set();
  bool isSet() const { return set_.load(std::memory_order_acquire); }
  // Completes when the event is set (at once when it already is). A
  // cancellation of the awaiting operation ends the wait early.
  boost::asio::awaitable<void> wait();

 private:
  struct Waiter;
  std::atomic<bool> set_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ovry
