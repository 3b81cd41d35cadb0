#!/usr/bin/env bash
# Times the command-line tool on pipes against the same run on files, side by side:
#   -e   cat plain | tool -e - text        against   tool -e plain text
#   -d   tool -d text - | cat > back       against   tool -d text back
# For each direction the two commands run in turn, repeatedly, all pinned with taskset to the
# same CPUs (every CPU the script may use, unless --cpus says otherwise); the tool runs on all
# of them. Prints the minimum and median wall times and the ratio pipe / file of the medians
# (below 1.2 is the goal). The release preset is built first.
#
# Usage: bash bench/bench_tool_pipes.sh [--runs N] [--size 256M] [--cpus LIST] [--dir DIR]
#                                       [--help]
# The size takes a K, M or G suffix (KiB, MiB, GiB). The machine may be shared: repeat (--runs)
# and read the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tool_scripts.sh
. bench/tool_scripts.sh

runs=7
size=256M
cpus=$(taskset -pc $$ | sed 's/.*: //')
work_parent=${TMPDIR:-/tmp}

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h) usage; exit 0 ;;
    --runs) runs=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --dir) work_parent=$2; shift 2 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

build_release_tool
work=$(mktemp -d "$work_parent/bench_tool_pipes.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The four forms, each run pinned; the tool exits with 1 on success.
encrypt_file() { taskset -c "$cpus" "$tool" -e "$work/plain" "$work/text.file"; }
encrypt_pipe() { taskset -c "$cpus" cat "$work/plain" | taskset -c "$cpus" "$tool" -e - "$work/text.pipe"; }
decrypt_file() { taskset -c "$cpus" "$tool" -d "$work/text.file" "$work/back.file"; }
decrypt_pipe() { taskset -c "$cpus" "$tool" -d "$work/text.file" - | taskset -c "$cpus" cat >"$work/back.pipe"; }

# Runs form $1 once and appends its wall time in microseconds to $work/$1.log.
measure() {
  local start end status=0
  start=${EPOCHREALTIME/./}
  "$1" 2>"$work/err" || status=$?
  end=${EPOCHREALTIME/./}
  # A pipeline's status is its last command's: cat's 0 for decrypt_pipe.
  if [ "$status" -ne 1 ] && { [ "$1" != decrypt_pipe ] || [ "$status" -ne 0 ]; }; then
    echo "$1 failed (status $status)" >&2
    cat "$work/err" >&2
    exit 1
  fi
  echo "$((end - start))" >>"$work/$1.log"
}

# Minimum and median of the numbers in file $1.
stat_of() { sort -n "$1" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'; }

head -c "$(bytes_of "$size")" /dev/urandom >"$work/plain"
echo "tool: $tool"
echo "size: $size, CPUs: $cpus ($(taskset -c "$cpus" nproc) of $(nproc --all)), runs: $runs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
encrypt_file || [ $? -eq 1 ]  # the text the decryptions read, and a warm-up
for ((i = 0; i < runs; i++)); do
  measure encrypt_file
  measure encrypt_pipe
  measure decrypt_file
  measure decrypt_pipe
done
# Same salt or not, both texts open to the plaintext; the decryptions give it back.
cmp "$work/plain" "$work/back.file"
cmp "$work/plain" "$work/back.pipe"
"$tool" -d "$work/text.pipe" "$work/back.check" || [ $? -eq 1 ]
cmp "$work/plain" "$work/back.check"
for direction in encrypt decrypt; do
  read -r fmin fmed < <(stat_of "$work/${direction}_file.log")
  read -r pmin pmed < <(stat_of "$work/${direction}_pipe.log")
  awk -v d="$direction" -v a="$fmin" -v b="$fmed" -v c="$pmin" -v e="$pmed" -v n="$(bytes_of "$size")" 'BEGIN {
    printf "%-7s file min %7.3f s med %7.3f s (%6.0f MiB/s) | pipe min %7.3f s med %7.3f s (%6.0f MiB/s) | pipe/file med %5.2f\n",
           d, a / 1e6, b / 1e6, n / 1048576 / (b / 1e6), c / 1e6, e / 1e6, n / 1048576 / (e / 1e6), e / b }'
done
