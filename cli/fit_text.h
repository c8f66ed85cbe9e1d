// Text cut to a number of terminal columns, for cells of a narrow table.
#ifndef TAVO_CLI_FIT_TEXT_H
#define TAVO_CLI_FIT_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text_buffer.h"

namespace tavo::cli {

// Printed after text that was cut, so a cut name never passes for a whole one.
inline constexpr char kCutMark = '+';

// Terminal columns of one code point: 0 for combining marks and zero-width
// characters, 2 for East Asian wide and emoji ranges, 1 for the rest.
int code_point_columns(uint32_t cp);

// Columns of escaped terminal text (valid UTF-8, no controls).
size_t text_columns(std::string_view text);

// Appends `text` (escaped terminal text) whole when it fits `columns`, else
// as many whole characters as fit in columns - 1 followed by kCutMark.
// Returns the columns written.
size_t append_cut(TextBuffer& out, std::string_view text, size_t columns);

}  // namespace tavo::cli

#endif
