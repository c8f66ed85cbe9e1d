// A fixed-capacity character buffer on the caller's stack: formatting a row
// never allocates, and an overflow is remembered instead of overrunning.
#ifndef TAVO_CLI_TEXT_BUFFER_H
#define TAVO_CLI_TEXT_BUFFER_H

#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace tavo::cli {

class TextBuffer {
 public:
  TextBuffer(char* storage, size_t capacity) : data_(storage), cap_(capacity) {
    if (cap_ > 0) data_[0] = '\0';
  }

  void put(char c);
  void put(std::string_view s);
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The text so far; always NUL-terminated when the capacity is above 0.
  std::string_view view() const { return {data_, len_}; }
  size_t size() const { return len_; }
  // True once anything did not fit; what did fit stays in place.
  bool overflowed() const { return overflow_; }
  void clear();
  // Keeps the first `n` bytes (no-op when there are fewer).
  void truncate(size_t n);

 private:
  char* data_;
  size_t cap_;
  size_t len_ = 0;
  bool overflow_ = false;
};

// A text_buffer with its own storage.
template <size_t N>
class FixedText : public TextBuffer {
 public:
  FixedText() : TextBuffer(storage_, N) {}
  FixedText(const FixedText&) = delete;
  FixedText& operator=(const FixedText&) = delete;

 private:
  char storage_[N];
};

}  // namespace tavo::cli

#endif
