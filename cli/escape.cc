#include "escape.h"

#include <cstring>

namespace tavo::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_hex_byte(TextBuffer& out, unsigned char b) {
  char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
  out.put(std::string_view(esc, 4));
}

void put_json_u(TextBuffer& out, uint32_t cp) {
  char esc[6] = {'\\', 'u', kHex[(cp >> 12) & 0xf], kHex[(cp >> 8) & 0xf], kHex[(cp >> 4) & 0xf],
                 kHex[cp & 0xf]};
  out.put(std::string_view(esc, 6));
}

bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

}  // namespace

size_t utf8_sequence(std::string_view s, uint32_t* cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  uint32_t value;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, min = 0x80, value = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, min = 0x800, value = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, min = 0x10000, value = b0 & 0x07;
  } else {
    return 0;  // continuation byte, 0xc0/0xc1 (always overlong) or 0xf5 and up
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if (!is_continuation(b(i))) return 0;
    value = (value << 6) | (b(i) & 0x3f);
  }
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *cp = value;
  return len;
}

bool is_format_control(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_terminal(TextBuffer& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        put_hex_byte(out, c);
      } else if (c == '\\') {
        out.put("\\\\");
      } else {
        out.put(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8_sequence(bytes.substr(i), &cp);
    if (len == 0) {
      put_hex_byte(out, c);
      ++i;
      continue;
    }
    if (is_format_control(cp)) {
      for (size_t k = 0; k < len; ++k) put_hex_byte(out, static_cast<unsigned char>(bytes[i + k]));
    } else {
      out.put(bytes.substr(i, len));
    }
    i += len;
  }
}

void append_json_string(TextBuffer& out, std::string_view bytes) {
  out.put('"');
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.put("\\\""); break;
        case '\\': out.put("\\\\"); break;
        case '\b': out.put("\\b"); break;
        case '\f': out.put("\\f"); break;
        case '\n': out.put("\\n"); break;
        case '\r': out.put("\\r"); break;
        case '\t': out.put("\\t"); break;
        default:
          if (c < 0x20 || c == 0x7f) {
            put_json_u(out, c);
          } else {
            out.put(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8_sequence(bytes.substr(i), &cp);
    if (len == 0) {
      put_json_u(out, 0xfffd);
      ++i;
      continue;
    }
    if (is_format_control(cp) || cp == 0x2028 || cp == 0x2029) {
      put_json_u(out, cp);
    } else {
      out.put(bytes.substr(i, len));
    }
    i += len;
  }
  out.put('"');
}

void append_csv_field(TextBuffer& out, std::string_view text) {
  bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) {
    out.put(text);
    return;
  }
  out.put('"');
  for (char c : text) {
    if (c == '"') out.put('"');
    out.put(c);
  }
  out.put('"');
}

void append_csv_name(TextBuffer& out, std::string_view bytes) {
  // Four output bytes per input byte at most.
  FixedText<4 * kMaxCsvTextBytes + 8> escaped;
  append_terminal(escaped, bytes.substr(0, kMaxCsvTextBytes));
  append_csv_field(out, escaped.view());
}

std::string_view name_bytes(const char (&name)[128]) { return {name, strnlen(name, sizeof name)}; }

void put_option_error(TextBuffer& out, std::string_view what, std::string_view value) {
  out.clear();
  out.put(what);
  out.put(": '");
  append_terminal(out, value);
  out.put('\'');
}

}  // namespace tavo::cli
