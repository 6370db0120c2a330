/*
 * Runs HTTP/3 client requests over a QUIC Connection by driving an nghttp3 client connection.
 * `start` creates the nghttp3 connection, binds three unidirectional streams as control and QPACK
 * streams, and spawns `acceptLoop` for the server's own streams. Each request registers a
 * RequestState and its Stream in `requests_` and `streams_`, submits its header fields, and spawns
 * a `readLoop`. `readLoop` feeds received bytes to nghttp3, whose callbacks in H3Callbacks fill
 * the RequestState and wake its Events, and then calls `pump`, which copies nghttp3's pending
 * output into the streams. `fail` records the first connection-level error and finishes every
 * pending request with it.
 */
#include "quic/http3.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp3/nghttp3.h>

#include "base/event.h"
#include "base/task.h"
#include "quic/stream.h"

namespace ovry::quic {

namespace {
// HTTP/3 error codes: `streamClose` treats kH3NoError as a normal close, and kH3RequestCancelled
// is passed to `cancelRead` when the caller wants no body.
constexpr uint64_t kH3NoError = 0x100;
constexpr uint64_t kH3RequestCancelled = 0x10c;
}  // namespace

// Linear scan with exact comparison; an absent field and a field with an empty value both yield an
// empty string.
std::string H3Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

// Shared by `doRequest` and the callbacks through `requests_`. `finished` makes sure the Events
// are set and the error is recorded only once, whichever of end of stream, stream close, read
// error or `fail` comes first.
struct H3Client::RequestState {
  int64_t id = -1;
  H3Response response;
  std::function<void(ByteView)> onBody;
  Event headersDone;
  Event done;
  Error error;
  bool finished = false;
};

// nghttp3's C callbacks, with access to the client.
struct H3Callbacks {
  static H3Client* self(void* user) { return static_cast<H3Client*>(user); }
  // Returns null for ids that are not requests, such as control or QPACK streams or requests
  // already erased, so every callback ignores them.
  static H3Client::RequestState* req(H3Client* c, int64_t id) {
    auto it = c->requests_.find(id);
    return it == c->requests_.end() ? nullptr : it->second.get();
  }

  static int recvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* user, void*) {
    auto* r = req(self(user), id);
    if (!r) return 0;
    nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
    nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    std::string k(reinterpret_cast<const char*>(n.base), n.len);
    std::string val(reinterpret_cast<const char*>(v.base), v.len);
    if (k == ":status") {
      int status = 0;
      // Non-digit characters are skipped. For example, "2x04" becomes 2, then 20, then 204.
      for (char ch : val) status = ch >= '0' && ch <= '9' ? status * 10 + (ch - '0') : status;
      // Interim responses (1xx) are skipped; the final one follows.
      if (status >= 200) r->response.status = status;
    } else {
      r->response.headers.emplace_back(std::move(k), std::move(val));
    }
    return 0;
  }

  static int endHeaders(nghttp3_conn*, int64_t id, int, void* user, void*) {
    auto* r = req(self(user), id);
    // An interim 1xx header block ends without waking the waiter, because `status` is still 0
    // then.
    if (r && r->response.status >= 200) r->headersDone.set();
    return 0;
  }

  static int recvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user, void*) {
    auto* r = req(self(user), id);
    // The bytes belong to nghttp3 and are valid only during this call, so `onBody` must copy what
    // it keeps.
    if (r && r->onBody) r->onBody(ByteView(data, len));
    return 0;
  }

  static int endStream(nghttp3_conn*, int64_t id, void* user, void*) {
    auto* r = req(self(user), id);
    if (r && !r->finished) {
      r->finished = true;
      r->headersDone.set();
      r->done.set();
    }
    return 0;
  }

  static int streamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* r = req(self(user), id);
    if (r && !r->finished) {
      r->finished = true;
      // The error is recorded only when a body was wanted. Without `onBody`, `doRequest` cancels
      // reading itself and ignores the error.
      if (!r->error && code != kH3NoError && r->onBody) r->error = errorf("http3 stream closed with code {:#x}", code);
      r->headersDone.set();
      r->done.set();
    }
    return 0;
  }

  static int stopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    H3Client* c = self(user);
    auto it = c->streams_.find(id);
    // nghttp3 asks the transport to stop reading this stream, so this maps to our Stream's read
    // side.
    if (it != c->streams_.end()) it->second->cancelRead(code);
    return 0;
  }

  static int resetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    H3Client* c = self(user);
    auto it = c->streams_.find(id);
    // nghttp3 asks the transport to reset the sending side of this stream.
    if (it != c->streams_.end()) it->second->cancelWrite(code);
    return 0;
  }
};

H3Client::H3Client(Private, std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

H3Client::~H3Client() {
  // `h3_` stays null if `nghttp3_conn_client_new` failed in `start`.
  if (h3_) nghttp3_conn_del(h3_);
}

asio::awaitable<Result<std::shared_ptr<H3Client>>> H3Client::start(std::shared_ptr<Connection> conn) {
  auto c = std::make_shared<H3Client>(Private{}, conn);
  nghttp3_callbacks cb{};
  cb.recv_header = &H3Callbacks::recvHeader;
  cb.end_headers = &H3Callbacks::endHeaders;
  cb.recv_data = &H3Callbacks::recvData;
  cb.end_stream = &H3Callbacks::endStream;
  cb.stream_close = &H3Callbacks::streamClose;
  cb.stop_sending = &H3Callbacks::stopSending;
  cb.reset_stream = &H3Callbacks::resetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // The QPACK dynamic table is disabled in both directions, so no stream can be blocked on QPACK
  // updates.
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_encoder_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  // The raw client pointer becomes nghttp3's user data; `H3Callbacks::self` casts it back. `h3_`
  // is owned and freed by this client, so the pointer lives at least as long as the connection.
  int rv = nghttp3_conn_client_new(&c->h3_, &cb, &settings, nullptr, c.get());
  if (rv != 0) co_return errorf("http3: {}", nghttp3_strerror(rv));

  // In order: the control stream, the QPACK encoder stream and the QPACK decoder stream, as bound
  // below.
  int64_t ids[3];
  for (int i = 0; i < 3; ++i) {
    auto s = co_await conn->openUniStream();
    if (!s) co_return errorf("http3 control streams: {}", s.error());
    ids[i] = static_cast<int64_t>((*s)->id());
    // Registered so `pump` can find these streams when nghttp3 emits data for them.
    c->streams_[ids[i]] = *s;
  }
  rv = nghttp3_conn_bind_control_stream(c->h3_, ids[0]);
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(c->h3_, ids[1], ids[2]);
  if (rv != 0) co_return errorf("http3: {}", nghttp3_strerror(rv));
  spawnGuarded(conn->strand(), "http3 accept", c->acceptLoop());
  // Awaiting the pump writes out the data nghttp3 queued on the new streams before the client is
  // handed out.
  auto op = asio::co_spawn(conn->strand(), c->pump(), asio::use_awaitable);
  co_await std::move(op);
  co_return c;
}

// Only the first error is kept, and loops that check `failed_` stop after this.
void H3Client::fail(const Error& e) {
  if (!failed_) failed_ = e;
  for (auto& [id, r] : requests_) {
    if (!r->finished) {
      r->finished = true;
      if (!r->error) r->error = e;
      r->headersDone.set();
      r->done.set();
    }
  }
}

asio::awaitable<void> H3Client::pump() {
  // A second caller does not write concurrently; it asks the running pump for another pass and
  // returns at once, possibly before its data is written.
  if (pumping_) {
    pumpAgain_ = true;
    co_return;
  }
  pumping_ = true;
  // Keeps the client alive across the suspensions in `async_write`.
  auto self = shared_from_this();
  do {
    pumpAgain_ = false;
    while (!failed_) {
      int64_t sid = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
      if (n < 0) {
        fail(errorf("http3: {}", nghttp3_strerror(static_cast<int>(n))));
        conn_->closeAsync(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)));
        break;
      }
      // A negative id means nghttp3 has nothing more to send right now.
      if (sid < 0) break;
      // Take the bytes out of nghttp3 before any suspension, so its state
      // is settled before another coroutine feeds it.
      Bytes data;
      for (nghttp3_ssize i = 0; i < n; ++i) data.insert(data.end(), vec[i].base, vec[i].base + vec[i].len);
      nghttp3_conn_add_write_offset(h3_, sid, data.size());
      // Our stream keeps its own copy: nghttp3 may let go of them now.
      if (!data.empty()) nghttp3_conn_add_ack_offset(h3_, sid, data.size());
      auto it = streams_.find(sid);
      // Output for a stream no longer in `streams_`, for example a finished request, is dropped.
      if (it == streams_.end()) continue;
      auto stream = it->second;
      if (!data.empty()) {
        auto [ec, w] = co_await asio::async_write(*stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          fail(errorf("http3 write: {}", ec.message()));
          break;
        }
      }
      if (fin) stream->closeWrite();
    }
  } while (pumpAgain_ && !failed_);
  pumping_ = false;
}

asio::awaitable<void> H3Client::readLoop(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  const int64_t id = static_cast<int64_t>(s->id());
  // Reads up to 32 KiB at a time. At end of stream the bytes read are still fed to nghttp3, with
  // fin set.
  std::vector<uint8_t> buf(32 * 1024);
  while (!failed_) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    bool fin = ec == asio::error::eof;
    if (ec && !fin) {
      // A read error on a request stream finishes only that request. On another stream, only a
      // closed connection fails the whole client.
      if (auto* r = H3Callbacks::req(this, id)) {
        if (!r->finished) {
          r->finished = true;
          if (r->onBody && !r->error) r->error = errorf("http3 read: {}", ec.message());
          r->headersDone.set();
          r->done.set();
        }
      } else if (ec == StreamErrc::connectionClosed) {
        fail(errorf("http3: {}", conn_->closeError()));
      }
      break;
    }
    nghttp3_ssize rv = nghttp3_conn_read_stream(h3_, id, buf.data(), n, fin ? 1 : 0);
    if (rv < 0) {
      fail(errorf("http3: {}", nghttp3_strerror(static_cast<int>(rv))));
      conn_->closeAsync(nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv)));
      break;
    }
    // Reading can make nghttp3 queue output, so it is drained after every chunk.
    co_await pump();
    if (fin) break;
  }
}

// Registers each unidirectional stream the server opens and reads it into nghttp3.
asio::awaitable<void> H3Client::acceptLoop() {
  auto self = shared_from_this();
  while (!failed_) {
    auto s = co_await conn_->acceptUniStream();
    if (!s) {
      fail(errorf("http3: {}", s.error()));
      break;
    }
    streams_[static_cast<int64_t>((*s)->id())] = *s;
    spawnGuarded(conn_->strand(), "http3 read", readLoop(*s));
  }
}

// Runs on the connection's strand. A member coroutine rather than a
// capturing coroutine lambda: g++ 12 destroys such captures twice.
asio::awaitable<std::pair<Error, H3Response>> H3Client::doRequest(H3Request req, std::function<void(ByteView)> onBody) {
  // Called only through `request`, which runs this on the connection's strand.
  auto self = shared_from_this();
  if (self->failed_) co_return std::make_pair(self->failed_, H3Response{});
  auto s = co_await self->conn_->openStream();
  if (!s) co_return std::make_pair(errorf("http3 request: {}", s.error()), H3Response{});
  auto stream = *s;
  const int64_t id = static_cast<int64_t>(stream->id());
  auto st = std::make_shared<RequestState>();
  st->id = id;
  st->onBody = std::move(onBody);
  // Registered before submitting, so callbacks for this id find their state.
  self->requests_[id] = st;
  self->streams_[id] = stream;

  std::vector<nghttp3_nv> nva;
  auto add = [&](const std::string& k, const std::string& v) {
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                             NGHTTP3_NV_FLAG_NONE});
  };
  // The pseudo-header fields come first, as HTTP/3 requires. These strings stay alive while `nva`
  // points into them.
  const std::string m = ":method", sc = ":scheme", a = ":authority", p = ":path";
  add(m, req.method);
  add(sc, req.scheme);
  add(a, req.authority);
  add(p, req.path);
  for (const auto& [k, v] : req.headers) add(k, v);
  // The null data reader sends no body, so the header block ends the request stream.
  int rv = nghttp3_conn_submit_request(self->h3_, id, nva.data(), nva.size(), nullptr, st.get());
  if (rv != 0) co_return std::make_pair(errorf("http3 request: {}", nghttp3_strerror(rv)), H3Response{});
  spawnGuarded(self->conn_->strand(), "http3 read", self->readLoop(stream));
  co_await self->pump();
  co_await st->headersDone.wait();
  // A status of 0 means the stream ended or failed before a final response arrived.
  if (st->response.status == 0) {
    Error e = st->error ? st->error : makeError("http3: stream ended without a response");
    self->requests_.erase(id);
    co_return std::make_pair(e, H3Response{});
  }
  if (st->onBody) {
    co_await st->done.wait();
  } else {
    // The headers are all that is wanted: reading is cancelled and the body discarded.
    stream->cancelRead(kH3RequestCancelled);
  }
  Error e = st->onBody ? st->error : Error();
  H3Response r = std::move(st->response);
  self->requests_.erase(id);
  self->streams_.erase(id);
  co_return std::make_pair(e, std::move(r));
}

asio::awaitable<Result<H3Response>> H3Client::request(H3Request req, std::function<void(ByteView)> onBody) {
  auto self = shared_from_this();
  // Hops onto the connection's strand, so callers may run on any executor.
  auto op = asio::co_spawn(conn_->strand(), doRequest(std::move(req), std::move(onBody)), asio::use_awaitable);
  auto [err, resp] = co_await std::move(op);
  if (err) co_return err;
  co_return std::move(resp);
}

}  // namespace ovry::quic
