// tavostat: the pure text and rate code from tables of cases, then the built
// tool on the real kernel.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/build_rows.h"
#include "cli/emit_report.h"
#include "cli/escape.h"
#include "cli/options.h"
#include "cli/rates.h"
#include "cli/report.h"
#include "cli/sort_rows.h"
#include "cli/units.h"
#include "support/child_process.h"
#include "tavoenergy.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// A strict JSON reader (RFC 8259): what a consumer of --json would accept.

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

void put_utf8(std::string& out, uint32_t cp) {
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

struct json {
  enum kind_t { null_v, bool_v, number_v, string_v, object_v, array_v } kind = null_v;
  bool b = false;
  double number = 0;
  std::string str;
  std::map<std::string, json> object;
  std::vector<json> array;

  bool has(const std::string& key) const { return object.count(key) != 0; }
  const json& at(const std::string& key) const { return object.at(key); }
};

class json_reader {
 public:
  explicit json_reader(std::string_view s) : s_(s) {}

  std::optional<json> document() {
    json v;
    space();
    if (!value(v)) return std::nullopt;
    space();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool value(json& v) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') return object(v);
    if (c == '[') return array(v);
    if (c == '"') {
      v.kind = json::string_v;
      return string(v.str);
    }
    if (c == 't' && literal("true")) return v.kind = json::bool_v, v.b = true, true;
    if (c == 'f' && literal("false")) return v.kind = json::bool_v, v.b = false, true;
    if (c == 'n' && literal("null")) return v.kind = json::null_v, true;
    return number(v);
  }
  bool digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool number(json& v) {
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
    v.kind = json::number_v;
    v.number = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    return true;
  }
  bool hex4(uint32_t* out) {
    if (i_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    *out = v;
    return true;
  }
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
        case '"': raw += '"'; break;
        case '\\': raw += '\\'; break;
        case '/': raw += '/'; break;
        case 'b': raw += '\b'; break;
        case 'f': raw += '\f'; break;
        case 'n': raw += '\n'; break;
        case 'r': raw += '\r'; break;
        case 't': raw += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low = 0;
            if (!literal("\\u") || !hex4(&low) || low < 0xdc00 || low > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          put_utf8(raw, cp);
          break;
        }
        default: return false;
      }
    }
    ++i_;
    if (!valid_utf8(raw)) return false;
    out = raw;
    return true;
  }
  bool object(json& v) {
    v.kind = json::object_v;
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
    while (true) {
      space();
      std::string key;
      if (i_ >= s_.size() || s_[i_] != '"' || !string(key)) return false;
      if (v.object.count(key) != 0) return false;  // a duplicate key is a fault here
      space();
      if (!literal(":")) return false;
      space();
      json member;
      if (!value(member)) return false;
      v.object.emplace(key, std::move(member));
      space();
      if (literal("}")) return true;
      if (!literal(",")) return false;
    }
  }
  bool array(json& v) {
    v.kind = json::array_v;
    ++i_;
    space();
    if (literal("]")) return true;
    while (true) {
      space();
      json item;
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

std::optional<json> parse_json(std::string_view s) { return json_reader(s).document(); }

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
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, at - start));
    start = at + end.size();
  }
  return lines;
}

std::string terminal(std::string_view bytes) {
  fixed_text<1024> out;
  append_terminal(out, bytes);
  EXPECT_FALSE(out.overflowed());
  return std::string(out.view());
}

std::string json_string(std::string_view bytes) {
  fixed_text<2048> out;
  append_json_string(out, bytes);
  EXPECT_FALSE(out.overflowed());
  return std::string(out.view());
}

bool terminal_safe(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return valid_utf8(s);
}

// ---------------------------------------------------------------------------
// Escaping of hostile names.

struct escape_case {
  const char* what;
  std::string name;
  std::string on_terminal;
  std::string in_json;     // the escaped JSON string, quotes included
  std::string json_value;  // what a JSON reader gets back
};

const escape_case kEscapeCases[] = {
    {"plain", "bash", "bash", "\"bash\"", "bash"},
    {"parens and spaces", "a) (b", "a) (b", "\"a) (b\"", "a) (b"},
    {"newline", "two\nlines", "two\\x0alines", "\"two\\nlines\"", "two\nlines"},
    {"escape sequence", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07",
     "\"\\u001b[2J\\u001b]0;owned\\u0007\"", "\x1b[2J\x1b]0;owned\x07"},
    {"DEL", "del\x7f", "del\\x7f", "\"del\\u007f\"", "del\x7f"},
    {"quote and backslash", "a\"b\\c", "a\"b\\\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
    {"literal escape text", "\\x1b", "\\\\x1b", "\"\\\\x1b\"", "\\x1b"},
    {"tab, CR, BS, FF", "\t\r\b\f", "\\x09\\x0d\\x08\\x0c", "\"\\t\\r\\b\\f\"", "\t\r\b\f"},
    {"NUL inside", "a\0b"s, "a\\x00b", "\"a\\u0000b\"", "a\0b"s},
    {"valid UTF-8", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80",
     "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    {"invalid bytes", "\xff\xfe", "\\xff\\xfe", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"raw C1 CSI", "a\x9b" "31m", "a\\x9b31m", "\"a\\ufffd31m\"", "a\xef\xbf\xbd" "31m"},
    {"encoded C1 CSI", "a\xc2\x9b" "31m", "a\\xc2\\x9b31m", "\"a\\u009b31m\"", "a\xc2\x9b" "31m"},
    {"cut sequence", "ab\xc3", "ab\\xc3", "\"ab\\ufffd\"", "ab\xef\xbf\xbd"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\"\\ufffd\\ufffd\"",
     "\xef\xbf\xbd\xef\xbf\xbd"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\ufffd\\ufffd\\ufffd\"",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
     "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"right-to-left override", "abc\xe2\x80\xaetxt.exe", "abc\\xe2\\x80\\xaetxt.exe",
     "\"abc\\u202etxt.exe\"", "abc\xe2\x80\xaetxt.exe"},
    {"line separator", "a\xe2\x80\xa8z", "a\xe2\x80\xa8z", "\"a\\u2028z\"", "a\xe2\x80\xa8z"},
    {"empty", "", "", "\"\"", ""},
};

TEST(TavostatEscape, HostileNamesOnTerminalAndInJson) {
  for (const auto& c : kEscapeCases) {
    SCOPED_TRACE(c.what);
    std::string t = terminal(c.name);
    EXPECT_EQ(t, c.on_terminal);
    EXPECT_TRUE(terminal_safe(t));
    std::string j = json_string(c.name);
    EXPECT_EQ(j, c.in_json);
    auto parsed = parse_json(j);
    ASSERT_TRUE(parsed.has_value()) << j;
    EXPECT_EQ(parsed->str, c.json_value);
  }
}

// Every one- and two-byte name: the terminal form is safe, and the JSON form
// is a string that a strict reader accepts.
TEST(TavostatEscape, EveryShortNameIsSafe) {
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string name(1, static_cast<char>(a));
      if (b >= 0) name += static_cast<char>(b);
      std::string t = terminal(name);
      ASSERT_TRUE(terminal_safe(t)) << a << " " << b;
      auto j = parse_json(json_string(name));
      ASSERT_TRUE(j.has_value()) << a << " " << b;
      // Valid UTF-8 names come back unchanged.
      if (valid_utf8(name)) {
        ASSERT_EQ(j->str, name) << a << " " << b;
      }
    }
  }
}

TEST(TavostatEscape, LongestNameFitsEveryFormat) {
  std::string worst(127, '\xff');
  fixed_text<kMaxLineBytes> line;
  append_json_string(line, worst);
  EXPECT_FALSE(line.overflowed());
  line.clear();
  append_csv_name(line, worst);
  EXPECT_FALSE(line.overflowed());

  // A name field without its NUL stops at 128 bytes.
  char raw[128];
  std::memset(raw, 'x', sizeof raw);
  EXPECT_EQ(name_bytes(raw).size(), 128u);
}

TEST(TavostatEscape, CsvFields) {
  struct {
    const char* what;
    std::string name;
    std::string field;     // as written
    std::string readback;  // what an RFC 4180 reader gets
  } cases[] = {
      {"plain", "nginx", "nginx", "nginx"},
      {"comma", "a,b", "\"a,b\"", "a,b"},
      {"quotes", "say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\""},
      {"newline is escaped, not quoted", "two\nlines", "two\\x0alines", "two\\x0alines"},
      {"outer space", " lead", "\" lead\"", " lead"},
      {"comma and ESC", "a,\x1b", "\"a,\\x1b\"", "a,\\x1b"},
      {"CR LF", "x\r\ny", "x\\x0d\\x0ay", "x\\x0d\\x0ay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixed_text<1024> out;
    append_csv_name(out, c.name);
    EXPECT_EQ(std::string(out.view()), c.field);
    auto fields = parse_csv_record(out.view());
    ASSERT_TRUE(fields.has_value());
    ASSERT_EQ(fields->size(), 1u);
    EXPECT_EQ((*fields)[0], c.readback);
  }
}

TEST(TavostatEscape, TextBufferKeepsWhatFits) {
  char storage[8];
  text_buffer b(storage, sizeof storage);
  b.put("abcdef");
  EXPECT_FALSE(b.overflowed());
  b.put("ghij");
  EXPECT_TRUE(b.overflowed());
  EXPECT_EQ(b.view(), "abcdefg");
  EXPECT_EQ(storage[7], '\0');
  b.clear();
  b.printf("%d-%s", 12345, "long text");
  EXPECT_TRUE(b.overflowed());
  EXPECT_EQ(b.view().size(), 7u);
  EXPECT_EQ(storage[7], '\0');
}

// ---------------------------------------------------------------------------
// Human units.

TEST(TavostatUnits, HumanSizesAndCounts) {
  struct {
    double value;
    double base;
    const char* text;
  } cases[] = {
      {0, 1024, "0"},
      {0.5, 1024, "0.5"},
      {9.94, 1024, "9.9"},
      {9.96, 1024, "10"},
      {1023, 1024, "1023"},
      {1023.7, 1024, "1.0K"},  // rounding promotes, never "1024"
      {1024, 1024, "1.0K"},
      {1536, 1024, "1.5K"},
      {10239, 1024, "10K"},
      {1048575, 1024, "1.0M"},
      {5.0 * 1024 * 1024 * 1024, 1024, "5.0G"},
      {3.0 * 1024 * 1024 * 1024 * 1024, 1024, "3.0T"},
      {1500, 1000, "1.5K"},
      {999.6, 1000, "1.0K"},
      {2500000, 1000, "2.5M"},
      {-1, 1024, "-"},
      {NAN, 1024, "-"},
      {INFINITY, 1024, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    fixed_text<32> out;
    append_human(out, c.value, c.base);
    EXPECT_EQ(std::string(out.view()), c.text);
  }
}

TEST(TavostatUnits, Watts) {
  struct {
    double watts;
    const char* text;
  } cases[] = {
      {0, "0.00"},      {0.004, "0.00"},   {0.05, "0.05"},  {9.99, "9.99"},     {9.996, "10.0"},
      {123.44, "123.4"}, {999.94, "999.9"}, {999.96, "1.0K"}, {25000, "25K"},    {-1, "-"},
      {NAN, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watts);
    fixed_text<32> out;
    append_watts(out, c.watts);
    EXPECT_EQ(std::string(out.view()), c.text);
  }
  for (double v = 0.001; v < 1e15; v *= 1.0137) {
    fixed_text<32> out;
    append_watts(out, v);
    ASSERT_LE(out.size(), 5u) << v << " -> " << out.view();
  }
}

TEST(TavostatUnits, HumanTextFitsFiveColumns) {
  for (double base : {1000.0, 1024.0}) {
    for (double v = 0.01; v < 1e18; v *= 1.0137) {
      fixed_text<32> out;
      append_human(out, v, base);
      ASSERT_LE(out.size(), 5u) << v << " -> " << out.view();
    }
  }
}

TEST(TavostatUnits, Ages) {
  struct {
    uint64_t ns;
    const char* text;
  } cases[] = {
      {0, "0.00s"},
      {450000000, "0.45s"},
      {59990000000, "59.99s"},
      {60000000000, "1m00s"},
      {65000000000, "1m05s"},
      {3599000000000, "59m59s"},
      {3600000000000, "1h00m"},
      {7620000000000, "2h07m"},
      {86400000000000, "1d00h"},
      {(3 * 86400 + 4 * 3600) * 1000000000ull, "3d04h"},
      {(9999 * 86400 + 23 * 3600) * 1000000000ull, "9999d23h"},
      {UINT64_MAX, "-"},  // a clock older than the start wraps
  };
  for (const auto& c : cases) {
    fixed_text<32> out;
    append_age(out, c.ns);
    EXPECT_EQ(std::string(out.view()), c.text) << c.ns;
  }
}

// ---------------------------------------------------------------------------
// Rates.

constexpr uint64_t kSec = 1000000000;

tavo_task_sample record(int32_t pid, uint64_t age_ns, uint64_t user_ns, uint64_t system_ns = 0) {
  tavo_task_sample r{};
  r.pid = pid;
  std::snprintf(r.name, sizeof r.name, "p%d", static_cast<int>(pid));
  r.age = age_ns;
  r.power.total_user = user_ns;
  r.power.total_system = system_ns;
  return r;
}

tavo_task_sample growth_of(const tavo_task_sample& now, const tavo_task_sample* before) {
  if (before == nullptr) return now;  // what the difference does for a pid it has not seen
  tavo_task_sample out;
  uint8_t flag = 0;
  EXPECT_EQ(tavo_task_subtract(&now, before, &out, &flag), 0);
  return out;
}

TEST(TavostatRates, FromTwoRecords) {
  struct rate_case {
    const char* what;
    tavo_task_sample now;
    std::optional<tavo_task_sample> before;
    uint64_t elapsed_ns;
    bool age_known;
    row_state state;
    bool rates_known;
    double cpu;
  } cases[] = {
      {"steady", record(7, 11 * kSec, 3 * kSec / 2, kSec / 4), record(7, 10 * kSec, kSec, 0), kSec,
       true, row_state::seen, true, 75},
      {"half-second interval", record(7, 11 * kSec, 3 * kSec / 2), record(7, 10500000000, kSec),
       kSec / 2, true, row_state::seen, true, 100},
      {"zero elapsed", record(7, 10 * kSec, 2 * kSec), record(7, 10 * kSec, kSec), 0, true,
       row_state::seen, false, 0},
      {"counter reset", record(7, 11 * kSec, kSec), record(7, 10 * kSec, 5 * kSec), kSec, true,
       row_state::seen, true, 0},
      {"ages off by the measuring error", record(7, 5990000000, 2 * kSec),
       record(7, 5 * kSec, kSec), kSec, true, row_state::seen, true, 100},
      {"new pid, started in the interval", record(8, 300000000, 200000000), std::nullopt, kSec,
       true, row_state::started, true, 20},
      {"new pid, older than the interval", record(8, 100 * kSec, 50 * kSec), std::nullopt, kSec,
       true, row_state::unknown, false, 0},
      {"new pid, no age", record(8, 0, 50 * kSec), std::nullopt, kSec, false, row_state::unknown,
       false, 0},
      {"reused pid, age went down", record(9, kSec / 2, 400000000), record(9, 100 * kSec, 90 * kSec),
       kSec, true, row_state::started, true, 40},
      {"reused pid, old one was younger", record(9, kSec / 2, 300000000),
       record(9, 10000000, 0), kSec, true, row_state::started, true, 30},
      {"reused pid, new one older than the interval", record(9, 5 * kSec, 4 * kSec),
       record(9, 9 * kSec, kSec), kSec, true, row_state::unknown, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const tavo_task_sample* before = c.before ? &*c.before : nullptr;
    tavo_task_sample growth = growth_of(c.now, before);
    interval_info info;
    info.elapsed_ns = c.elapsed_ns;
    info.age_known = c.age_known;
    row r = compute_row(growth, c.now, before, info);
    EXPECT_EQ(r.pid, c.now.pid);
    EXPECT_EQ(r.name, name_bytes(c.now.name));
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.rates_known, c.rates_known);
    if (c.rates_known) {
      EXPECT_NEAR(r.r.cpu, c.cpu, 1e-9);
      EXPECT_LE(r.r.cpu, 100.0 + 1e-9);  // none of these processes has two threads
    }
  }
}

TEST(TavostatRates, EveryFieldHasItsColumn) {
  tavo_task_sample c{};
  c.power.total_user = 100000000;        // 0.1 s
  c.power.total_system = 200000000;      // 0.2 s
  c.power.task_interrupt_wakeups = 50;
  c.wait_state.total_wait_state_time = 400000000;
  c.diskio_bytesread = 4096;
  c.diskio_byteswritten = 8192;
  c.pageins = 6;
  c.network.rx_bytes = 1000;
  c.network.tx_bytes = 3000;
  c.gpu_utilisation = 20000000;
  c.task_energy = 3000000000;  // nJ: 3 J
  rates r = rates_over(c, 2 * kSec);
  EXPECT_DOUBLE_EQ(r.user, 5);
  EXPECT_DOUBLE_EQ(r.system, 10);
  EXPECT_DOUBLE_EQ(r.cpu, 15);
  EXPECT_DOUBLE_EQ(r.wakeups, 25);
  EXPECT_DOUBLE_EQ(r.wait, 20);
  EXPECT_DOUBLE_EQ(r.read, 2048);
  EXPECT_DOUBLE_EQ(r.write, 4096);
  EXPECT_DOUBLE_EQ(r.pageins, 3);
  EXPECT_DOUBLE_EQ(r.rx, 500);
  EXPECT_DOUBLE_EQ(r.tx, 1500);
  EXPECT_DOUBLE_EQ(r.gpu, 1);
  EXPECT_DOUBLE_EQ(r.energy, 3);
  EXPECT_DOUBLE_EQ(r.power, 1.5);
}

// A small pair of sets as two passes leave them, and their difference made
// the way the library makes it: pair by pid, copy what is new.
struct two_passes {
  std::vector<tavo_task_sample> now_recs, before_recs, delta_recs;
  tavo_samples now{}, before{}, delta{};

  two_passes(std::vector<tavo_task_sample> n, std::vector<tavo_task_sample> b)
      : now_recs(std::move(n)), before_recs(std::move(b)) {
    size_t j = 0;
    for (const auto& rec : now_recs) {
      while (j < before_recs.size() && before_recs[j].pid < rec.pid) ++j;
      bool paired = j < before_recs.size() && before_recs[j].pid == rec.pid;
      delta_recs.push_back(growth_of(rec, paired ? &before_recs[j] : nullptr));
    }
    wrap(now, now_recs);
    wrap(before, before_recs);
    wrap(delta, delta_recs);
  }
  static void wrap(tavo_samples& s, std::vector<tavo_task_sample>& recs) {
    s.num_tasks = s.max_tasks = static_cast<int32_t>(recs.size());
    s.tasks = recs.empty() ? nullptr : recs.data();
  }
};

TEST(TavostatRates, RowsPairBothPassesByPid) {
  two_passes p({record(1, 11 * kSec, 2 * kSec), record(5, kSec / 2, kSec / 4),
                record(9, kSec / 4, kSec / 10), record(20, 50 * kSec, kSec)},
               {record(1, 10 * kSec, kSec), record(3, 10 * kSec, 0), record(9, 40 * kSec, 39 * kSec),
                record(12, 10 * kSec, 0)});
  interval_info info;
  info.elapsed_ns = kSec;
  std::vector<row> rows;
  build_rows(p.now, p.before, p.delta, info, rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].pid, 1);
  EXPECT_EQ(rows[0].state, row_state::seen);
  EXPECT_NEAR(rows[0].r.cpu, 100, 1e-9);
  EXPECT_EQ(rows[1].pid, 5);  // new, started half a second ago
  EXPECT_EQ(rows[1].state, row_state::started);
  EXPECT_NEAR(rows[1].r.cpu, 25, 1e-9);
  EXPECT_EQ(rows[2].pid, 9);  // reused: the counters are the new process's own
  EXPECT_EQ(rows[2].state, row_state::started);
  EXPECT_NEAR(rows[2].r.cpu, 10, 1e-9);
  EXPECT_EQ(rows[3].pid, 20);  // new to the sample, older than the interval
  EXPECT_EQ(rows[3].state, row_state::unknown);
  EXPECT_FALSE(rows[3].rates_known);

  // An empty older pass: every process is new.
  two_passes first({record(1, 11 * kSec, 2 * kSec)}, {});
  build_rows(first.now, first.before, first.delta, info, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, row_state::unknown);

  two_passes none({}, {record(1, 11 * kSec, 2 * kSec)});
  build_rows(none.now, none.before, none.delta, info, rows);
  EXPECT_TRUE(rows.empty());
}

// ---------------------------------------------------------------------------
// Sorting.

row make_row(int32_t pid, double cpu, bool known = true, const char* name = "") {
  row r;
  r.pid = pid;
  r.name = name;
  r.rates_known = known;
  r.state = known ? row_state::seen : row_state::unknown;
  r.r.cpu = cpu;
  r.r.read = 1000 - cpu;
  return r;
}

std::vector<int32_t> pids(const std::vector<row>& rows, size_t n) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(rows[i].pid);
  return out;
}

TEST(TavostatSort, ByColumn) {
  const std::vector<row> input = {make_row(4, 10, true, "delta"), make_row(2, 50, true, "bravo"),
                                  make_row(9, 0, false, "alpha"), make_row(3, 10, true, "charlie"),
                                  make_row(1, 99, true, "echo")};
  struct {
    sort_key key;
    size_t top;
    std::vector<int32_t> order;
  } cases[] = {
      {sort_key::cpu, 0, {1, 2, 3, 4, 9}},  // ties by pid, unknown rates last
      {sort_key::cpu, 2, {1, 2}},
      {sort_key::read, 0, {3, 4, 2, 1, 9}},
      {sort_key::pid, 0, {1, 2, 3, 4, 9}},
      {sort_key::name, 3, {9, 2, 3}},
      {sort_key::cpu, 99, {1, 2, 3, 4, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sort_key_name(c.key));
    std::vector<row> rows = input;
    size_t n = sort_rows(rows, c.key, c.top);
    EXPECT_EQ(pids(rows, n), c.order);
  }
}

// ---------------------------------------------------------------------------
// Options.

struct parsed {
  parse_result result;
  options opt;
  std::string error;
};

parsed parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tavostat");
  parsed p;
  fixed_text<512> error;
  p.result = parse_options(static_cast<int>(args.size()), args.data(), p.opt, error);
  p.error = std::string(error.view());
  return p;
}

constexpr uint64_t kAll = TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK |
                          TAVO_SAMPLE_WAIT | TAVO_SAMPLE_NETWORK | TAVO_SAMPLE_GPU |
                          TAVO_SAMPLE_AGE;

TEST(TavostatOptions, Accepted) {
  auto d = parse({});
  ASSERT_EQ(d.result, parse_result::run);
  EXPECT_EQ(d.opt.interval_ns, kSec);
  EXPECT_EQ(d.opt.count, 0u);
  EXPECT_EQ(d.opt.groups, kAll);
  EXPECT_EQ(d.opt.sort, sort_key::cpu);
  EXPECT_EQ(d.opt.top, -1);
  EXPECT_EQ(d.opt.pid, -1);
  EXPECT_EQ(d.opt.format, output_format::table);
  EXPECT_EQ(sample_flags(d.opt), static_cast<uint64_t>(TAVO_SAMPLE_ALL));

  struct {
    std::vector<const char*> args;
    void (*check)(const options&);
  } cases[] = {
      {{"0.2", "3"}, [](const options& o) {
         EXPECT_EQ(o.interval_ns, 200000000u);
         EXPECT_EQ(o.count, 3u);
       }},
      {{".5"}, [](const options& o) { EXPECT_EQ(o.interval_ns, 500000000u); }},
      {{"2."}, [](const options& o) { EXPECT_EQ(o.interval_ns, 2 * kSec); }},
      {{"-s", "wait"}, [](const options& o) { EXPECT_EQ(o.sort, sort_key::wait); }},
      {{"-swakeups"}, [](const options& o) { EXPECT_EQ(o.sort, sort_key::wakeups); }},
      {{"--sort=rx"}, [](const options& o) { EXPECT_EQ(o.sort, sort_key::rx); }},
      {{"--sort", "name"}, [](const options& o) { EXPECT_EQ(o.sort, sort_key::name); }},
      {{"-n", "5"}, [](const options& o) { EXPECT_EQ(o.top, 5); }},
      {{"-n0"}, [](const options& o) { EXPECT_EQ(o.top, 0); }},
      {{"-g", "cpu,disk"}, [](const options& o) {
         EXPECT_EQ(o.groups, TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK);
         EXPECT_EQ(sample_flags(o), TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK | TAVO_SAMPLE_AGE);
       }},
      {{"-g", "disk"}, [](const options& o) { EXPECT_EQ(o.sort, sort_key::pid); }},
      {{"-g", "disk", "-s", "read"}, [](const options& o) { EXPECT_EQ(o.sort, sort_key::read); }},
      {{"-g", "net,net"}, [](const options& o) { EXPECT_EQ(o.groups, TAVO_SAMPLE_NETWORK); }},
      {{"-p", "123"}, [](const options& o) { EXPECT_EQ(o.pid, 123); }},
      {{"--pid=0"}, [](const options& o) { EXPECT_EQ(o.pid, 0); }},
      {{"--json", "1", "2"}, [](const options& o) {
         EXPECT_EQ(o.format, output_format::json);
         EXPECT_EQ(o.count, 2u);
       }},
      {{"--csv"}, [](const options& o) { EXPECT_EQ(o.format, output_format::csv); }},
      {{"--", "3"}, [](const options& o) { EXPECT_EQ(o.interval_ns, 3 * kSec); }},
      {{"--power-model", "20,120"}, [](const options& o) {
         EXPECT_STREQ(o.power_model, "20,120");
       }},
      {{"--power-model=0.5,7.25"}, [](const options& o) {
         EXPECT_STREQ(o.power_model, "0.5,7.25");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    auto p = parse(c.args);
    ASSERT_EQ(p.result, parse_result::run) << p.error;
    c.check(p.opt);
  }
  EXPECT_EQ(parse({"-h"}).result, parse_result::help);
  EXPECT_EQ(parse({"1", "--help"}).result, parse_result::help);
  EXPECT_EQ(parse({"--version"}).result, parse_result::version);
}

TEST(TavostatOptions, Refused) {
  const std::vector<std::vector<const char*>> cases = {
      {"-s", "bogus"},   {"-s"},          {"-n", "x"},     {"-n", "-1"},      {"0"},
      {"0.001"},         {"1", "0"},      {"1", "2", "3"}, {"--json", "--csv"}, {"-g", "foo"},
      {"-g", ""},        {"-g", "cpu,"},  {"-g", "disk", "-s", "cpu"},        {"-p"},
      {"-p", "abc"},     {"-p", "99999999999"},            {"--bogus"},       {"-x"},
      {"1e3"},           {"inf"},         {"nan"},         {"--json=1"},      {"1.2.3"},
      {"+1"},            {"-1"},          {"1", "-0"},     {"."},             {""},
      {"--power-model"}, {"--power-model", "120,20"},      {"--power-model", "20"},
      {"--power-model", "20,"}, {"--power-model", "-1,5"}, {"--power-model", "1e3,2e3"},
      {"--power-model", "20,120,5"}, {"--power-model", "0,200000"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const char* a : args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    auto p = parse(args);
    EXPECT_EQ(p.result, parse_result::error);
    EXPECT_FALSE(p.error.empty());
  }
  // An argument echoed in the message is escaped like a name.
  auto hostile = parse({"-s", "\x1b[2J"});
  EXPECT_NE(hostile.error.find("\\x1b[2J"), std::string::npos) << hostile.error;
  EXPECT_TRUE(terminal_safe(hostile.error));
}

// ---------------------------------------------------------------------------
// Report lines.

report_stamp test_stamp() {
  report_stamp s;
  s.unix_time = 1766418471.25;
  s.elapsed_s = 1.0;
  std::snprintf(s.clock, sizeof s.clock, "12:34:56");
  return s;
}

std::string json_line(const row& r, uint64_t groups) {
  fixed_text<kMaxLineBytes> out;
  append_json_row(out, r, groups, test_stamp());
  EXPECT_FALSE(out.overflowed());
  return std::string(out.view());
}

TEST(TavostatReport, JsonRowsAreStrictJson) {
  const std::string name = "evil\x1b[31m)\n\xff";
  row seen = make_row(42, 73.5, true, "");
  seen.name = name;
  seen.age_ns = 1500 * 1000000ull;
  auto j = parse_json(json_line(seen, kAll));
  ASSERT_TRUE(j.has_value()) << json_line(seen, kAll);
  EXPECT_EQ(j->at("pid").number, 42);
  EXPECT_EQ(j->at("name").str, "evil\x1b[31m)\n\xef\xbf\xbd");
  EXPECT_FALSE(j->at("new").b);
  EXPECT_DOUBLE_EQ(j->at("timestamp").number, 1766418471.25);
  EXPECT_DOUBLE_EQ(j->at("elapsed_s").number, 1.0);
  EXPECT_DOUBLE_EQ(j->at("cpu_percent").number, 73.5);
  EXPECT_DOUBLE_EQ(j->at("read_bytes_per_s").number, 926.5);
  EXPECT_DOUBLE_EQ(j->at("age_s").number, 1.5);
  for (const char* key : {"user_percent", "system_percent", "wakeups_per_s", "wait_percent",
                          "write_bytes_per_s", "pageins_per_s", "rx_bytes_per_s",
                          "tx_bytes_per_s", "gpu_percent", "energy_joules", "power_watts"}) {
    EXPECT_EQ(j->at(key).kind, json::number_v) << key;
  }

  row fresh = make_row(43, 0, false);
  auto k = parse_json(json_line(fresh, kAll));
  ASSERT_TRUE(k.has_value());
  EXPECT_TRUE(k->at("new").b);
  EXPECT_EQ(k->at("cpu_percent").kind, json::null_v);
  EXPECT_EQ(k->at("age_s").kind, json::number_v);

  // A non-finite rate never makes invalid JSON.
  row odd = make_row(44, NAN);
  odd.r.read = INFINITY;
  auto o = parse_json(json_line(odd, kAll));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->at("cpu_percent").kind, json::null_v);
  EXPECT_EQ(o->at("read_bytes_per_s").kind, json::null_v);

  // Only the groups asked for.
  auto cpu_only = parse_json(json_line(seen, TAVO_SAMPLE_CPU));
  ASSERT_TRUE(cpu_only.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : cpu_only->object) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_percent", "elapsed_s", "energy_joules", "new",
                                            "pid", "power_watts", "system_percent", "timestamp",
                                            "user_percent", "wakeups_per_s"}));
}

TEST(TavostatReport, CsvHeaderMatchesRows) {
  for (uint64_t groups : {kAll, static_cast<uint64_t>(TAVO_SAMPLE_DISK),
                          static_cast<uint64_t>(TAVO_SAMPLE_NAME | TAVO_SAMPLE_NETWORK)}) {
    SCOPED_TRACE(groups);
    fixed_text<kMaxLineBytes> header;
    append_csv_header(header, groups);
    std::string h(header.view());
    ASSERT_GE(h.size(), 2u);
    ASSERT_EQ(h.substr(h.size() - 2), "\r\n");
    auto names = parse_csv_record(h.substr(0, h.size() - 2));
    ASSERT_TRUE(names.has_value());

    const std::string name = "a,\"b\"\n\x1b";
    row r = make_row(7, 12.5, true);
    r.name = name;
    for (const row& each : {r, make_row(8, 0, false)}) {
      fixed_text<kMaxLineBytes> line;
      append_csv_row(line, each, groups, test_stamp());
      std::string l(line.view());
      ASSERT_EQ(l.substr(l.size() - 2), "\r\n");
      std::string body = l.substr(0, l.size() - 2);
      EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
      EXPECT_TRUE(terminal_safe(body));
      auto fields = parse_csv_record(body);
      ASSERT_TRUE(fields.has_value()) << body;
      ASSERT_EQ(fields->size(), names->size());
      for (size_t i = 0; i < names->size(); ++i) {
        const std::string& col = (*names)[i];
        if (col == "name" && each.pid == 7) {
          EXPECT_EQ((*fields)[i], "a,\"b\"\\x0a\\x1b");
        }
        if (col == "pid") {
          EXPECT_EQ((*fields)[i], std::to_string(each.pid));
        }
        if (col == "new") {
          EXPECT_EQ((*fields)[i], each.rates_known ? "0" : "1");
        }
        if (col == "read_bytes_per_s") {
          EXPECT_EQ((*fields)[i], each.rates_known ? "987.500" : "");
        }
      }
    }
  }
}

TEST(TavostatReport, TableColumnsLineUp) {
  fixed_text<kMaxLineBytes> header;
  report_stamp stamp = test_stamp();
  append_table_header(header, kAll, stamp);
  std::string h(header.view());
  size_t name_at = h.find("  NAME");
  ASSERT_NE(name_at, std::string::npos);

  const std::string hostile = "x\x1b[2J\x9b\n";
  row busy = make_row(1234567, 1999.95, true);
  busy.name = hostile;
  busy.r.read = 5.5e12;
  busy.r.wakeups = 123456789;
  busy.age_ns = UINT64_MAX;
  row fresh = make_row(2, 0, false, "fresh");
  for (const row& r : {busy, fresh}) {
    fixed_text<kMaxLineBytes> line;
    append_table_row(line, r, kAll, stamp);
    std::string l(line.view());
    ASSERT_EQ(l.back(), '\n');
    l.pop_back();
    EXPECT_TRUE(terminal_safe(l)) << l;
    EXPECT_EQ(l.substr(0, 8), "12:34:56");
    EXPECT_EQ(l.substr(name_at, 2), "  ") << l;
    EXPECT_NE(l[name_at + 2], ' ') << l;
  }
  fixed_text<kMaxLineBytes> line;
  append_table_row(line, fresh, kAll, stamp);
  EXPECT_NE(std::string(line.view()).find(" new "), std::string::npos) << line.view();
}

// The totals line adds up every row with known rates, shown or not, and its
// cells sit under the header's columns.
TEST(TavostatReport, TotalsLineAddsUpEveryRow) {
  row a = make_row(1, 10);
  a.r.power = 2.5;
  a.r.energy = 2.5;
  row b = make_row(2, 30);
  b.r.power = 40;
  row unknown = make_row(3, 0, false);
  unknown.r.power = 1000;  // not known: not added
  const std::vector<row> rows = {a, b, unknown};
  rates total = sum_rates(rows);
  EXPECT_DOUBLE_EQ(total.cpu, 40);
  EXPECT_DOUBLE_EQ(total.power, 42.5);
  EXPECT_DOUBLE_EQ(total.energy, 2.5);
  EXPECT_DOUBLE_EQ(total.read, 990 + 970);

  report_stamp stamp = test_stamp();
  fixed_text<kMaxLineBytes> header, line;
  append_table_header(header, kAll, stamp);
  append_table_total(line, total, kAll, stamp);
  const std::string h(header.view()), l(line.view());
  const size_t power_end = h.find("POWER") + 5;
  ASSERT_NE(h.find("POWER"), std::string::npos);
  EXPECT_EQ(l.substr(power_end - 4, 4), "42.5") << l;
  EXPECT_EQ(l.substr(h.find("PID"), 3), "tal") << l;  // "total" ends where PID does
  EXPECT_EQ(l.substr(h.find("  NAME")), "  (machine)\n");
}

std::string emit(const std::vector<std::vector<row>>& reports, const options& opt,
                 bool header_each) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  report_state state;
  for (const auto& rows : reports) {
    EXPECT_TRUE(emit_report(f, rows, opt, test_stamp(), header_each, state));
  }
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(TavostatReport, HeadersOncePerRunOrPerReport) {
  options opt;
  opt.groups = kAll;
  std::vector<std::vector<row>> reports = {{make_row(1, 5), make_row(2, 3)}, {make_row(1, 4)}};

  opt.format = output_format::csv;
  auto csv = split_lines(emit(reports, opt, true), "\r\n");
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_EQ(csv[0].rfind("timestamp,", 0), 0u);

  opt.format = output_format::json;
  auto lines = split_lines(emit(reports, opt, true));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(parse_json(l).has_value()) << l;

  opt.format = output_format::table;
  auto each = split_lines(emit(reports, opt, true));
  ASSERT_EQ(each.size(), 6u);  // header, 2 rows, blank, header, 1 row
  EXPECT_EQ(each[3], "");
  EXPECT_NE(each[4].find("PID"), std::string::npos);
  auto once = split_lines(emit(reports, opt, false));
  EXPECT_EQ(once.size(), 4u);
}

TEST(TavostatReport, RowsPerReport) {
  options opt;
  struct {
    int64_t top;
    int terminal;
    size_t rows;
  } cases[] = {{-1, 0, 20}, {-1, 50, 47}, {-1, 2, 1}, {0, 50, 0}, {5, 0, 5}, {5, 50, 5}};
  for (const auto& c : cases) {
    opt.top = c.top;
    EXPECT_EQ(rows_to_show(opt, c.terminal), c.rows) << c.top << " " << c.terminal;
  }
}

// ---------------------------------------------------------------------------
// The built tool on the real kernel.

const std::string kTool = std::string(TAVO_TEST_BINARY_DIR) + "/cli/tavostat";
constexpr uid_t kNobody = 65534;

struct run_result {
  int status = -1;  // as waitpid gives it
  std::string out, err;
  bool exec_denied = false;
};

struct run_request {
  std::vector<std::string> args;
  std::optional<uid_t> uid;         // drop to this user first (needs root)
  int signal = 0;                   // sent once...
  size_t signal_after_bytes = 0;    // ...when this much output has come (0: after a delay)
  int signal_after_ms = 0;
  int timeout_ms = 60000;
};

bool become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

run_result run_tool(const run_request& req) {
  run_result r;
  int out[2], err[2], fail[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(fail, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (req.uid && !become(*req.uid)) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kTool.c_str()));
    for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kTool.c_str(), argv.data());
    int e = errno;
    (void)!write(fail[1], &e, sizeof e);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(fail[1]);
  int64_t start = now_ms();
  bool signalled = false;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    int64_t elapsed = now_ms() - start;
    if (elapsed > req.timeout_ms) {
      kill(child, SIGKILL);
      ADD_FAILURE() << "tavostat did not end within " << req.timeout_ms << " ms";
      break;
    }
    if (req.signal != 0 && !signalled &&
        ((req.signal_after_bytes > 0 && r.out.size() >= req.signal_after_bytes) ||
         (req.signal_after_bytes == 0 && elapsed >= req.signal_after_ms))) {
      kill(child, req.signal);
      signalled = true;
    }
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    poll(fds, 2, 50);
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (fds[k].revents == 0) continue;
      ssize_t n = read(k == 0 ? out[0] : err[0], buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        (k == 0 ? out_open : err_open) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  waitpid(child, &r.status, 0);
  int e = 0;
  if (read(fail[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e) && e == EACCES)
    r.exec_denied = true;
  close(fail[0]);
  return r;
}

run_result run_tool(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
  run_request req;
  req.args = std::move(args);
  req.uid = uid;
  return run_tool(req);
}

bool exited_with(const run_result& r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

std::string describe(const run_result& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// A child that spins until killed, optionally as another user.
class burner {
 public:
  explicit burner(std::optional<uid_t> uid = std::nullopt) {
    pid_ = fork();
    if (pid_ == 0) {
      // A change of uid clears the dumpable flag, which would hide /proc/PID
      // from the new owner as well.
      if (uid && (!become(*uid) || prctl(PR_SET_DUMPABLE, 1) != 0)) _exit(1);
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
  }
  ~burner() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

std::vector<json> json_rows(const run_result& r) {
  std::vector<json> rows;
  for (const auto& line : split_lines(r.out)) {
    auto j = parse_json(line);
    EXPECT_TRUE(j.has_value()) << "not strict JSON: " << line;
    if (!j) continue;
    EXPECT_EQ(j->kind, json::object_v);
    for (const char* key : {"timestamp", "elapsed_s", "pid", "new"}) EXPECT_TRUE(j->has(key)) << key;
    rows.push_back(*j);
  }
  return rows;
}

// CPU seconds `pid` has used, by the kernel's clock of that process.
double cpu_seconds_of(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The least that the busiest interval of a one-thread spinner can show: it
// used `cpu_s` of CPU over a run of `wall_s`, of which the reports cover
// `covered_s`; outside them it can have used one CPU at most. A loaded
// machine lowers the bound instead of failing the test. The slack is two
// clock ticks at each end of an interval.
double least_busiest_percent(double cpu_s, double wall_s, double covered_s) {
  if (covered_s <= 0) return 0;
  return 100.0 * (cpu_s - std::max(0.0, wall_s - covered_s)) / covered_s - 20.0;
}

// The report time of `pid`'s rows: the sum of their intervals.
double covered_of(const std::vector<json>& rows, pid_t pid) {
  double s = 0;
  for (const auto& j : rows)
    if (j.at("pid").number == pid) s += j.at("elapsed_s").number;
  return s;
}

double max_cpu_of(const std::vector<json>& rows, pid_t pid) {
  double best = -1;
  for (const auto& j : rows) {
    if (j.at("pid").number != pid) continue;
    if (j.at("cpu_percent").kind == json::number_v) best = std::max(best, j.at("cpu_percent").number);
  }
  return best;
}

TEST(TavostatTool, UsageAndVersion) {
  auto bad = run_tool({"-s", "bogus"});
  EXPECT_TRUE(exited_with(bad, 2)) << describe(bad);
  EXPECT_NE(bad.err.find("Usage: tavostat"), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.out.empty());

  auto help = run_tool({"--help"});
  EXPECT_TRUE(exited_with(help, 0)) << describe(help);
  EXPECT_NE(help.out.find("SYNOPSIS"), std::string::npos);

  auto version = run_tool({"--version"});
  EXPECT_TRUE(exited_with(version, 0));
  EXPECT_EQ(version.out.rfind("tavostat ", 0), 0u);
  // The process source, said once; TAVO_NO_BPF=1 keeps /proc.
  const bool named = version.out.find("\nprocess source: bpf-task-iterator\n") != std::string::npos ||
                     version.out.find("\nprocess source: procfs\n") != std::string::npos;
  EXPECT_TRUE(named) << version.out;
  const char* off = getenv("TAVO_NO_BPF");
  if (off != nullptr && std::string(off) == "1") {
    EXPECT_NE(version.out.find("process source: procfs"), std::string::npos) << version.out;
  }
}

TEST(TavostatTool, WithoutRootNeedsPid) {
  run_request req;
  req.args = {"0.2", "1"};
  if (geteuid() == 0) req.uid = kNobody;
  auto r = run_tool(req);
  if (r.exec_denied) GTEST_SKIP() << "the build tree is not readable by uid " << kNobody;
  EXPECT_TRUE(exited_with(r, 1)) << describe(r);
  EXPECT_NE(r.err.find("tavo_samples_init: Must be run as root!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("run it as root, or watch one of your own processes with -p PID"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST(TavostatTool, JsonShowsBusyChild) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  burner busy;
  const double cpu0 = cpu_seconds_of(busy.pid()), wall0 = monotonic_seconds();
  auto r = run_tool({"--json", "-n", "0", "0.2", "3"});
  const double used = cpu_seconds_of(busy.pid()) - cpu0, wall = monotonic_seconds() - wall0;
  ASSERT_TRUE(exited_with(r, 0)) << describe(r);
  auto rows = json_rows(r);
  std::map<double, int> reports;
  for (const auto& j : rows) reports[j.at("timestamp").number]++;
  EXPECT_EQ(reports.size(), 3u);
  double cpu = max_cpu_of(rows, busy.pid());
  EXPECT_GE(cpu, 0) << r.out;
  EXPECT_GE(cpu, least_busiest_percent(used, wall, covered_of(rows, busy.pid())))
      << "used " << used << " s of CPU in " << wall << " s\n" << r.out;
  EXPECT_LT(cpu, 150) << r.out;
}

TEST(TavostatTool, HostileExecutableName) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  std::string dir = std::string(TAVO_TEST_BINARY_DIR) + "/tavostat_names_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string name = "ev\x1b[31mil) (\n\xff\x7f";
  std::string path = dir + "/" + name;
  {
    FILE* in = std::fopen("/bin/sleep", "rb");
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(in != nullptr && out != nullptr);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
    std::fclose(in);
    std::fclose(out);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  pid_t child = fork();
  if (child == 0) {
    execl(path.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Sampled once its exec is done, when its executable is the copy.
  struct stat copy;
  ASSERT_EQ(stat(path.c_str(), &copy), 0);
  EXPECT_TRUE(tavo::testing::wait_until([&] {
    struct stat exe;
    return stat(("/proc/" + std::to_string(child) + "/exe").c_str(), &exe) == 0 &&
           exe.st_dev == copy.st_dev && exe.st_ino == copy.st_ino;
  }));

  auto table = run_tool({"-n", "0", "-s", "pid", "0.2", "2"});
  auto js = run_tool({"--json", "-n", "0", "-s", "pid", "0.2", "1"});
  auto csv = run_tool({"--csv", "-n", "0", "0.2", "1"});
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  unlink(path.c_str());
  rmdir(dir.c_str());

  ASSERT_TRUE(exited_with(table, 0)) << describe(table);
  for (const auto& line : split_lines(table.out)) EXPECT_TRUE(terminal_safe(line)) << line;
  EXPECT_NE(table.out.find("  ev\\x1b[31mil) (\\x0a\\xff\\x7f\n"), std::string::npos) << table.out;

  ASSERT_TRUE(exited_with(js, 0)) << describe(js);
  bool found = false;
  for (const auto& j : json_rows(js)) {
    if (j.at("pid").number != child) continue;
    found = true;
    EXPECT_EQ(j.at("name").str, "ev\x1b[31mil) (\n\xef\xbf\xbd\x7f");
  }
  EXPECT_TRUE(found) << js.out;

  ASSERT_TRUE(exited_with(csv, 0)) << describe(csv);
  auto records = split_lines(csv.out, "\r\n");
  ASSERT_GE(records.size(), 2u);
  auto header = parse_csv_record(records[0]);
  ASSERT_TRUE(header.has_value());
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_TRUE(terminal_safe(records[i])) << records[i];
    auto fields = parse_csv_record(records[i]);
    ASSERT_TRUE(fields.has_value()) << records[i];
    EXPECT_EQ(fields->size(), header->size()) << records[i];
  }
}

// A machine declared to draw 50 W whatever it does: the source is named once,
// the processes' power adds up to the machine's, and the totals line says so.
TEST(TavostatTool, PowerAddsUpToTheMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  const std::string empty = std::string(TAVO_TEST_BINARY_DIR) + "/tavostat_no_sysfs";
  ASSERT_EQ(setenv("TAVO_SYSFS_ROOT", empty.c_str(), 1), 0);
  burner busy;
  // Groups that start nothing outside the walk on the first pass: the tool
  // then times its passes where the library reads the machine.
  auto js = run_tool({"--json", "-g", "name,cpu", "-n", "0", "--power-model", "50,50", "0.3", "2"});
  ASSERT_TRUE(exited_with(js, 0)) << describe(js);
  EXPECT_NE(js.err.find("tavostat: energy: model (declared: idle 50 W, busy 50 W)\n"),
            std::string::npos)
      << js.err;
  std::map<double, double> watts;  // per report
  for (const auto& j : json_rows(js)) {
    ASSERT_EQ(j.at("power_watts").kind == json::null_v, j.at("cpu_percent").kind == json::null_v);
    if (j.at("power_watts").kind == json::null_v) continue;
    EXPECT_GE(j.at("energy_joules").number, 0);
    watts[j.at("timestamp").number] += j.at("power_watts").number;
    if (j.at("pid").number == busy.pid()) {
      EXPECT_GT(j.at("power_watts").number, 0);
    }
  }
  ASSERT_EQ(watts.size(), 2u);
  // The tool's interval and the library's differ by the time a pass takes.
  for (const auto& [when, w] : watts) EXPECT_NEAR(w, 50, 5) << when;

  auto table = run_tool({"-g", "name,cpu", "-n", "3", "--power-model", "50,50", "0.3", "1"});
  ASSERT_TRUE(exited_with(table, 0)) << describe(table);
  auto lines = split_lines(table.out);
  ASSERT_EQ(lines.size(), 6u) << table.out;  // the note, a header, 3 rows, the totals
  EXPECT_EQ(lines[0], "energy: model (declared: idle 50 W, busy 50 W)");
  const size_t power_end = lines[1].find("POWER") + 5;
  ASSERT_NE(lines[1].find("POWER"), std::string::npos);
  EXPECT_NE(lines[5].find(" total "), std::string::npos) << lines[5];
  const double machine = std::strtod(lines[5].substr(power_end - 6, 6).c_str(), nullptr);
  EXPECT_NEAR(machine, 50, 5) << lines[5];
}

TEST(TavostatTool, OneProcessWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  burner busy(kNobody);
  const double cpu0 = cpu_seconds_of(busy.pid()), wall0 = monotonic_seconds();
  auto r = run_tool({"--json", "-p", std::to_string(busy.pid()), "0.2", "2"}, kNobody);
  const double used = cpu_seconds_of(busy.pid()) - cpu0, wall = monotonic_seconds() - wall0;
  if (r.exec_denied) GTEST_SKIP() << "the build tree is not readable by uid " << kNobody;
  ASSERT_TRUE(exited_with(r, 0)) << describe(r);
  auto rows = json_rows(r);
  EXPECT_EQ(rows.size(), 2u);
  const double cpu = max_cpu_of(rows, busy.pid());
  EXPECT_GE(cpu, 0) << r.out;
  EXPECT_GE(cpu, least_busiest_percent(used, wall, covered_of(rows, busy.pid())))
      << "used " << used << " s of CPU in " << wall << " s\n" << r.out;
}

TEST(TavostatTool, OneProcessThatIsGone) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  auto r = run_tool({"-p", std::to_string(gone), "0.2", "1"});
  EXPECT_TRUE(exited_with(r, 1)) << describe(r);
  EXPECT_NE(r.err.find("tavostat: no process " + std::to_string(gone)), std::string::npos) << r.err;
}

TEST(TavostatTool, StopSignalsEndCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // After the first report: it reaches the pipe while the tool runs on.
    run_request after_report;
    after_report.args = {"--json", "-n", "1", "0.2"};
    after_report.signal = sig;
    after_report.signal_after_bytes = 1;
    auto r = run_tool(after_report);
    EXPECT_TRUE(exited_with(r, 0)) << describe(r);
    EXPECT_FALSE(r.out.empty());
    for (const auto& line : split_lines(r.out)) EXPECT_TRUE(parse_json(line).has_value()) << line;

    // Inside a long interval: the sleep wakes for the signal.
    run_request asleep;
    asleep.args = {"--json", "120", "2"};
    asleep.signal = sig;
    asleep.signal_after_ms = 1000;
    asleep.timeout_ms = 60000;
    auto s = run_tool(asleep);
    EXPECT_TRUE(exited_with(s, 0)) << describe(s);
    EXPECT_TRUE(s.out.empty());
  }
}

}  // namespace
}  // namespace tavo::cli
