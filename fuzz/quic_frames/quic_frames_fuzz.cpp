// Feeds arbitrary payloads to the frame parser. Every frame that parses must
// re-encode to a frame that parses back to the same bytes, and nothing may
// read outside the input (ASan) or overflow (UBSan).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/frames.h"

using namespace ovry::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copy into an exact-size heap buffer so any overread is caught.
  std::vector<uint8_t> in(data, data + size);
  FrameReader reader(in);
  Frame f;
  std::vector<uint8_t> out, again;
  while (reader.next(f)) {
    const uint64_t type = frameTypeOf(f);
    (void)frameAllowedIn(type, PacketType::Initial);
    (void)frameAllowedIn(type, PacketType::OneRtt);
    (void)isAckEliciting(type);
    if (auto* ack = std::get_if<AckFrame>(&f)) {
      uint64_t count = 0, prevSmallest = ack->largestAcked + 1;
      for (const AckRange& r : ack->ranges()) {
        if (r.smallest > r.largest || r.largest >= prevSmallest) abort();
        prevSmallest = r.smallest;
        ++count;
      }
      if (count != ack->rangeCount + 1 || prevSmallest != ack->smallestAcked) abort();
    }
    out.assign(frameSize(f), 0);
    if (writeFrame(f, out) != out.size()) abort();
    Frame g;
    FrameError err;
    if (parseFrame(out, g, err) != out.size()) abort();
    again.assign(frameSize(g), 0);
    if (writeFrame(g, again) != again.size() || again != out) abort();
  }
  return 0;
}
