#include "text_buffer.h"

#include <cstdio>
#include <cstring>

namespace tavo::cli {

void TextBuffer::put(char c) {
  if (len_ + 1 >= cap_) {
    overflow_ = true;
    return;
  }
  data_[len_++] = c;
  data_[len_] = '\0';
}

void TextBuffer::put(std::string_view s) {
  if (cap_ == 0 || len_ + s.size() >= cap_) {
    overflow_ = true;
    size_t room = cap_ > len_ + 1 ? cap_ - len_ - 1 : 0;
    std::memcpy(data_ + len_, s.data(), room);
    len_ += room;
    if (cap_ > 0) data_[len_] = '\0';
    return;
  }
  std::memcpy(data_ + len_, s.data(), s.size());
  len_ += s.size();
  data_[len_] = '\0';
}

void TextBuffer::printf(const char* format, ...) {
  if (cap_ == 0) {
    overflow_ = true;
    return;
  }
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(data_ + len_, cap_ - len_, format, args);
  va_end(args);
  if (n < 0) {
    data_[len_] = '\0';
    overflow_ = true;
    return;
  }
  if (static_cast<size_t>(n) >= cap_ - len_) {
    overflow_ = true;
    len_ = cap_ - 1;
    return;
  }
  len_ += static_cast<size_t>(n);
}

void TextBuffer::clear() {
  len_ = 0;
  overflow_ = false;
  if (cap_ > 0) data_[0] = '\0';
}

void TextBuffer::truncate(size_t n) {
  if (n >= len_) return;
  len_ = n;
  data_[len_] = '\0';
}

}  // namespace tavo::cli
