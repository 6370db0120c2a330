// Feeds arbitrary bytes to the TCP response reader and the UDP message
// parser. The first byte picks the reader (low bit) and, for the TCP
// response, the chunk size in which a stream hands its bytes over; the
// coroutine reader over that stream must agree with the buffer reader on the
// outcome and on how many bytes it took. A UDP message that parses must
// encode and parse back to itself.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hy2/protocol.h"
#include "hy2/protocol_io.h"

namespace asio = boost::asio;
using namespace ovry;
using namespace ovry::hy2;

namespace {

// Hands out the input in chunks, then reports end of file.
class ChunkedStream {
 public:
  using executor_type = asio::any_io_executor;
  ChunkedStream(executor_type ex, std::span<const uint8_t> in, size_t chunk) : ex_(ex), in_(in), chunk_(chunk) {}
  executor_type get_executor() { return ex_; }
  size_t consumed() const { return pos_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return asio::async_initiate<ReadToken, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          boost::system::error_code ec;
          size_t n = 0;
          if (asio::buffer_size(bufs) != 0) {
            if (pos_ == in_.size()) {
              ec = asio::error::eof;
            } else {
              n = asio::buffer_copy(bufs, asio::buffer(in_.data() + pos_, std::min(chunk_, in_.size() - pos_)));
              pos_ += n;
            }
          }
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::span<const uint8_t> in_;
  size_t chunk_;
  size_t pos_ = 0;
};

asio::awaitable<void> readInto(ChunkedStream& s, std::optional<Result<TCPResponse>>* out) {
  out->emplace(co_await ReadTCPResponse(s));
}

void check(bool cond) {
  if (!cond) __builtin_trap();
}

void fuzzTCPResponse(std::span<const uint8_t> in, size_t chunk) {
  size_t consumed = 0;
  Result<TCPResponse> sync = parseTCPResponse(in, &consumed);

  static asio::io_context io;
  ChunkedStream stream(io.get_executor(), in, chunk);
  std::optional<Result<TCPResponse>> async;
  asio::co_spawn(io, readInto(stream, &async), asio::detached);
  io.restart();
  io.run();
  check(async.has_value());

  check(sync.ok() == async->ok());
  if (sync.ok()) {
    check(sync->ok == (*async)->ok);
    check(sync->message == (*async)->message);
    check(sync->message.size() <= MaxMessageLength);
    check(consumed == stream.consumed());
  } else {
    check(sync.error().message() == async->error().message());
  }
}

void fuzzUDPMessage(std::span<const uint8_t> in) {
  auto m = ParseUDPMessage(in);
  if (!m) return;
  check(!m->Addr.empty() && m->Addr.size() <= MaxAddressLength);
  check(!m->Data.empty());
  check(m->Data.data() + m->Data.size() == in.data() + in.size());
  check(m->Size() <= in.size());  // equal unless the address length was not in its shortest form

  auto enc = encodeUDPMessage(*m);
  check(enc.ok() && enc->size() == m->Size());
  auto back = ParseUDPMessage(*enc);
  check(back.ok());
  check(back->SessionID == m->SessionID && back->PacketID == m->PacketID && back->FragID == m->FragID &&
        back->FragCount == m->FragCount && back->Addr == m->Addr);
  check(std::equal(back->Data.begin(), back->Data.end(), m->Data.begin(), m->Data.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    fuzzUDPMessage(in);
  } else {
    static constexpr size_t chunks[] = {1, 2, 3, 5, 8, 64, 512, 100000};
    fuzzTCPResponse(in, chunks[(data[0] >> 1) % std::size(chunks)]);
  }
  return 0;
}
