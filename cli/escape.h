// Process names are bytes chosen by whoever named the executable: these turn
// them into text that is safe for a terminal, a JSON string or a CSV field.
#ifndef TAVO_CLI_ESCAPE_H
#define TAVO_CLI_ESCAPE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text_buffer.h"

namespace tavo::cli {

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `s`, with
// its code point in *cp; 0 when the first byte starts no well-formed sequence
// (stray continuation, overlong form, surrogate, above U+10FFFF, cut short).
size_t utf8_sequence(std::string_view s, uint32_t* cp);

// Code points that a terminal acts on or that reorder what it shows: C1
// controls and the bidirectional embeddings, overrides and isolates.
bool is_format_control(uint32_t cp);

// Terminal text: C0 controls, DEL, bytes of invalid UTF-8 and the bytes of
// encoded format controls become \xHH; a backslash becomes \\, so the escaped
// form cannot be mistaken for a name that holds a literal "\x1b".
void append_terminal(TextBuffer& out, std::string_view bytes);

// Replaces `out` with "what: 'value'", the value as append_terminal shows
// it: the one line of an option's error.
void put_option_error(TextBuffer& out, std::string_view what, std::string_view value);

// A JSON string with its quotes. Controls are \uXXXX (or the short escapes),
// DEL, C1 and format controls and U+2028/U+2029 are \uXXXX as well, and each
// byte that is not part of well-formed UTF-8 becomes U+FFFD (\ufffd).
void append_json_string(TextBuffer& out, std::string_view bytes);

// One CSV field: quoted when it holds a comma, a quote, CR, LF or an outer
// space, with inner quotes doubled.
void append_csv_field(TextBuffer& out, std::string_view text);

// A name or command line as a CSV field: the terminal form of its first
// kMaxCsvTextBytes bytes, quoted as a field. The terminal form holds no line
// break, so every CSV record stays on one line.
inline constexpr size_t kMaxCsvTextBytes = 1024;
void append_csv_name(TextBuffer& out, std::string_view bytes);

// The name bytes of a record's 128-byte name field, without trusting the NUL.
std::string_view name_bytes(const char (&name)[128]);

}  // namespace tavo::cli

#endif
