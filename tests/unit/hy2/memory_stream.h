#pragma once
// An in-memory Asio stream for the wire tests: serves the given bytes in
// chunks of a chosen size, then fails with a chosen error; records every
// byte written and how many write calls carried them. Completions are posted,
// like a real socket's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace ovry::hy2::testing {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemoryStream(executor_type ex, std::vector<uint8_t> input,
               size_t chunk = std::numeric_limits<size_t>::max(),
               boost::system::error_code endError = boost::asio::error::eof)
      : ex_(std::move(ex)), input_(std::move(input)), chunk_(chunk == 0 ? 1 : chunk), endError_(endError) {}

  executor_type get_executor() { return ex_; }

  // Writes fail with this code from now on (nothing is taken).
  void failWrites(boost::system::error_code ec) { writeError_ = ec; }

  size_t consumed() const { return pos_; }
  size_t readCalls() const { return readCalls_; }
  const std::vector<uint8_t>& written() const { return written_; }
  size_t writeCalls() const { return writeCalls_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          ++readCalls_;
          boost::system::error_code ec;
          size_t n = 0;
          if (boost::asio::buffer_size(bufs) != 0) {
            if (pos_ == input_.size()) {
              ec = endError_;
            } else {
              size_t avail = std::min(chunk_, input_.size() - pos_);
              n = boost::asio::buffer_copy(bufs, boost::asio::buffer(input_.data() + pos_, avail));
              pos_ += n;
            }
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          ++writeCalls_;
          boost::system::error_code ec = writeError_;
          size_t n = 0;
          if (!ec) {
            size_t total = boost::asio::buffer_size(bufs);
            size_t old = written_.size();
            written_.resize(old + total);
            n = boost::asio::buffer_copy(boost::asio::buffer(written_.data() + old, total), bufs);
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, size_t n) {
    auto ex = boost::asio::get_associated_executor(handler, ex_);
    boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type ex_;
  std::vector<uint8_t> input_;
  size_t chunk_;
  boost::system::error_code endError_;
  boost::system::error_code writeError_;
  size_t pos_ = 0;
  size_t readCalls_ = 0;
  std::vector<uint8_t> written_;
  size_t writeCalls_ = 0;
};

template <class T>
boost::asio::awaitable<void> storeResult(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs one coroutine to its end on the given io_context and returns its value
// (Result<T> has no empty state, so it is kept in an optional meanwhile).
template <class T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, storeResult(std::move(task), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace ovry::hy2::testing
