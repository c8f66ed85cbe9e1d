// LEB128 variable-length integers and the zigzag mapping of signed
// differences, as a history chunk stores its numbers.
#ifndef TAVO_CLI_HISTORY_VARINT_H
#define TAVO_CLI_HISTORY_VARINT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavo::cli::history {

inline void put_varint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

// A difference modulo 2^64 as the unsigned number closest to zero: small
// steps either way take few bytes, and any pair of values round-trips.
inline uint64_t zigzag(uint64_t diff) { return (diff << 1) ^ (0 - (diff >> 63)); }
inline uint64_t unzigzag(uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

// Reads from a bounded span; every read fails once the input is short or a
// number is longer than ten bytes or wider than 64 bits, and stays failed.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool varint(uint64_t* v) {
    uint64_t out = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return fail();
      const auto b = static_cast<unsigned char>(*p_++);
      if (shift == 63 && b > 1) return fail();
      out |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        *v = out;
        return true;
      }
    }
    return fail();
  }
  bool byte(uint8_t* b) {
    if (p_ == end_) return fail();
    *b = static_cast<uint8_t>(*p_++);
    return true;
  }
  // `n` bytes, at most `limit`: the length is checked against both before
  // anything is taken.
  bool bytes(uint64_t n, uint64_t limit, std::string_view* out) {
    if (n > limit || n > static_cast<uint64_t>(end_ - p_)) return fail();
    *out = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool failed() const { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    p_ = end_;
    return false;
  }
  const char* p_;
  const char* end_;
  bool failed_ = false;
};

}  // namespace tavo::cli::history

#endif
