// Shared by the fuzz harnesses: an exactly sized copy of the input, so that
// AddressSanitizer sees any read past it, and a check that aborts with the
// failed condition so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace tavo::fuzz {

class ExactCopy {
 public:
  ExactCopy(const uint8_t* data, size_t size) : ExactCopy(data, size, size) {}
  // The first `size` bytes and a NUL, as a C string of that length.
  static ExactCopy terminated(const uint8_t* data, size_t size) {
    ExactCopy c(data, size, size + 1);
    c.bytes_[size] = '\0';
    return c;
  }
  const unsigned char* data() const { return bytes_.get(); }
  const char* chars() const { return reinterpret_cast<const char*>(bytes_.get()); }
  size_t size() const { return size_; }
  std::string_view view() const { return {chars(), size_}; }

 private:
  ExactCopy(const uint8_t* data, size_t size, size_t room)
      : size_(size), bytes_(new unsigned char[room]) {
    if (size != 0) std::memcpy(bytes_.get(), data, size);
  }
  size_t size_;
  std::unique_ptr<unsigned char[]> bytes_;
};

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace tavo::fuzz

#define FUZZ_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) ::tavo::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)
