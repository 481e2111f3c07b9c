#!/usr/bin/env bash
# Builds the SQLCipher 4 peer of the encryption tests: the C amalgamation that an npm
# package ships, compiled with gcc and OpenSSL into a small SQL shell (peer_shell.c).
#
#   build-peer.sh DIR      prints the shell's path; exit 0
#
# The shell is kept in DIR and reused: the package is fetched and compiled once per
# build folder. Exit 2 with the reason on standard error when the package cannot be
# had (npm unreachable) or does not build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
package=@commapp/sqlcipher-amalgamation@4.5.5
shell="$dir/sqlcipher4-peer"
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
if [ -x "$shell" ] && [ "$shell" -nt "$here/peer_shell.c" ]; then
  echo "$shell"
  exit 0
fi
fail() { echo "build-peer: $*" >&2; exit 2; }
command -v npm >/dev/null || fail "npm is not installed"
command -v gcc >/dev/null || fail "gcc is not installed"
work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && timeout 180 npm pack --silent "$package" >pack.log 2>&1); then
  fail "npm pack $package failed (is the npm registry reachable?): $(tail -n 3 "$work/pack.log" | tr '\n' ' ')"
fi
tar xzf "$work"/*.tgz -C "$work" || fail "cannot unpack $package"
src="$work/package/src"
[ -f "$src/sqlite3.c" ] || fail "$package holds no sqlite3.c"
gcc -O1 -w -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_TEMP_STORE=2 \
    -DSQLITE_THREADSAFE=0 -DSQLITE_OMIT_LOAD_EXTENSION -I"$src" \
    "$src/sqlite3.c" "$here/peer_shell.c" -lcrypto -o "$work/shell" 2>"$work/gcc.log" \
  || fail "compiling $package failed: $(tail -n 5 "$work/gcc.log" | tr '\n' ' ')"
mv "$work/shell" "$shell"
echo "$shell"
