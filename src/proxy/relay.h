#pragma once
// The byte-counting relay between a local client and its destination.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/stream.h"

namespace ovry::proxy {

// Copies src to dst until either fails or src ends; every read's byte count
// is added to `counter` (the counting reader of the relay). Holds no buffer
// while src idles.
boost::asio::awaitable<void> copyCounted(ByteStream& src, ByteStream& dst, std::atomic<int64_t>& counter);

// Copy buffers taken by relays right now (for tests and benchmarks: an idle
// connection should hold none).
size_t relayBuffersInUse();

// Runs both directions and returns as soon as the first one finishes. The
// caller then closes both streams, which ends the other direction; a
// half-close is never passed on. The streams are shared with the copy tasks
// so that the one still running never outlives them.
// `owner` keeps the counters alive for as long as a copy task runs.
boost::asio::awaitable<void> pipeBidirectional(std::shared_ptr<ByteStream> remote, std::shared_ptr<ByteStream> client,
                                               std::atomic<int64_t>& upCounter, std::atomic<int64_t>& downCounter,
                                               std::shared_ptr<const void> owner);

}  // namespace ovry::proxy
