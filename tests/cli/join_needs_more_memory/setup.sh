# Two tables of 3000 rows without a common attribute, joined with a third:
# their product of nine million rows must be held, and 150 MB of address
# space cannot hold it, which natjoin tells before it tries. Sanitizers and
# valgrind need far more address space than that, so the case is skipped
# under them.
[ -n "${NATJOIN_WRAPPER:-}" ] && exit 77
grep -q -a __asan_init "$natjoin" && exit 77
{
  printf 'R, S, T\nR(A int)\n'
  seq 1 3000
  printf '\nS(B char(12))\n'
  seq 100000000001 100000003000
  printf '\nT(C int)\n1\n'
} >job.txt
ulimit -v 150000
