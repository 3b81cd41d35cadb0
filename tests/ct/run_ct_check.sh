#!/usr/bin/env bash
# Runs the constant-time checks under Valgrind's memcheck: the cipher's constant-time engines and
# both POLYVAL engines (with the container trailer) must produce no report (no branch and no
# memory address depends on keys, counters or data), while the cipher's table engine and a
# branching POLYVAL product must produce reports, which shows that the check sees what it is
# meant to see. Usage: run_ct_check.sh <build-dir> (default build/dev).
set -euo pipefail
build=${1:-build/dev}
dir=$build/tests/ct
valgrind=(valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes -q)

# expect_reports <label> <program> <argument>: the run must fail with memcheck reports.
expect_reports() {
  local log=$dir/$2_$3.log status
  echo "-- $1 (reports expected)"
  set +e
  "${valgrind[@]}" "$dir/$2" "$3" 2>"$log"
  status=$?
  set -e
  if [ "$status" -ne 99 ] || ! grep -q 'depends on uninitialised\|Use of uninitialised value' "$log"; then
    echo "memcheck did not report $1 (status $status)"
    exit 1
  fi
  echo "$(grep -c '^==[0-9]*== [A-Z]' "$log") report lines, as expected"
}

# expect_clean_if_present <label> <program> <argument>: no report, or the engine is absent (2).
expect_clean_if_present() {
  local status
  echo "-- $1"
  set +e
  "${valgrind[@]}" "$dir/$2" "$3"
  status=$?
  set -e
  if [ "$status" -eq 2 ]; then
    # Valgrind's processor may not offer the instructions (3.19 has no VPCLMULQDQ, no AVX-512).
    echo "(no $3 engine in this build or on the processor Valgrind presents)"
  elif [ "$status" -ne 0 ]; then
    exit "$status"
  fi
}

echo "-- cipher: bit-sliced engine"
"${valgrind[@]}" "$dir/pelar_ct_check" bitsliced
expect_clean_if_present "cipher: GFNI engine" pelar_ct_check gfni
expect_reports "cipher: table engine's secret-indexed lookups" pelar_ct_check table

echo "-- POLYVAL and container trailer: portable engine"
"${valgrind[@]}" "$dir/polyval_ct_check" portable
for engine in pclmul vpclmul; do
  expect_clean_if_present "POLYVAL and container trailer: $engine engine" polyval_ct_check "$engine"
done
expect_reports "POLYVAL: a product that branches on its operand" polyval_ct_check reference
echo "constant-time check passed"
