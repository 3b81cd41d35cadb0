#!/usr/bin/env bash
# Times the command-line tool against the tool a user would pick instead,
#   openssl enc -aes-256-ctr -pbkdf2 -iter 10000 -md sha512 -a
# which does the same PBKDF2 work (HMAC-SHA-512, 10000 iterations) and Base64 text, and against
# `cat` writing as many bytes as the tool writes (the file system's own limit), side by side:
# the commands of a comparison run in turn, repeatedly, in a new random order each round, and
# for each the minimum and median wall time, the median CPU time (user + system) and the peak
# resident memory are printed, with the ratios of the medians: tool / openssl (below 1: the tool
# is faster), the tool's throughput as a fraction of cat's (cat's time / the tool's), and the
# default thread setting / one thread.
#
# For each size: both directions with the default thread setting (all CPUs) and with one
# thread, openssl and cat free to run on all CPUs too, so that the thread setting is the only
# difference between the first two. Then the thread scaling at one size: 1, 2 and 4 threads
# pinned to as many CPUs (openssl and cat on the same CPUs), then 8 threads and the default on
# all CPUs. For -e, cat reads the input and then a padding file and writes as many bytes as the
# tool's text; for -d it copies the plaintext (as many bytes as the tool writes, from a smaller
# input). Every command starts through taskset, so all pay for the same extra exec.
#
# Usage: bash bench/bench_tool.sh [--runs N] [--sizes "1K 1M 16M 256M 1G"] [--scaling SIZE]
#                                 [--dir DIR] [--cpus LIST] [--tool PATH] [--help]
# Sizes take a K, M or G suffix (KiB, MiB, GiB). The release preset is built first unless
# --tool names a built tool. --cpus lists the CPUs for the pinned runs (default: the four that
# were idle the longest in the second before the runs). The machine may be shared: repeat
# (--runs, at least 7; sizes under 16 MiB run five times as often) and read the medians. The files live in DIR (default $TMPDIR or /tmp;
# /dev/shm for tmpfs).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tool_scripts.sh
. bench/tool_scripts.sh

runs=7
sizes="1K 1M 16M 256M 1G"
scaling=256M
work_parent=${TMPDIR:-/tmp}
cpus=""
tool=""

usage() { sed -n '2,/^set /{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h) usage; exit 0 ;;
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --scaling) scaling=$2; shift 2 ;;
    --dir) work_parent=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done

command -v openssl >/dev/null || { echo "openssl is needed as the yardstick" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset (util-linux) is needed to pin the runs" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for the peak memory" >&2; exit 1; }

if [ -z "$tool" ]; then
  build_release_tool
fi
[ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
ncpu=$(nproc)
# The $1 CPUs that were idle the longest over one second (/proc/stat), lowest number first: on a
# shared machine the pinned runs go where the others leave room.
idlest_cpus() {
  local a b
  a=$(grep '^cpu[0-9]' /proc/stat)
  sleep 1
  b=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk -v n="$1" '{
      k = NF / 2; cpu = substr($1, 4) + 0
      total = 0; idle = ($(k + 5) - $5) + ($(k + 6) - $6)
      for (i = 2; i <= k; i++) total += $(k + i) - $i
      print idle / (total > 0 ? total : 1), cpu }' | sort -k1,1gr | head -n "$1" | awk '{ print $2 }' |
    sort -n | paste -sd,
}
if [ -z "$cpus" ]; then
  cpus=$(idlest_cpus $((ncpu < 4 ? ncpu : 4)))
fi
IFS=, read -r -a cpu_list <<<"$cpus"
pass=$(head -c 48 /dev/urandom | base64 -w0)

work=$(mktemp -d "$work_parent/bench_tool.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The first $1 CPUs of the pinned list, as taskset takes them.
cpus_for() { local IFS=,; echo "${cpu_list[*]:0:$1}"; }

# Runs command $5... with the environment assignments in $2 (space separated, may be empty)
# and its standard output into the file $4; its exit status must be $3 (the tool's status for
# success is 1, openssl's and cat's 0). Appends "wall cpu" in microseconds to the file $1 and
# keeps its peak RSS in KiB in $1.rss. The time is taken around the bare command (the
# assignments are exported in this shell, so no further process starts); the peak RSS comes
# from one more run under /usr/bin/time, so that time's own start does not weigh on the small
# sizes.
measure() {
  local log=$1 envs=$2 expect=$3 out=$4 start end status=0 a
  shift 4
  times >"$work/times.0"
  for a in $envs; do export "${a?}"; done
  start=${EPOCHREALTIME/./}  # microseconds, without starting a process
  "$@" >"$out" 2>"$work/err" || status=$?
  end=${EPOCHREALTIME/./}
  times >"$work/times.1"
  if [ "$status" -ne "$expect" ]; then
    echo "failed (status $status): $envs $*" >&2
    cat "$work/err" >&2
    exit 1
  fi
  if [ ! -s "$log.rss" ]; then
    /usr/bin/time -f "%M" -o "$work/rss" "$@" >"$out" 2>/dev/null || true
    tail -n 1 "$work/rss" >"$log.rss"
  fi
  for a in $envs; do unset "${a%%=*}"; done
  awk -v w=$((end - start)) 'function us(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return (m * 60 + t) * 1e6 }
    FNR == 2 { c[NR > 2] = us($1) + us($2) } END { printf "%d %.0f\n", w, c[1] - c[0] }' \
    "$work/times.0" "$work/times.1" >>"$log"
}

# Minimum and median of column $2 of file $1.
stat_of() { sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'; }

# One comparison, titled $1: the commands "label|env|status|stdout|command" in $2... run in turn,
# $runs times; prints a line per command. The ratios refer to the commands labelled openssl,
# cat and t=1 of the same comparison; the CPU share is of N CPUs for a label t=N, of all online
# CPUs for "default".
compare() {
  local title=$1 spec label envs expect out cmd i j k t n=0
  shift
  local -a labels=() envs_of=() expects=() outs=() cmds=()
  for spec in "$@"; do
    IFS='|' read -r label envs expect out cmd <<<"$spec"
    labels+=("$label"); envs_of+=("$envs"); expects+=("$expect"); outs+=("$out"); cmds+=("$cmd")
    rm -f "$work/log.$n" "$work/log.$n.rss"
    n=$((n + 1))
  done
  local -a order
  for ((i = 0; i < runs; i++)); do
    # A new order each round, so that no command always follows the same one.
    order=()
    for ((j = 0; j < n; j++)); do order+=("$j"); done
    for ((j = n - 1; j > 0; j--)); do
      k=$((RANDOM % (j + 1)))
      t=${order[$j]} order[$j]=${order[$k]} order[$k]=$t
    done
    for j in "${order[@]}"; do
      # shellcheck disable=SC2086
      measure "$work/log.$j" "${envs_of[$j]}" "${expects[$j]}" "${outs[$j]}" ${cmds[$j]}
    done
  done
  echo "$title"
  local ossl="" catm="" one="" med wmin wmed cmed threads
  for ((j = 0; j < n; j++)); do
    read -r _ med < <(stat_of "$work/log.$j" 1)
    case "${labels[$j]}" in
      openssl) ossl=$med ;; cat) catm=$med ;; t=1) one=$med ;;
    esac
  done
  for ((j = 0; j < n; j++)); do
    read -r wmin wmed < <(stat_of "$work/log.$j" 1)
    read -r _ cmed < <(stat_of "$work/log.$j" 2)
    threads=$(sed -n 's/^t=\([0-9]*\)$/\1/p' <<<"${labels[$j]}")
    [ -n "$threads" ] || threads=1
    [ "${labels[$j]}" = default ] && threads=$ncpu
    awk -v l="${labels[$j]}" -v a="$wmin" -v b="$wmed" -v c="$cmed" -v r="$(cat "$work/log.$j.rss")" \
        -v o="$ossl" -v k="$catm" -v one="$one" -v t="$threads" 'BEGIN {
      line = sprintf("  %-8s wall min %8.4f s med %8.4f s | cpu %8.4f s, %4.2f of %2d CPUs | RSS %6.1f MiB",
                     l, a / 1e6, b / 1e6, c / 1e6, c / (b * t), t, r / 1024)
      if (l != "openssl" && l != "cat") {
        if (o != "") line = line sprintf(" | /openssl %5.2f", b / o)
        if (k != "") line = line sprintf(" | cat-fraction %5.2f", k / b)
        if (one != "" && l != "t=1") line = line sprintf(" | /t=1 %5.2f", b / one)
      }
      print line }'
  done
}

ossl_e() { echo "openssl enc -aes-256-ctr -pbkdf2 -iter 10000 -md sha512 -a -pass pass:$pass -in $1 -out $2"; }
ossl_d() { echo "openssl enc -d -aes-256-ctr -pbkdf2 -iter 10000 -md sha512 -a -pass pass:$pass -in $1 -out $2"; }

# Makes the input of size $1 and, from a first run, the tool's text and a padding file that
# brings cat's output for -e to the text's length.
prepare() {
  head -c "$(bytes_of "$1")" /dev/urandom >"$work/plain"
  "$tool" -e "$work/plain" "$work/plain.b64" || true
  openssl enc -aes-256-ctr -pbkdf2 -iter 10000 -md sha512 -a -pass "pass:$pass" \
    -in "$work/plain" -out "$work/plain.ossl"
  head -c $(($(stat -c %s "$work/plain.b64") - $(stat -c %s "$work/plain"))) /dev/urandom >"$work/pad"
}

echo "tool: $tool"
echo "openssl: $(openssl version)"
echo "cores: $ncpu online, pinned runs on CPUs $cpus; runs per figure: $runs (x5 under 16 MiB); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files in $work_parent ($(df -T "$work_parent" | awk 'NR == 2 { print $2 }'))"
p=$work/plain
n0=/dev/null
# The commands not pinned run through taskset too, with all CPUs.
all="taskset -c 0-$((ncpu - 1))"
runs_given=$runs
for size in $sizes; do
  # Runs of a few milliseconds (under 16 MiB) vary most with the machine's other work, and
  # repeating them costs little: five times the runs.
  runs=$runs_given
  [ "$(bytes_of "$size")" -lt $((16 * 1024 * 1024)) ] && runs=$((runs_given * 5))
  prepare "$size"
  compare "$size -e" \
    "default||1|$n0|$all $tool -e $p $work/o.t" \
    "t=1|ZRK_UTIL_THREADS=1|1|$n0|$all $tool -e $p $work/o.1" \
    "openssl||0|$n0|$all $(ossl_e "$p" "$work/o.ossl")" \
    "cat||0|$work/o.cat|$all cat $p $work/pad"
  compare "$size -d" \
    "default||1|$n0|$all $tool -d $p.b64 $work/o.t" \
    "t=1|ZRK_UTIL_THREADS=1|1|$n0|$all $tool -d $p.b64 $work/o.1" \
    "openssl||0|$n0|$all $(ossl_d "$p.ossl" "$work/o.ossl")" \
    "cat||0|$work/o.cat|$all cat $p"
  cmp "$p" "$work/o.t"
  cmp "$p" "$work/o.1"
  rm -f "$work"/plain* "$work"/o.* "$work/pad"
done

runs=$runs_given
echo "thread scaling at $scaling (1, 2, 4 threads pinned to as many CPUs of $cpus, with openssl and cat; 8 and the default on all CPUs)"
prepare "$scaling"
for t in 1 2 4 8 default; do
  if [ "$t" = default ]; then
    pin=$all envs="" label=default
  elif [ "$t" -le "${#cpu_list[@]}" ] && [ "$t" -le 4 ]; then
    pin="taskset -c $(cpus_for "$t")" envs="ZRK_UTIL_THREADS=$t" label="t=$t"
  else
    pin=$all envs="ZRK_UTIL_THREADS=$t" label="t=$t"
  fi
  compare "$scaling -e, $label" \
    "$label|$envs|1|$n0|$pin $tool -e $p $work/o.t" \
    "openssl||0|$n0|$pin $(ossl_e "$p" "$work/o.ossl")" \
    "cat||0|$work/o.cat|$pin cat $p $work/pad"
  compare "$scaling -d, $label" \
    "$label|$envs|1|$n0|$pin $tool -d $p.b64 $work/o.t" \
    "openssl||0|$n0|$pin $(ossl_d "$p.ossl" "$work/o.ossl")" \
    "cat||0|$work/o.cat|$pin cat $p"
  cmp "$p" "$work/o.t"
done
