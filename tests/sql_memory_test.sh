#!/usr/bin/env bash
# A job that natjoin refuses for memory completes through DuckDB under the
# same limit, with the report natjoin writes without it: under `ulimit -d`,
# the product of R and S, which natjoin must hold (about 400 MB of S's long
# values, each repeated for every row of R), is refused before it is built;
# DuckDB, given a memory limit below the address-space limit, computes the
# small final table.
#
# usage: sql_memory_test.sh NATJOIN NATJOIN_DUCKDB MODULES
set -u
natjoin=$1
natjoin_duckdb=$2
modules=$3
skip() {
  echo "skipped: $1"
  exit 77
}
[ "$(uname -s)" = Linux ] || skip "the limit on the data segment is Linux's"
[ -n "${NATJOIN_WRAPPER:-}" ] && skip "the wrapper needs more memory than the limit"
grep -q -a __asan_init "$natjoin" && skip "the sanitizers need more memory than the limit"
command -v node >/dev/null || skip "node is not installed (apt-get install nodejs)"
[ -d "$modules/@duckdb/node-api" ] ||
  skip "DuckDB for node is not installed in $modules (bash sql/install_duckdb.sh)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
limit=350000
long=$(head -c 1000 /dev/zero | tr '\0' p)
{
  printf 'R, S, T\nR(A char(8))\n'
  seq -f '%08g' 1 200
  printf '\nS(B char(8), P char(1000))\n'
  seq -f "%08g,$long" 1 2000
  printf '\nT(A char(8), B char(8))\n00000007,00000003\n00000002,00000009\nnone,00000001\n'
  printf '00000002,00000001\n'
} >"$work/job.txt"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
message=$( (ulimit -d "$limit" && exec "$natjoin" "$work/job.txt" "$work/limited.txt") 2>&1)
status=$?
case "$status:$message" in
  2:*"would need"*"of memory"*) ;;
  *) fail "natjoin under the limit: status $status: $message" ;;
esac
"$natjoin" "$work/job.txt" "$work/natjoin.txt" || fail "natjoin without the limit failed"
message=$( (ulimit -d "$limit" &&
  exec "$natjoin_duckdb" "$work/job.txt" "$work/duckdb.txt" --memory-limit 100MB \
    --threads 2 --temp-directory "$work") 2>&1) || fail "natjoin-duckdb under the limit: $message"
cmp -s "$work/natjoin.txt" "$work/duckdb.txt" || fail "the reports differ"
[ "$failures" -eq 0 ] && echo "1 passed, 0 failed"
[ "$failures" -eq 0 ]
