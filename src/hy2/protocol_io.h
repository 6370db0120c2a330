#pragma once
// The TCP request writer and TCP response reader over any Asio stream, as
// coroutines. A failure of the stream itself (end of file, reset, cancel)
// comes back as that stream's own error code, only carried in an Error.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "hy2/protocol.h"

namespace ovry::hy2 {

// Builds the request in one buffer and hands it to the stream in one write,
// so that the request never goes out split over several stream frames by our
// doing. The address is taken by value: the coroutine may outlive the
// caller's text.
template <class AsyncWriteStream>
boost::asio::awaitable<Result<void>> WriteTCPRequest(AsyncWriteStream& stream, std::string address) {
  auto buf = buildTCPRequest(address);
  if (!buf) co_return buf.error();
  boost::system::error_code ec;
  co_await boost::asio::async_write(stream, boost::asio::buffer(*buf),
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return fromErrorCode(ec);
  co_return Result<void>();
}

// Reads exactly the response and nothing of the payload behind it. A length
// beyond its limit fails before any byte after it is read.
template <class AsyncReadStream>
boost::asio::awaitable<Result<TCPResponse>> ReadTCPResponse(AsyncReadStream& stream) {
  TCPResponseParser parser;
  for (;;) {
    std::span<uint8_t> want = parser.next();
    boost::system::error_code ec;
    co_await boost::asio::async_read(stream, boost::asio::buffer(want.data(), want.size()),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return fromErrorCode(ec);
    auto done = parser.commit();
    if (!done) co_return done.error();
    if (*done) co_return std::move(parser.response());
  }
}

}  // namespace ovry::hy2
