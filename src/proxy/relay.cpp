/*
 * Relays bytes between two ByteStreams. copyCounted loops through wait, read and write using
 * pooled buffers, and adds each read size to a counter. pipeBidirectional starts one copy task per
 * direction and returns as soon as either one ends. The buffer pool is process-wide, and a buffer
 * is held only for a single read-and-write cycle.
 */
#include "proxy/relay.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <vector>

#include "base/event.h"
#include "base/task.h"

namespace ovry::proxy {

namespace asio = boost::asio;

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;

// Copy buffers are taken for one read-and-write cycle and given back, so idle
// connections cost no buffer memory. One pool for the process behind a lock
// held only for the pointer swap: a thread_local pool's destructor at thread
// exit is not safe with MinGW's thread-local storage.
class BufferPool {
 public:
  std::unique_ptr<uint8_t[]> take() {
    // The in-use count rises before a buffer is found, whether it is reused or newly allocated.
    inUse_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<uint8_t[]>(kCopyBufferSize);
  }
  void give(std::unique_ptr<uint8_t[]> b) {
    inUse_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    // At most 64 free buffers (2 MiB at 32 KiB each) are kept; any beyond that are freed when the
    // unique_ptr goes out of scope.
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }
  size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kMaxFree = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  std::atomic<size_t> inUse_{0};
};

BufferPool& pool() {
  static BufferPool p;
  return p;
}

// Shared by both copy tasks. owner keeps the caller's object alive until both tasks have finished,
// since they can outlive pipeBidirectional.
struct PipeState {
  Event firstDone;
  std::shared_ptr<const void> owner;
};

asio::awaitable<void> copyThenSignal(std::shared_ptr<ByteStream> src, std::shared_ptr<ByteStream> dst,
                                     std::atomic<int64_t>& counter, std::shared_ptr<PipeState> st) {
  co_await copyCounted(*src, *dst, counter);
  st->firstDone.set();
}

}  // namespace

size_t relayBuffersInUse() { return pool().inUse(); }

// Waiting for readability before taking a buffer means an idle connection holds no buffer. A
// failed read or write ends the copy, and the byte count is added before the write is tried.
asio::awaitable<void> copyCounted(ByteStream& src, ByteStream& dst, std::atomic<int64_t>& counter) {
  for (;;) {
    co_await src.waitReadable();
    auto buf = pool().take();
    auto r = co_await src.readSome(std::span<uint8_t>(buf.get(), kCopyBufferSize));
    if (!r) {
      pool().give(std::move(buf));
      co_return;
    }
    size_t n = *r;
    if (n > 0) counter.fetch_add(static_cast<int64_t>(n));
    auto w = co_await dst.writeAll(std::span<const uint8_t>(buf.get(), n));
    pool().give(std::move(buf));
    if (!w) co_return;
  }
}

asio::awaitable<void> pipeBidirectional(std::shared_ptr<ByteStream> remote, std::shared_ptr<ByteStream> client,
                                        std::atomic<int64_t>& upCounter, std::atomic<int64_t>& downCounter,
                                        std::shared_ptr<const void> owner) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<PipeState>();
  st->owner = std::move(owner);
  spawnGuarded(ex, "relay up", copyThenSignal(client, remote, upCounter, st));
  spawnGuarded(ex, "relay down", copyThenSignal(remote, client, downCounter, st));
  // Only the first direction to finish is awaited; the other ends once its own read or write
  // fails, for example after the caller closes the streams.
  co_await st->firstDone.wait();
}

}  // namespace ovry::proxy
