# A table of eight million rows does not fit in 60 MB of address space.
# Sanitizers and valgrind need far more address space than that, and so does
# Wine, so the case is skipped under them.
[ -n "${NATJOIN_WRAPPER:-}" ] && skip "the wrapper (valgrind) needs more address space than the limit"
grep -q -a __asan_init "$natjoin" && skip "the sanitizers need more address space than the limit"
[ "${#emulator[@]}" -gt 0 ] && skip "the emulator needs more address space than the limit"
{
  printf 'R\nR(A int)\n'
  seq 1 8000000
} >job.txt
ulimit -v 60000
