#include "base/event.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace ovry {

namespace asio = boost::asio;

struct Event::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

bool Event::set() {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lk(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    set_.store(true, std::memory_order_release);
    wake.swap(waiters_);
  }
  // A timer may only be touched on its own executor's thread.
  // Moving the expiry to the past also covers a waiter that has registered but
  // not yet started its wait.
  for (auto& w : wake)
    asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(asio::steady_timer::time_point::min()); });
  return true;
}

asio::awaitable<void> Event::wait() {
  if (isSet()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lk(mu_);
    if (set_.load(std::memory_order_relaxed)) co_return;
    waiters_.push_back(w);
  }
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

}  // namespace ovry
