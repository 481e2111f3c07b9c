#!/usr/bin/env bash
# Recovery speed and memory: rowmender-cli against the sqlite3 shell's dump pipeline
# (`sqlite3 IN .dump | sqlite3 OUT`), on the same generated database, in one run.
#
#   bench/run.sh [BUILD_DIR]          (make bench)
#
# The database (1,000,000 rows of mixed types with an integer key, and 200,000 rows
# in a table without one) is generated once into bench/out/ and reused; so is the
# 10,000,000-row one (left out with BENCH_QUICK=1). On each: rowmender-cli, the dump
# pipeline, VACUUM INTO (SQLite's own limit) and the deep scan alone, in turn, three
# rounds: the medians, with the ratios.
#
# Then the encrypted case: the same database encrypted, recovered into an encrypted
# output, against the plain one; and the encrypted database in WAL mode with a tenth of
# its pages in a log not yet checkpointed.
#
# Then the salvage benchmark (bench/salvage.cpp): rows back from damaged copies, and its
# hostile kinds (many small tables with garbage bytes or swapped pages, header damage, a
# page count claim of 2^31): each one's time next to its healthy base; and the search for
# deleted rows (--deleted) against the same run without it.
#
# Then 1,500, 10,000 and 30,000 tables of 3 rows each, rowmender-cli against the dump
# pipeline: medians of 3 runs each (of BENCH_30K_RUNS runs, default 1, at 30,000: a run
# takes minutes).
#
# Then the window program, driven headless (rowmender-window-bench), against
# rowmender-cli on that database, on one of 1,500 small tables and on the one of 30,000
# tables: the runs' own durations side by side, and the longest stalls of the window's
# main thread during the analysis and during the run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
cli="$build/bin/rowmender-cli"
out="$here/out"
mkdir -p "$out"

timed() {  # timed OUTFILE CMD... : wall seconds and peak RSS (kB) of CMD into OUTFILE
  local f=$1; shift
  /usr/bin/time -f "%e %M" -o "$f" "$@"
}
mb() { echo "$1 / 1024" | bc -l; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# speed_case FILE ROWS: generates FILE (ROWS mixed rows with an integer key, a fifth of
# that in a table without one) once, then runs rowmender-cli, the dump pipeline, VACUUM
# INTO and the deep scan alone over it, side by side.
speed_case() {
  local db=$1 rows=$2 events=$(($2 / 5))
  if [ ! -f "$db" ]; then
    echo "Generating $db ..."
    sqlite3 "$db" >/dev/null <<SQL
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT, qty INTEGER, price REAL, payload BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$rows)
INSERT INTO items
SELECT i,
       'item ' || i || CASE i % 3 WHEN 0 THEN ' it''s quoted' ELSE '' END,
       CASE WHEN i % 11 = 0 THEN NULL ELSE (i * 7919) % 100000 END,
       CASE i % 4 WHEN 0 THEN i * 0.01 WHEN 1 THEN i / 7.0 WHEN 2 THEN random() / 1e9 ELSE i + 0.5 END,
       randomblob(i % 65)
FROM n;
CREATE TABLE events(name TEXT, amount REAL, at INTEGER);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<$events)
INSERT INTO events SELECT 'event ' || (i % 977), i * 1.25, 1700000000 + i FROM n;
SQL
  fi
  # Three rounds, each side once per round in turn (this machine's speed drifts):
  # the medians of the three.
  local round start end w kb d1 d2
  local -a cli_w=() cli_k=() dump_w=() dump_k=() vac_w=() vac_k=() walk_w=() walk_k=()
  for round in 1 2 3; do
    rm -f "$out/cli.sqlite" "$out/dump.sqlite" "$out/vacuum.sqlite"
    sync
    echo "$(basename "$db"), round $round: rowmender-cli, the dump pipeline, VACUUM INTO, the deep scan alone ..."
    timed "$out/cli.time" "$cli" "$db" "$out/cli.sqlite" > "$out/cli.log" 2> "$out/cli.err"
    read -r w kb < "$out/cli.time"; cli_w+=("$w"); cli_k+=("$kb")
    start=$(date +%s.%N)
    timed "$out/dump1.time" sqlite3 "$db" .dump | timed "$out/dump2.time" sqlite3 "$out/dump.sqlite"
    end=$(date +%s.%N)
    read -r _ d1 < "$out/dump1.time"; read -r _ d2 < "$out/dump2.time"
    dump_w+=("$(echo "$end - $start" | bc -l)"); dump_k+=("$((d1 + d2))")
    timed "$out/vacuum.time" sqlite3 "$db" "VACUUM INTO '$out/vacuum.sqlite';"
    read -r w kb < "$out/vacuum.time"; vac_w+=("$w"); vac_k+=("$kb")
    # the deep scan alone: walk and decode every row, write nothing
    timed "$out/walk.time" "$build/bin/rowmender-salvage-bench" --walk "$db" > "$out/walk.log"
    read -r w kb < "$out/walk.time"; walk_w+=("$w"); walk_k+=("$kb")
  done
  local cli_s cli_kb dump_kb dump_s vac_s vac_kb walk_s walk_kb
  cli_s=$(median "${cli_w[@]}"); cli_kb=$(median "${cli_k[@]}")
  dump_s=$(median "${dump_w[@]}"); dump_kb=$(median "${dump_k[@]}")
  vac_s=$(median "${vac_w[@]}"); vac_kb=$(median "${vac_k[@]}")
  walk_s=$(median "${walk_w[@]}"); walk_kb=$(median "${walk_k[@]}")

  for t in items events; do
    a=$(sqlite3 "$out/cli.sqlite" "SELECT count(*) FROM $t;")
    b=$(sqlite3 "$out/dump.sqlite" "SELECT count(*) FROM $t;")
    echo "rows in $t: rowmender-cli $a, dump pipeline $b"
  done
  for o in cli dump; do
    diff=$(sqlite3 "$out/$o.sqlite" "ATTACH '$db' AS src;
      SELECT count(*) FROM items a JOIN src.items b USING (id)
      WHERE a.label IS NOT b.label OR a.qty IS NOT b.qty OR a.price IS NOT b.price
         OR a.payload IS NOT b.payload;")
    echo "items rows that differ from the input ($o): $diff"
  done
  cat "$out/walk.log"
  printf '\n%-34s %10s %14s\n' "$(basename "$db") ($rows + $events rows, medians of 3)" "wall (s)" "peak RSS (MB)"
  printf '%-34s %10.2f %14.1f\n' "rowmender-cli" "$cli_s" "$(mb "$cli_kb")"
  printf '%-34s %10.2f %14.1f\n' "sqlite3 .dump | sqlite3" "$dump_s" "$(mb "$dump_kb")"
  printf '%-34s %10.2f %14.1f\n' "VACUUM INTO" "$vac_s" "$(mb "$vac_kb")"
  printf '%-34s %10.2f %14.1f\n' "deep scan alone (no writing)" "$walk_s" "$(mb "$walk_kb")"
  printf 'ratios: rowmender-cli / dump pipeline %.2f, rowmender-cli / VACUUM INTO %.2f, deep scan / rowmender-cli %.2f\n\n' \
    "$(echo "$cli_s / $dump_s" | bc -l)" "$(echo "$cli_s / $vac_s" | bc -l)" \
    "$(echo "$walk_s / $cli_s" | bc -l)"
}

db="$out/bench-v1.sqlite"  # the later sections use it too
speed_case "$db" 1000000
"$build/bin/rowmender-salvage-bench" --read-ahead "$db" "$out"
echo
# The 10,000,000-row file (about 0.9 GB): BENCH_QUICK=1 leaves it out.
if [ -z "${BENCH_QUICK:-}" ]; then
  speed_case "$out/bench-10m.sqlite" 10000000
fi

# --- Many small tables: 1,500, 10,000 and 30,000 tables of 3 rows ----------------------
# Each against the dump pipeline in the same run: wall and CPU time (user + system, both
# sides of the pipe for the dump) and peak memory (both sides added up).
tables_db() {  # tables_db N : the database of N tables of 3 rows, generated once
  local f="$out/tables-$1-v1.sqlite"
  if [ ! -f "$f" ]; then
    echo "Generating $f ..." >&2
    {
      echo "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536; BEGIN;"
      for i in $(seq 1 "$1"); do
        echo "CREATE TABLE t$i(id INTEGER PRIMARY KEY, name TEXT, value REAL);"
        echo "INSERT INTO t$i VALUES (1, 'a $i', 1.5), (2, 'b $i', 2.5), (3, 'c $i', 3.5);"
      done
      echo "COMMIT;"
    } | sqlite3 "$f" >/dev/null
  fi
  echo "$f"
}
cpu_timed() {  # cpu_timed OUTFILE CMD... : wall, user + system seconds and peak RSS (kB)
  local f=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$f" "$@"
}
many_tables() {  # many_tables N RUNS : rowmender-cli and the dump pipeline, medians of RUNS each
  local db; db=$(tables_db "$1")
  local i w u s kb u1 s1 kb1 u2 s2 kb2 start end o n ok cw cc ckb dw dc dkb
  local -a c_w=() c_c=() c_k=() d_w=() d_c=() d_k=()
  for i in $(seq 1 "$2"); do  # alternate: this machine's speed drifts
    rm -f "$out/mt-cli.sqlite" "$out/mt-dump.sqlite"
    cpu_timed "$out/mt-cli.time" "$cli" "$db" "$out/mt-cli.sqlite" > /dev/null 2>&1 || true
    read -r w u s kb < "$out/mt-cli.time"
    c_w+=("$w"); c_c+=("$(echo "$u + $s" | bc -l)"); c_k+=("$kb")
    start=$(date +%s.%N)
    cpu_timed "$out/mt-d1.time" sqlite3 "$db" .dump | cpu_timed "$out/mt-d2.time" sqlite3 "$out/mt-dump.sqlite"
    end=$(date +%s.%N)
    read -r _ u1 s1 kb1 < "$out/mt-d1.time"
    read -r _ u2 s2 kb2 < "$out/mt-d2.time"
    d_w+=("$(echo "$end - $start" | bc -l)"); d_c+=("$(echo "$u1 + $s1 + $u2 + $s2" | bc -l)")
    d_k+=("$((kb1 + kb2))")
  done
  for o in cli dump; do
    n=$(sqlite3 "$out/mt-$o.sqlite" "SELECT count(*) FROM sqlite_master WHERE type='table';")
    ok=$(sqlite3 "$out/mt-$o.sqlite" "PRAGMA integrity_check;")
    echo "  $o: $n tables, integrity $ok"
  done
  cw=$(median "${c_w[@]}"); cc=$(median "${c_c[@]}"); ckb=$(median "${c_k[@]}")
  dw=$(median "${d_w[@]}"); dc=$(median "${d_c[@]}"); dkb=$(median "${d_k[@]}")
  printf '%-10s %9.2f %9.2f %9.1f %11.2f %11.2f %9.1f %7.2f %7.2f %7.2f\n' "$1" "$cw" "$cc" \
    "$(echo "$ckb / 1024" | bc -l)" "$dw" "$dc" "$(echo "$dkb / 1024" | bc -l)" \
    "$(echo "$cw / $dw" | bc -l)" "$(echo "$cc / $dc" | bc -l)" "$(echo "$ckb / $dkb" | bc -l)"
}
echo
echo "Many small tables (rowmender-cli against sqlite3 .dump | sqlite3; medians of the runs):"
printf '%-10s %9s %9s %9s %11s %11s %9s %7s %7s %7s\n' "tables" "cli wall" "cli CPU" "cli MB" \
  "dump wall" "dump CPU" "dump MB" "wall x" "CPU x" "MB x"
many_tables 1500 3
many_tables 10000 3
many_tables 30000 "${BENCH_30K_RUNS:-1}"

# --- The window against the command line --------------------------------------------
many="$out/many-tables-v1.sqlite"
if [ ! -f "$many" ]; then
  echo "Generating $many ..."
  {
    echo "PRAGMA journal_mode=OFF; BEGIN;"
    for i in $(seq 1 1500); do
      echo "CREATE TABLE t$i(id INTEGER PRIMARY KEY, name TEXT, value REAL);"
      echo "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<40)"
      echo "INSERT INTO t$i SELECT k, 'row ' || k, k * 1.5 FROM n;"
    done
    echo "COMMIT;"
  } | sqlite3 "$many" >/dev/null
fi

run_seconds() {  # the run's own duration from a closing message on stdin
  sed -n 's/^Database recovering completed in \([0-9]*\.[0-9]*\) seconds\./\1/p' | head -n 1
}

echo
printf '%-26s %12s %12s %8s %16s %16s\n' "database" "cli run (s)" "window (s)" "ratio" \
  "analysis (ms)" "run stall (ms)"
for input in "$db" "$many" "$(tables_db 30000)"; do
  rm -f "$out/w-cli.sqlite" "$out/w-win.sqlite"
  cli_run=$( ("$cli" "$input" "$out/w-cli.sqlite" 2>&1 >/dev/null || true) | run_seconds)
  win_out=$(QT_QPA_PLATFORM=offscreen "$build/bin/rowmender-window-bench" "$input" "$out/w-win.sqlite" 2>/dev/null)
  win_run=$(echo "$win_out" | run_seconds)
  stall=$(echo "$win_out" | sed -n 's/^window run: .*longest main-thread gap: \([0-9]*\) ms.*/\1/p')
  astall=$(echo "$win_out" | sed -n 's/^analysis: .*longest main-thread gap: \([0-9]*\) ms.*/\1/p')
  printf '%-26s %12s %12s %8.2f %16s %16s\n' "$(basename "$input")" "$cli_run" "$win_run" \
    "$(echo "$win_run / $cli_run" | bc -l)" "$astall" "$stall"
done

# --- Encrypted: the same database encrypted ("aes256:"), recovered into an "aes256:" output
enc="$out/bench-v1-aes256.sqlite"
if [ ! -f "$enc" ]; then
  echo "Encrypting $db with the sqlcipher shell ..."
  sqlcipher "$db" "ATTACH '$enc' AS enc KEY 'bench-key'; PRAGMA enc.cipher_page_size = 4096;
                   SELECT sqlcipher_export('enc'); DETACH enc;" >/dev/null
fi
best() { sort -n | head -n 1; }
plain_runs=""; enc_runs=""
for i in 1 2 3; do  # alternate, and keep each side's best: this machine's speed drifts
  rm -f "$out/p.sqlite" "$out/e.sqlite"
  plain_runs="$plain_runs $( ("$cli" "$db" "$out/p.sqlite" 2>&1 >/dev/null || true) | run_seconds)"
  # The typed key; the "aes256:" form is the one that opens the file, and keys the output.
  enc_runs="$enc_runs $( ("$cli" --key bench-key "$enc" "$out/e.sqlite" 2>&1 >/dev/null || true) | run_seconds)"
done
plain_best=$(echo $plain_runs | tr ' ' '\n' | best)
enc_best=$(echo $enc_runs | tr ' ' '\n' | best)
echo
echo "unencrypted runs (s):$plain_runs"
echo "encrypted runs (s):  $enc_runs"
printf 'encrypted / unencrypted (best of 3 each): %.2f\n' "$(echo "$enc_best / $plain_best" | bc -l)"

# --- Encrypted, WAL mode: a tenth of the pages in a log not yet checkpointed ------------
encwal="$out/bench-v1-aes256-wal.sqlite"
if [ ! -f "$encwal" ] || [ ! -s "$encwal-wal" ]; then
  echo "Making $encwal: the encrypted database in WAL mode, a tenth of its pages in the log ..."
  rm -f "$encwal" "$encwal-wal" "$encwal-shm"
  cp "$enc" "$encwal"
  open="PRAGMA key='bench-key'; PRAGMA cipher_page_size = 4096;"
  sqlcipher "$encwal" "$open PRAGMA journal_mode=WAL;" >/dev/null
  # A reader keeps the database open, so that the writer's close neither checkpoints the
  # log nor removes it: what an application that was killed leaves behind.
  fifo="$out/reader.fifo"
  rm -f "$fifo" "$out/reader.out"
  mkfifo "$fifo"
  sqlcipher "$encwal" < "$fifo" > "$out/reader.out" 2>&1 &
  reader=$!
  exec 7>"$fifo"
  echo "$open SELECT count(*) FROM events;" >&7
  until [ -s "$out/reader.out" ]; do sleep 0.1; done
  # Rows 1 to 111,000 of items lie on a tenth of the database's pages.
  sqlcipher "$encwal" "$open PRAGMA wal_autocheckpoint=0;
    UPDATE items SET qty = coalesce(qty, 0) + 1 WHERE id <= 111000;" >/dev/null
  kill -9 "$reader"
  exec 7>&-
  wait "$reader" 2>/dev/null || true
  rm -f "$fifo" "$out/reader.out" "$encwal-shm"
fi
pages=$(( $(stat -c %s "$encwal") / 4096 ))
frames=$(( ($(stat -c %s "$encwal-wal") - 32) / (4096 + 24) ))
wal_runs=""; wal_walls=""
for i in 1 2 3; do
  rm -f "$out/ew.sqlite"
  start=$(date +%s.%N)
  wal_runs="$wal_runs $( ("$cli" --key bench-key "$encwal" "$out/ew.sqlite" 2>&1 >/dev/null || true) | run_seconds)"
  wal_walls="$wal_walls $(printf '%.2f' "$(echo "$(date +%s.%N) - $start" | bc -l)")"
done
changed=$(sqlcipher "$out/ew.sqlite" "PRAGMA key='bench-key'; PRAGMA cipher_page_size = 4096;
  SELECT count(*) || ', ' || sum(qty IS coalesce(CASE WHEN id % 11 = 0 THEN NULL
                                                  ELSE (id * 7919) % 100000 END, 0) + 1)
  FROM items;" | grep -v deprecated)
echo
echo "encrypted WAL-mode input: $pages pages in the file, $frames frames in the log ($(echo "scale=1; 100 * $frames / $pages" | bc)%)"
echo "rows in items, rows carrying the log's update (111000 expected): $changed"
echo "encrypted WAL-mode runs (s):$wal_runs   whole jobs, wall (s):$wal_walls"
printf 'encrypted WAL mode / unencrypted (best of 3 each): %.2f\n' \
  "$(echo "$(echo $wal_runs | tr ' ' '\n' | best) / $plain_best" | bc -l)"

# --- Salvage: rows back from damaged copies, against the dump pipeline -----------------
echo
"$build/bin/rowmender-salvage-bench" "$out/salvage"

# --- Hostile files: each damaged kind's time next to its healthy base ------------------
echo
"$build/bin/rowmender-salvage-bench" --hostile "$out/hostile"
"$build/bin/rowmender-salvage-bench" --deleted "$out/deleted"
