// Bounds-checked cursors for reading and writing QUIC wire data.
// A failed read leaves the reader in a sticky failed state, so parsers can
// read several fields and check once; nothing ever reads past the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/varint.h"

namespace ovry::quic {

// Keeps a borrowed view of the input, so the bytes must outlive the reader and every span handed
// out by bytes() or rest(); pos_ never passes in_.size(), which keeps remaining() from wrapping.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return pos_ == in_.size(); }

  // Decodes from the unread tail through varintParse and advances by the encoded length; on a
  // parse failure `out` is left untouched and the reader enters the failed state.
  bool varint(uint64_t& out) {
    if (!ok_) return false;
    auto r = ovry::varintParse(in_.subspan(pos_));
    if (!r) return fail();
    out = r->value;
    pos_ += r->length;
    return true;
  }

  bool u8(uint8_t& out) {
    if (!ok_ || remaining() < 1) return fail();
    out = in_[pos_++];
    return true;
  }

  // Returns a view into the input (no copy).
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (!ok_ || remaining() < n) return fail();
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  bool copy(uint8_t* dst, size_t n) {
    if (!ok_ || remaining() < n) return fail();
    std::memcpy(dst, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }

  // Does not look at ok_: it hands back whatever is unread even after a failure, and leaves the
  // reader empty.
  std::span<const uint8_t> rest() {
    auto r = in_.subspan(pos_);
    pos_ = in_.size();
    return r;
  }

  bool skip(size_t n) {
    if (!ok_ || remaining() < n) return fail();
    pos_ += n;
    return true;
  }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writes into a caller-owned buffer front to back; written() is the length of the encoded output
// once ok() holds.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> out) : out_(out) {}

  bool ok() const { return ok_; }
  size_t written() const { return pos_; }
  size_t remaining() const { return out_.size() - pos_; }

  // A length of zero from varintLen is taken as a value that cannot be encoded; the room check
  // comes before varintPut, so a varint that does not fit writes no partial bytes.
  bool varint(uint64_t v) {
    size_t n = ovry::varintLen(v);
    if (!ok_ || n == 0 || remaining() < n) return fail();
    ovry::varintPut(out_.data() + pos_, v);
    pos_ += n;
    return true;
  }

  bool u8(uint8_t v) {
    if (!ok_ || remaining() < 1) return fail();
    out_[pos_++] = v;
    return true;
  }

  bool bytes(std::span<const uint8_t> b) {
    if (!ok_ || remaining() < b.size()) return fail();
    // An empty span may carry a null data pointer, and memcpy with a null pointer is undefined
    // even for zero bytes.
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
    return true;
  }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }

  std::span<uint8_t> out_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace ovry::quic
