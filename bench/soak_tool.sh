#!/usr/bin/env bash
# By-hand soak of the tool at the sizes that matter at the top of the range (not run in CI):
# just above 792916965 bytes (where the text of a container first outgrew the old whole-file
# limit), just above the old 1073741773-byte input limit, 1.2 GiB, and 4294967295 bytes (the
# largest plaintext the 32-bit length field can say), plus one byte more, which must be refused.
# Each size is encrypted, decrypted and compared; wall time and peak RSS are printed.
#
# Usage: bash bench/soak_tool.sh [--dir DIR] [--sizes "792916966 1073741774 ..."] [--help]
# Needs about 3.5 times the largest size in free space under DIR (default: $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tool_scripts.sh
. bench/tool_scripts.sh

work_parent=${TMPDIR:-/tmp}
sizes="792916966 1073741774 1288490189 4294967295"
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --dir) work_parent=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

build_release_tool
work=$(mktemp -d "$work_parent/soak_tool.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs the tool; fails unless it exits with 1 (its status for success). Prints time and RSS.
run() {
  local status=0
  /usr/bin/time -f "%e s, peak RSS %M KiB" -o "$work/time" "$tool" "$@" || status=$?
  if [ "$status" -ne 1 ]; then
    echo "FAILED: $tool $* exited with $status" >&2
    exit 1
  fi
  tail -n 1 "$work/time"
}

for size in $sizes; do
  # Pseudo-random bytes at memory speed: a keystream of the zero bytes.
  # (openssl ends on the closed pipe once head has enough.)
  { openssl enc -aes-128-ctr -nosalt -pass pass:soak -pbkdf2 </dev/zero 2>/dev/null || true; } |
    head -c "$size" >"$work/plain"
  [ "$(stat -c %s "$work/plain")" -eq "$size" ] || { echo "FAILED: input not made" >&2; exit 1; }
  echo "$size bytes: -e $(run -e "$work/plain" "$work/plain.b64")"
  echo "$size bytes: text $(stat -c %s "$work/plain.b64") characters"
  echo "$size bytes: -d $(run -d "$work/plain.b64" "$work/plain.dec")"
  cmp "$work/plain" "$work/plain.dec"
  echo "$size bytes: round trip OK"
  rm -f "$work"/plain*
done

# One byte beyond the length field: refused with the tool's message, output untouched.
truncate -s 4294967296 "$work/big"
message=$("$tool" -e "$work/big" "$work/big.b64" || true)
echo "4294967296 bytes: $message"
[ ! -e "$work/big.b64" ] || { echo "FAILED: the output was created" >&2; exit 1; }
