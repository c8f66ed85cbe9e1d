// Strict readers of what tavostat writes, as a consumer would read it: JSON
// (RFC 8259), CSV records (RFC 4180), lines, and a check for text that is
// safe on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::testing {

// A strict JSON reader (RFC 8259): what a consumer of --json would accept.

inline bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes follow that
    // pattern. A stray continuation byte such as 0x80, or anything from 0xF8 up, gets 0 and fails.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text fails here, so the loop below can read s[i + k]
    // without a check of its own.
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Indexed by length: the smallest code point that needs that many bytes. It refuses overlong
    // forms: C0 80 decodes to 0, below kMin[2].
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// Does not check cp itself: string() rules out lone surrogates before it calls this. U+20AC, for
// instance, comes out as E2 82 AC.
inline void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The reader fills only the member that matches kind; the others keep their defaults. Object
// members are sorted by key, so their order in the text is lost.
struct Json {
  enum Kind { null_v, bool_v, number_v, string_v, object_v, array_v } kind = null_v;
  bool b = false;
  double number = 0;
  std::string str;
  std::map<std::string, Json> object;
  std::vector<Json> array;

  bool has(const std::string& key) const { return object.count(key) != 0; }
  // Throws std::out_of_range when the key is absent, and so for any value that is not an object;
  // ask has() first.
  const Json& at(const std::string& key) const { return object.at(key); }
};

// Recursive descent over one shared cursor, i_. After a failure the cursor and the partly filled
// value are left as they stand, so every caller gives up at once; only literal() can fail without
// moving, which lets callers try one token after another. The cursor is never reset, so a reader
// serves one document() call, and the text must outlive it.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  std::optional<Json> document() {
    Json v;
    space();
    if (!value(v)) return std::nullopt;
    space();
    // Only whitespace may follow the value. This also refuses "01": number() stops after the 0 and
    // the 1 is left over.
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool literal(std::string_view word) {
    // substr() shortens the piece at the end of the text, so a cut-off word compares unequal.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool value(Json& v) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return object(v);
    if (c == '[') return array(v);
    if (c == '"') {
      v.kind = Json::string_v;
      return string(v.str);
    }
    if (c == 't' && literal("true")) return v.kind = Json::bool_v, v.b = true, true;
    if (c == 'f' && literal("false")) return v.kind = Json::bool_v, v.b = false, true;
    if (c == 'n' && literal("null")) return v.kind = Json::null_v, true;
    // Everything else ends up here, including a misspelled word such as "nul", which number()
    // refuses for want of a digit.
    return number(v);
  }
  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool number(Json& v) {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    v.kind = Json::number_v;
    // strtod needs a terminating null, which a view does not promise, hence the copy.
    v.number = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    return true;
  }
  bool hex4(uint32_t* out) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    *out = v;
    return true;
  }
  // Expects the cursor on the opening quote, and writes out only on success.
  bool string(std::string& out) {
    ++i_;  // the opening quote
    std::string raw;
    while (true) {
      if (i_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        raw += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          raw += '"';
          break;
        case '\\':
          raw += '\\';
          break;
        case '/':
          raw += '/';
          break;
        case 'b':
          raw += '\b';
          break;
        case 'f':
          raw += '\f';
          break;
        case 'n':
          raw += '\n';
          break;
        case 'r':
          raw += '\r';
          break;
        case 't':
          raw += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          // A low surrogate may only come second, after a high one.
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low = 0;
            if (!literal("\\u") || !hex4(&low) || low < 0xdc00 || low > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          put_utf8(raw, cp);
          break;
        }
        default:
          return false;
      }
    }
    ++i_;
    // Raw bytes were copied one at a time, so UTF-8 can only be judged on the whole string.
    if (!valid_utf8(raw)) return false;
    out = raw;
    return true;
  }
  bool object(Json& v) {
    v.kind = Json::object_v;
    ++i_;
    space();
    // The one place where a brace may stand instead of a key; after a comma the loop insists on a
    // quote, so {"a":1,} fails.
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
    while (true) {
      space();
      std::string key;
      if (i_ >= s_.size() || s_[i_] != '"' || !string(key)) return false;
      if (v.object.count(key) != 0) return false;  // a duplicate key is a fault here
      space();
      if (!literal(":")) return false;
      space();
      Json member;
      if (!value(member)) return false;
      v.object.emplace(key, std::move(member));
      space();
      if (literal("}")) return true;
      if (!literal(",")) return false;
    }
  }
  bool array(Json& v) {
    v.kind = Json::array_v;
    ++i_;
    space();
    if (literal("]")) return true;
    while (true) {
      space();
      Json item;
      if (!value(item)) return false;
      v.array.push_back(std::move(item));
      space();
      if (literal("]")) return true;
      if (!literal(",")) return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

inline std::optional<Json> parse_json(std::string_view s) { return JsonReader(s).document(); }

// One RFC 4180 record without its line end; nullopt when malformed.
std::optional<std::vector<std::string>> parse_csv_record(std::string_view s) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') {
          // A doubled quote stands for one: "a""b" reads as a"b.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += s[i++];
      }
      if (i < s.size() && s[i] != ',') return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '"' || s[i] == '\r' || s[i] == '\n') return std::nullopt;
        field += s[i++];
      }
    }
    fields.push_back(field);
    // Tested after the push and before the comma is skipped, so "a," yields two fields, the last
    // empty, and empty input yields one empty field.
    if (i >= s.size()) return fields;
    ++i;  // the comma
  }
}

std::vector<std::string> split_lines(const std::string& text, const std::string& end = "\n") {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(end, start);
    if (at == std::string::npos) {
      // Reached only when the last line has no terminator; "a\n" and "a" both give one line.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, at - start));
    start = at + end.size();
  }
  return lines;
}

inline bool terminal_safe(std::string_view s) {
  for (char ch : s) {
    // As a signed char, bytes from 0x80 up would be negative and fail the test below; they are
    // left to valid_utf8().
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return valid_utf8(s);
}

}  // namespace tavo::testing
