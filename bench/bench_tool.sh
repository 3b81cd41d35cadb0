#!/usr/bin/env bash
# Times the command-line tool encrypting and decrypting a large file (default 64 MiB), after
# building it in the release preset. Usage: bash bench/bench_tool.sh [size_in_MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-64}

cmake --preset release >/dev/null
cmake --build --preset release --target util_pelar_encrypt_encode_file >/dev/null
tool=build/release/tools/util_pelar_encrypt_encode_file

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/plain"

# Runs the tool and fails unless it exits with 1, its status for success.
run() {
  local start end status=0
  start=$(date +%s.%N)
  "$tool" "$@" || status=$?
  end=$(date +%s.%N)
  if [ "$status" -ne 1 ]; then
    echo "tool failed with status $status" >&2
    exit 1
  fi
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}

enc=$(run -e "$work/plain" "$work/plain.b64")
dec=$(run -d "$work/plain.b64" "$work/plain.dec")
cmp "$work/plain" "$work/plain.dec"
awk -v n="$size_mib" -v e="$enc" -v d="$dec" 'BEGIN {
  printf "%d MiB: encrypt+encode %.3f s (%.1f MiB/s), decode+decrypt %.3f s (%.1f MiB/s)\n",
         n, e, n / e, d, n / d }'
