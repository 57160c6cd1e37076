# Two tables of 3000 rows without a common attribute, joined with a third:
# their product of nine million rows must be held, and 150 MB of address
# space cannot hold it, which natjoin tells before it tries. Sanitizers,
# valgrind and Wine need far more address space than that, so the case is
# skipped under them.
[ -n "${NATJOIN_WRAPPER:-}" ] && skip "the wrapper (valgrind) needs more address space than the limit"
grep -q -a __asan_init "$natjoin" && skip "the sanitizers need more address space than the limit"
[ "${#emulator[@]}" -gt 0 ] &&
  skip "the emulator needs more address space than the limit"
{
  printf 'R, S, T\nR(A int)\n'
  seq 1 3000
  printf '\nS(B char(12))\n'
  seq 100000000001 100000003000
  printf '\nT(C int)\n1\n'
} >job.txt
ulimit -v 150000
