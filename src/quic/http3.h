#pragma once
// HTTP/3 requests over our QUIC connection through nghttp3: the control and
// QPACK streams (dynamic table capacity 0), requests with their header
// fields, and the response status, header fields and, when asked, body.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quic/connection.h"

struct nghttp3_conn;

namespace ovry::quic {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct H3Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  HeaderList headers;  // lower-case names
};

struct H3Response {
  int status = 0;
  HeaderList headers;
  // Value of the first header field with this (lower-case) name.
  std::string header(std::string_view name) const;
};

class H3Client : public std::enable_shared_from_this<H3Client> {
 public:
  // Opens the control and QPACK streams and starts serving the server's
  // unidirectional streams. Runs on the connection's strand.
  static asio::awaitable<Result<std::shared_ptr<H3Client>>> start(std::shared_ptr<Connection> conn);
  ~H3Client();

  // Sends a request without body. Returns once the response header fields
  // arrived; the body is then discarded (its reading cancelled) unless
  // `onBody` is given, in which case the call returns after the whole body
  // was handed to it.
  asio::awaitable<Result<H3Response>> request(H3Request req, std::function<void(ByteView)> onBody = {});

  struct Private {};
  H3Client(Private, std::shared_ptr<Connection> conn);

 private:
  struct RequestState;
  friend struct H3Callbacks;

  asio::awaitable<std::pair<Error, H3Response>> doRequest(H3Request req, std::function<void(ByteView)> onBody);
  asio::awaitable<void> pump();
  asio::awaitable<void> readLoop(std::shared_ptr<Stream> s);
  asio::awaitable<void> acceptLoop();
  void fail(const Error& e);

  std::shared_ptr<Connection> conn_;
  nghttp3_conn* h3_ = nullptr;
  std::map<int64_t, std::shared_ptr<Stream>> streams_;
  std::map<int64_t, std::shared_ptr<RequestState>> requests_;
  bool pumping_ = false;
  bool pumpAgain_ = false;
  Error failed_;
};

}  // namespace ovry::quic
