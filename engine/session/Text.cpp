#include "session/Text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace rowmender {

std::string FormatDuration(double seconds) {
    // Locale-independent: the separator is always ".", whatever the user's locale.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 2);
    std::string s(buf, r.ec == std::errc() ? r.ptr : buf);
    // The mask shows no leading zero: "0.50" -> ".50".
    if (s.rfind("0.", 0) == 0)
        s.erase(0, 1);
    if (s.rfind("-0.", 0) == 0)
        s.erase(1, 1);
    return s;
}

std::string BareName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t LeadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-'))
            ++j;
        if (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            while (j < text.size() && text[j] >= '0' && text[j] <= '9')
                ++j;
            i = j;
        }
    }
    // Locale-independent (strtod would stop at "." under a decimal-comma locale).
    std::string_view number = text.substr(start, i - start);
    bool negative = false;
    if (number.front() == '+' || number.front() == '-') {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    double value = 0;
    const auto r = std::from_chars(number.data(), number.data() + number.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond a double: a negative exponent (or a leading "0.") means tiny, else huge.
        const size_t e = number.find_first_of("eE");
        const bool tiny =
            (e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-') ||
            number.front() == '.' || number.rfind("0.", 0) == 0;
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (r.ec != std::errc())
        return 0;
    if (negative)
        value = -value;
    if (std::isnan(value))
        return 0;
    constexpr double kMax = 9.2233720368547748e18;  // first double above INT64_MAX
    if (value >= kMax)
        return std::numeric_limits<int64_t>::max();
    if (value <= -kMax)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(value));
}

bool ParseInt64(std::string_view text, int64_t& out) {
    if (text.empty())
        return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+')
        ++first;
    if (first == last)
        return false;
    auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
}

std::string QuoteIdentifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (const char c : name) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

size_t Utf8Length(const unsigned char* p, size_t n) {
    if (n == 0)
        return 0;
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    const size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (len == 0 || len > n)
        return 0;
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t code = c & (0x7fu >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (p[k] & 0x3fu);
    }
    if (code < kLeast[len] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return len;
}

std::string LogSafe(std::string_view text, bool keepLineBreaks) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (keepLineBreaks && (c == '\n' || c == '\t')) {
            out += c == '\n' ? "\n  " : "\t";
            continue;
        }
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F
                out += "\\u00";
                out += kHex[next >> 4];
                out += kHex[next & 0xf];
                ++i;
                continue;
            }
        }
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace rowmender
