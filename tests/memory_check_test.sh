#!/usr/bin/env bash
# The memory check comes before the work: under a limit on the address
# space, products of growing size that must be held (a third table follows
# them, which matches nothing, so the report stays small) either complete or
# are refused with "would need ... of memory", never run out of memory
# halfway. Values of one width and of many widths, which need offsets.
#
# usage: memory_check_test.sh NATJOIN
set -u
natjoin=$1
skip() {
  echo "skipped: $1"
  exit 77
}
[ "$(uname -s)" = Linux ] || skip "the limit on the address space is Linux's"
[ -n "${NATJOIN_WRAPPER:-}" ] && skip "the wrapper needs more address space than the limit"
grep -q -a __asan_init "$natjoin" && skip "the sanitizers need more address space than the limit"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
for width in one many; do
  for rows in 1000 1400 1800 2200 2600 3000; do
    job=$work/job.txt
    {
      printf 'R, S, T\nR(A char(8))\n'
      if [ $width = one ]; then seq -f '%08g' 1 "$rows"; else seq 1 "$rows"; fi
      printf '\nS(B char(8))\n'
      if [ $width = one ]; then seq -f '%08g' 1 "$rows"; else seq 1 "$rows"; fi
      printf '\nT(A char(8))\nnone\n'
    } >"$job"
    status=0
    message=$( (ulimit -v 100000 && exec "$natjoin" "$job" "$work/report.txt") 2>&1) || status=$?
    case "$status:$message" in
      0:) ;;
      2:*"would need"*"of memory"*) ;;
      *)
        echo "values of $width width, $rows x $rows rows: status $status: $message"
        failures=$((failures + 1))
        ;;
    esac
  done
done
[ "$failures" -eq 0 ]
