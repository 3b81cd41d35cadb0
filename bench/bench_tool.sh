#!/usr/bin/env bash
# Times the command-line tool against the tool a user would pick instead,
#   openssl enc -aes-256-ctr -pbkdf2 -iter 10000 -md sha512 -a
# which does the same PBKDF2 work (HMAC-SHA-512, 10000 iterations) and Base64 text, side by
# side: for each size the four commands (tool -e, openssl -e, tool -d, openssl -d) run in turn,
# repeatedly, and the minimum and median wall times, their ratios (tool / openssl, below 1 means
# the tool is faster) and the peak resident memory are printed. Then the thread scaling of the
# tool (ZRK_UTIL_THREADS) at one size.
#
# Usage: bash bench/bench_tool.sh [--runs N] [--sizes "1K 16M 256M 1G"] [--scaling SIZE]
#                                 [--dir DIR] [--help]
# Sizes take a K, M or G suffix (KiB, MiB, GiB). The release preset is built first. The machine
# may be shared: repeat (--runs) and read the medians.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
sizes="1K 16M 256M 1G"
scaling=256M
work_parent=${TMPDIR:-/tmp}

usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h) usage; exit 0 ;;
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --scaling) scaling=$2; shift 2 ;;
    --dir) work_parent=$2; shift 2 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

command -v openssl >/dev/null || { echo "openssl is needed as the yardstick" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for the peak memory" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release --target util_pelar_encrypt_encode_file >/dev/null
tool=$PWD/build/release/tools/util_pelar_encrypt_encode_file
pass=$(head -c 48 /dev/urandom | base64 -w0)

work=$(mktemp -d "$work_parent/bench_tool.XXXXXX")
trap 'rm -rf "$work"' EXIT

bytes_of() {
  local n=${1%[KMG]}
  case "$1" in
    *K) echo $((n * 1024)) ;; *M) echo $((n * 1024 * 1024)) ;; *G) echo $((n * 1024 * 1024 * 1024)) ;;
    *) echo "$1" ;;
  esac
}

# Runs a command; appends its wall time in microseconds to the file $1 and keeps its peak RSS
# in KiB in $1.rss. The time is taken around
# the bare command; the peak RSS comes from a second run under /usr/bin/time, so that time's
# own start does not weigh on the small sizes. The tool's status for success is 1, openssl's 0:
# $2 is the status expected.
measure() {
  local log=$1 expect=$2 start end status=0
  shift 2
  start=${EPOCHREALTIME/./}  # microseconds, without starting a process
  "$@" >/dev/null 2>"$work/err" || status=$?
  end=${EPOCHREALTIME/./}
  if [ "$status" -ne "$expect" ]; then
    echo "failed (status $status): $*" >&2
    cat "$work/err" >&2
    exit 1
  fi
  if [ ! -s "$log" ]; then
    /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$work/rss" >"$log.rss"
  fi
  echo "$((end - start))" >>"$log"
}

# Minimum and median of column $2 of file $1.
stat_of() { sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'; }

# Runs tool and openssl side by side in one direction; prints a result line.
compare() {
  local label=$1 dir=$2 i
  rm -f "$work/t.log" "$work/o.log" "$work/t.log.rss" "$work/o.log.rss"
  for ((i = 0; i < runs; i++)); do
    measure "$work/t.log" 1 "$tool" "$dir" "${@:3:2}"
    measure "$work/o.log" 0 openssl enc $([ "$dir" = -d ] && echo -d) -aes-256-ctr -pbkdf2 \
      -iter 10000 -md sha512 -a -pass "pass:$pass" -in "$5" -out "$6"
  done
  read -r tmin tmed < <(stat_of "$work/t.log" 1)
  read -r omin omed < <(stat_of "$work/o.log" 1)
  trss=$(cat "$work/t.log.rss")
  orss=$(cat "$work/o.log.rss")
  awk -v l="$label" -v d="$dir" -v a="$tmin" -v b="$tmed" -v c="$omin" -v e="$omed" \
      -v r="$trss" -v s="$orss" 'BEGIN {
    printf "%-6s %s  tool min %8.3f s med %8.3f s | openssl min %8.3f s med %8.3f s | ratio min %5.2f med %5.2f | peak RSS tool %6.1f MiB openssl %5.1f MiB\n",
           l, d, a / 1e6, b / 1e6, c / 1e6, e / 1e6, a / c, b / e, r / 1024, s / 1024 }'
}

echo "tool: $tool"
echo "openssl: $(openssl version)"
echo "cores: $(nproc), runs per figure: $runs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in $sizes; do
  head -c "$(bytes_of "$size")" /dev/urandom >"$work/plain"
  compare "$size" -e "$work/plain" "$work/plain.b64" "$work/plain" "$work/plain.ossl"
  compare "$size" -d "$work/plain.b64" "$work/plain.dec" "$work/plain.ossl" "$work/plain.ossl.dec"
  cmp "$work/plain" "$work/plain.dec"
  rm -f "$work"/plain*
done

echo "thread scaling at $scaling (ZRK_UTIL_THREADS; ratio to openssl's median in the same run)"
head -c "$(bytes_of "$scaling")" /dev/urandom >"$work/plain"
for t in 1 2 4 "$(nproc)"; do
  export ZRK_UTIL_THREADS=$t
  compare "t=$t" -e "$work/plain" "$work/plain.b64" "$work/plain" "$work/plain.ossl"
  compare "t=$t" -d "$work/plain.b64" "$work/plain.dec" "$work/plain.ossl" "$work/plain.ossl.dec"
done
unset ZRK_UTIL_THREADS
cmp "$work/plain" "$work/plain.dec"
