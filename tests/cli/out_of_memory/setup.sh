# Two tables of 3000 rows without a common attribute: their product of nine
# million rows does not fit in 150 MB of address space. Sanitizers and
# valgrind need far more address space than that, and so does Wine, so the
# case is skipped under them.
[ -n "${NATJOIN_WRAPPER:-}" ] && skip "the wrapper (valgrind) needs more address space than the limit"
grep -q -a __asan_init "$natjoin" && skip "the sanitizers need more address space than the limit"
[ "${#emulator[@]}" -gt 0 ] && skip "the emulator needs more address space than the limit"
{
  printf 'R, S\nR(A int)\n'
  seq 1 3000
  printf '\nS(B char(12))\n'
  seq 100000000001 100000003000
} >job.txt
ulimit -v 150000
