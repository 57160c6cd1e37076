# Two tables of 3000 rows without a common attribute: their product of nine
# million rows does not fit in 150 MB of address space. Sanitizers and
# valgrind need far more address space than that, so the case is skipped
# under them.
[ -n "${NATJOIN_WRAPPER:-}" ] && exit 77
grep -q -a __asan_init "$natjoin" && exit 77
{
  printf 'R, S\nR(A int)\n'
  seq 1 3000
  printf '\nS(B char(12))\n'
  seq 100000000001 100000003000
} >job.txt
ulimit -v 150000
