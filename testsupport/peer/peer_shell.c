/* A small SQL shell over an SQLite library built with a page cipher: the peer the
 * encryption tests compare against. Usage: peer_shell DATABASE
 *
 * Reads statements from standard input and runs each as soon as it is complete.
 * Every result row is printed as its values joined by '|' (NULL as an empty
 * value), and standard output is flushed after every statement, so that a test
 * can wait for a row it asked for while the database is still open. An error is
 * printed to standard error as "Error: <message>"; the shell goes on, and exits
 * with 1 at the end.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sqlite3.h"

static int RunText(sqlite3* db, const char* sql) {
    int failed = 0;
    const char* next = sql;
    while (next && *next) {
        sqlite3_stmt* stmt = NULL;
        const char* tail = NULL;
        int rc = sqlite3_prepare_v2(db, next, -1, &stmt, &tail);
        if (rc != SQLITE_OK) {
            fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db));
            return 1;
        }
        if (stmt) {
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                const int n = sqlite3_column_count(stmt);
                for (int i = 0; i < n; ++i) {
                    const unsigned char* text = sqlite3_column_text(stmt, i);
                    printf("%s%s", i ? "|" : "", text ? (const char*)text : "");
                }
                putchar('\n');
            }
            if (rc != SQLITE_DONE) {
                fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db));
                failed = 1;
            }
            sqlite3_finalize(stmt);
        }
        next = tail;
    }
    fflush(stdout);
    return failed;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
        return 2;
    }
    sqlite3* db = NULL;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
        fprintf(stderr, "Error: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    char* text = NULL;
    size_t size = 0, cap = 0;
    char line[4096];
    int failed = 0;
    while (fgets(line, sizeof line, stdin)) {
        const size_t n = strlen(line);
        if (size + n + 1 > cap) {
            cap = (size + n + 1) * 2;
            text = realloc(text, cap);
            if (!text)
                return 3;
        }
        memcpy(text + size, line, n + 1);
        size += n;
        if (sqlite3_complete(text)) {
            failed |= RunText(db, text);
            size = 0;
            text[0] = '\0';
        }
    }
    if (size > 0)
        failed |= RunText(db, text);
    free(text);
    sqlite3_close(db);
    return failed;
}
