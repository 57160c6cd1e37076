# A table of eight million rows does not fit in 60 MB of address space.
# Sanitizers and valgrind need far more address space than that, so the
# case is skipped under them.
[ -n "${NATJOIN_WRAPPER:-}" ] && exit 77
grep -q -a __asan_init "$natjoin" && exit 77
{
  printf 'R\nR(A int)\n'
  seq 1 8000000
} >job.txt
ulimit -v 60000
