// Small text helpers shared by the engine and its front ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rowmender {

// The platform's native line ending, used in every multi-line text.
#ifdef _WIN32
inline constexpr std::string_view EOL = "\r\n";
#else
inline constexpr std::string_view EOL = "\n";
#endif

// Seconds with the mask "########.00": two decimals, no leading zero (0.5 -> ".50").
std::string FormatDuration(double seconds);

// The file's name without its folders.
std::string BareName(const std::string& path);

// Reads the number a text begins with, as a typed-in value is read: optional blanks
// and sign, digits, a fraction, an exponent. A text that does not begin with a
// number reads as 0. The result is truncated toward zero and clamped to 64 bits.
int64_t LeadingNumber(std::string_view text);

// Text read from a file (a table's name, its statement, a reason SQLite gives) made
// safe for a log line: control characters (C0, DEL, and C1 written in UTF-8) are shown
// as \xNN or \u00NN, so that no name can end a line, start a forged one or send a
// terminal an escape sequence. With `keepLineBreaks`, a line break stays one but the
// line after it is indented, so that it cannot pass for a line of the log's own.
std::string LogSafe(std::string_view text, bool keepLineBreaks = false);

// The name as an SQL identifier: double quotes doubled, one double quote either side.
// The one way a name read from a file or typed by the user enters a statement.
std::string QuoteIdentifier(std::string_view name);

// The length of the well-formed UTF-8 sequence that starts at p[0] of the n bytes at
// p (shortest form, no surrogates, at most U+10FFFF), or 0 when there is none.
size_t Utf8Length(const unsigned char* p, size_t n);

// Strict decimal integer (optional sign, digits only, fits in 64 bits).
bool ParseInt64(std::string_view text, int64_t& out);

}  // namespace rowmender
