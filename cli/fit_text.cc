#include "fit_text.h"

#include "escape.h"

namespace tavo::cli {
namespace {

struct Range {
  uint32_t first, last;
};

// Wide: Hangul Jamo, CJK and its punctuation, Hangul syllables, compatibility
// ideographs, fullwidth forms, emoji, the supplementary ideographic planes.
constexpr Range kWide[] = {
    {0x1100, 0x115f},   {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},
    {0x4e00, 0x9fff},   {0xa000, 0xa4cf},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},
    {0xfe30, 0xfe4f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x1f300, 0x1f64f},
    {0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
};

// Zero width: combining marks, zero-width space to right-to-left mark,
// variation selectors.
constexpr Range kZero[] = {
    {0x0300, 0x036f}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f},
    {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f},
};

template <size_t N>
bool in(const Range (&table)[N], uint32_t cp) {
  for (const Range& r : table) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// One character of escaped text: its bytes (an invalid byte counts alone).
size_t next_char(std::string_view text, uint32_t* cp) {
  size_t len = utf8_sequence(text, cp);
  if (len == 0) {
    *cp = '?';
    return 1;
  }
  return len;
}

}  // namespace

int code_point_columns(uint32_t cp) {
  if (in(kZero, cp)) return 0;
  if (in(kWide, cp)) return 2;
  return 1;
}

size_t text_columns(std::string_view text) {
  size_t cols = 0;
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t len = next_char(text, &cp);
    cols += static_cast<size_t>(code_point_columns(cp));
    text.remove_prefix(len);
  }
  return cols;
}

size_t append_cut(TextBuffer& out, std::string_view text, size_t columns) {
  size_t whole = text_columns(text);
  if (whole <= columns) {
    out.put(text);
    return whole;
  }
  if (columns == 0) return 0;
  size_t room = columns - 1;
  size_t used = 0;
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t len = next_char(text, &cp);
    size_t w = static_cast<size_t>(code_point_columns(cp));
    if (used + w > room) break;
    out.put(text.substr(0, len));
    used += w;
    text.remove_prefix(len);
  }
  out.put(kCutMark);
  return used + 1;
}

}  // namespace tavo::cli
