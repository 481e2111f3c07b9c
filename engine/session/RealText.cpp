#include "session/RealText.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace rowmender {
namespace {

// Reads a text as SQLite's parser does (CAST and literals share one conversion).
class SQLiteReader {
  public:
    SQLiteReader() {
        if (sqlite3_open_v2(":memory:", &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK)
            sqlite3_prepare_v2(mDb, "SELECT CAST(?1 AS REAL);", -1, &mStmt, nullptr);
    }
    ~SQLiteReader() {
        sqlite3_finalize(mStmt);
        sqlite3_close(mDb);
    }
    bool ReadsBackAs(const char* text, size_t n, double expected) {
        if (!mStmt)
            return false;
        sqlite3_bind_text(mStmt, 1, text, static_cast<int>(n), SQLITE_STATIC);
        bool same = false;
        if (sqlite3_step(mStmt) == SQLITE_ROW && sqlite3_column_type(mStmt, 0) == SQLITE_FLOAT) {
            const double got = sqlite3_column_double(mStmt, 0);
            same = std::memcmp(&got, &expected, sizeof got) == 0;
        }
        sqlite3_reset(mStmt);
        return same;
    }

  private:
    sqlite3* mDb = nullptr;
    sqlite3_stmt* mStmt = nullptr;
};

// 2^-20 has 14 significant digits; SQLite reads these exactly.
constexpr int kChunk = 20;
constexpr const char* kTwoToMinus20 = "9.5367431640625e-07";
constexpr const char* kTwoTo62 = "4611686018427387904";

void AppendInt(std::string& out, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::string ExactRealExpression(double value) {
    int exp = 0;
    const double f = std::frexp(value, &exp);  // value = f * 2^exp, 0.5 <= |f| < 1
    auto m = static_cast<int64_t>(std::ldexp(f, 53));
    int k = exp - 53;
    while (m != 0 && m % 2 == 0 && k < 0) {
        m /= 2;
        ++k;
    }
    std::string out = "(";
    AppendInt(out, m);
    out += ".0";
    if (k >= 0) {
        for (; k >= 62; k -= 62)
            out += std::string("*") + kTwoTo62;
        if (k > 0) {
            out += '*';
            AppendInt(out, int64_t{1} << k);
        }
    } else {
        int r = -k;
        for (; r >= kChunk; r -= kChunk)
            out += std::string("*") + kTwoToMinus20;
        if (r > 0) {
            // Exact decimal (2^-19 has 14 significant digits), locale-independent.
            char buf[40];
            const auto t = std::to_chars(buf, buf + sizeof buf, std::ldexp(1.0, -r),
                                         std::chars_format::general, 20);
            out += '*';
            out.append(buf, t.ptr);
        }
    }
    out += ')';
    return out;
}

void AppendRealLiteral(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NULL";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "1e999" : "-1e999";
        return;
    }
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0 &&
        !(value == 0.0 && std::signbit(value))) {
        AppendInt(out, static_cast<int64_t>(value));
        out += ".0";
        return;
    }
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf - 3, value);
    auto n = static_cast<size_t>(r.ptr - buf);
    if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) {
        buf[n++] = '.';
        buf[n++] = '0';
    }
    thread_local SQLiteReader reader;
    if (reader.ReadsBackAs(buf, n, value)) {
        out.append(buf, n);
        return;
    }
    out += ExactRealExpression(value);
}

}  // namespace rowmender
