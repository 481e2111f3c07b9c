#!/usr/bin/env bash
# Generates a small demo database, whose newest rows are committed only in its -wal
# file (as a program that crashed leaves them), and recovers it with rowmender-cli,
# printing where the output went.
set -euo pipefail
build=${1:-build}
cli="$build/bin/rowmender-cli"
dir=$(mktemp -d "${TMPDIR:-/tmp}/rowmender-demo-XXXXXX")
live="$dir/live.sqlite"
in="$dir/demo.sqlite"
out="$dir/recovered.sqlite"

sqlite3 "$live" >/dev/null <<SQL
CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT, balance REAL, photo BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000)
INSERT INTO customers SELECT i, 'customer ' || i, i * 1.25, randomblob(i % 40) FROM n;
CREATE TABLE notes(id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);
INSERT INTO notes(body) VALUES ('first note'), ('it''s the second'), ('third');
PRAGMA journal_mode=WAL;
PRAGMA wal_autocheckpoint=0;
INSERT INTO notes(body) VALUES ('committed to the WAL only');
.shell cp "$live" "$in" && cp "$live-wal" "$in-wal"
SQL
rm -f "$live" "$live-wal" "$live-shm"

echo "Demo input:  $in (+ $(basename "$in")-wal)"
echo
set +e
"$cli" "$in" "$out"
code=$?
set -e
echo
echo "rowmender-cli exited with $code"
if [ -f "$out" ]; then
  echo "Recovered database: $out"
  echo "  customers: $(sqlite3 "$out" 'SELECT count(*) FROM customers;') rows"
  echo "  notes:     $(sqlite3 "$out" "SELECT group_concat(body, ' | ') FROM notes;")"
fi
