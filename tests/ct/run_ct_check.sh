#!/usr/bin/env bash
# Runs the cipher's constant-time check under Valgrind's memcheck: the constant-time engine must
# produce no report (no branch and no memory address depends on key, counter or data), and the
# table engine must produce reports (its lookups are indexed by secret bytes), which shows that
# the check sees what it is meant to see. Usage: run_ct_check.sh <build-dir> (default build/dev).
set -euo pipefail
build=${1:-build/dev}
program=$build/tests/ct/pelar_ct_check
valgrind=(valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes -q)

echo "-- constant-time engine"
"${valgrind[@]}" "$program" engine

echo "-- table engine (reports expected)"
set +e
"${valgrind[@]}" "$program" table 2>"$build/tests/ct/table_engine.log"
status=$?
set -e
if [ "$status" -ne 99 ] || ! grep -q 'depends on uninitialised\|Use of uninitialised value' \
    "$build/tests/ct/table_engine.log"; then
  echo "memcheck did not report the table engine's secret-indexed lookups (status $status)"
  exit 1
fi
echo "$(grep -c '^==[0-9]*== [A-Z]' "$build/tests/ct/table_engine.log") report lines, as expected"
echo "constant-time check passed"
