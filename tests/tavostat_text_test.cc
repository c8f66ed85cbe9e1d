// tavostat: escaping of hostile names, text buffers and human units, from tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/escape.h"
#include "cli/fit_text.h"
#include "cli/report.h"
#include "cli/text_buffer.h"
#include "cli/units.h"
#include "support/report_readers.h"
#include "tavoenergy.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

using namespace std::string_literals;
using testing::Json;
using testing::parse_csv_record;
using testing::parse_json;
using testing::split_lines;
using testing::terminal_safe;
using testing::valid_utf8;

std::string terminal(std::string_view bytes) {
  FixedText<1024> out;
  append_terminal(out, bytes);
  EXPECT_FALSE(out.overflowed());
  return std::string(out.view());
}

std::string json_string(std::string_view bytes) {
  FixedText<2048> out;
  append_json_string(out, bytes);
  EXPECT_FALSE(out.overflowed());
  return std::string(out.view());
}

// ---------------------------------------------------------------------------
// Escaping of hostile names.

struct EscapeCase {
  const char* what;
  std::string name;
  std::string on_terminal;
  std::string in_json;     // the escaped JSON string, quotes included
  std::string json_value;  // what a JSON reader gets back
};

const EscapeCase kEscapeCases[] = {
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
    {"raw C1 CSI",
     "a\x9b"
     "31m",
     "a\\x9b31m", "\"a\\ufffd31m\"",
     "a\xef\xbf\xbd"
     "31m"},
    {"encoded C1 CSI",
     "a\xc2\x9b"
     "31m",
     "a\\xc2\\x9b31m", "\"a\\u009b31m\"",
     "a\xc2\x9b"
     "31m"},
    {"cut sequence", "ab\xc3", "ab\\xc3", "\"ab\\ufffd\"", "ab\xef\xbf\xbd"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\ufffd\\ufffd\\ufffd\"",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
     "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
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
    auto Parsed = parse_json(j);
    ASSERT_TRUE(Parsed.has_value()) << j;
    EXPECT_EQ(Parsed->str, c.json_value);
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
  FixedText<kMaxLineBytes> line;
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
    FixedText<1024> out;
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
  TextBuffer b(storage, sizeof storage);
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
    FixedText<32> out;
    append_human(out, c.value, c.base);
    EXPECT_EQ(std::string(out.view()), c.text);
  }
}

TEST(TavostatUnits, Watts) {
  struct {
    double watts;
    const char* text;
  } cases[] = {
      {0, "0.00"},     {0.004, "0.00"},   {0.05, "0.05"},    {9.99, "9.99"},
      {9.996, "10.0"}, {123.44, "123.4"}, {999.94, "999.9"}, {999.96, "1.0K"},
      {25000, "25K"},  {-1, "-"},         {NAN, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watts);
    FixedText<32> out;
    append_watts(out, c.watts);
    EXPECT_EQ(std::string(out.view()), c.text);
  }
  for (double v = 0.001; v < 1e15; v *= 1.0137) {
    FixedText<32> out;
    append_watts(out, v);
    ASSERT_LE(out.size(), 5u) << v << " -> " << out.view();
  }
}

TEST(TavostatUnits, HumanTextFitsFiveColumns) {
  for (double base : {1000.0, 1024.0}) {
    for (double v = 0.01; v < 1e18; v *= 1.0137) {
      FixedText<32> out;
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
    FixedText<32> out;
    append_age(out, c.ns);
    EXPECT_EQ(std::string(out.view()), c.text) << c.ns;
  }
}

TEST(TavostatText, CutToColumns) {
  struct {
    const char* what;
    std::string text;
    size_t columns;
    std::string shown;
  } cases[] = {
      {"fits", "abc", 3, "abc"},
      {"cut", "abcdef", 4, "abc+"},
      {"one column", "abcdef", 1, "+"},
      {"no room", "abc", 0, ""},
      {"wide characters count two", "\xe5\xbd\xa2\xe5\xbd\xa2\xe5\xbd\xa2", 5,
       "\xe5\xbd\xa2\xe5\xbd\xa2+"},
      {"a wide character never split",
       "a\xe5\xbd\xa2"
       "b",
       3, "a+"},
      {"combining marks take no column",
       "e\xcc\x81"
       "e\xcc\x81",
       2,
       "e\xcc\x81"
       "e\xcc\x81"},
      {"escaped bytes are plain text", "\\x1b[2J", 5, "\\x1b+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixedText<128> out;
    size_t used = append_cut(out, c.text, c.columns);
    EXPECT_EQ(std::string(out.view()), c.shown);
    EXPECT_EQ(used, text_columns(out.view()));
    EXPECT_LE(used, c.columns);
  }
}

}  // namespace
}  // namespace tavo::cli
