#pragma once
// A parked completion handler. Asio's any_completion_handler looks copyable
// to type traits (its converting constructor accepts an lvalue of itself),
// so a lambda or container holding one may be "copied" into endless
// self-wrapping. This holder is strictly move-only, and completes the
// handler from a fresh strand item so a resumed coroutine never re-enters
// the code that completed it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/post.hpp>

#include <type_traits>
#include <utility>

namespace ovry::quic {

template <class Sig>
class HandlerSlot {
 public:
  HandlerSlot() = default;
  template <class H>
    requires(!std::is_same_v<std::decay_t<H>, HandlerSlot>)
  explicit HandlerSlot(H&& h) : h_(std::forward<H>(h)) {}
  HandlerSlot(HandlerSlot&& o) noexcept : h_(std::move(o.h_)) {}
  // any_completion_handler's own move assignment (Boost 1.81) re-wraps its
  // argument as an lvalue; going through the move constructor and swap
  // avoids it.
  HandlerSlot& operator=(HandlerSlot&& o) noexcept {
    boost::asio::any_completion_handler<Sig> tmp(std::move(o.h_));
    h_.swap(tmp);
    return *this;
  }
  HandlerSlot(const HandlerSlot&) = delete;
  HandlerSlot& operator=(const HandlerSlot&) = delete;

  explicit operator bool() const { return static_cast<bool>(h_); }

  // Posts the completion to `ex` and leaves the slot empty.
  template <class Executor, class... A>
  void complete(const Executor& ex, A... args) {
    if (!h_) return;
    HandlerSlot s(std::move(*this));
    boost::asio::post(ex, [s = std::move(s), args...]() mutable { std::move(s.h_)(std::move(args)...); });
  }

 private:
  boost::asio::any_completion_handler<Sig> h_;
};

}  // namespace ovry::quic
