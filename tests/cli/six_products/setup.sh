# Six tables of 200 rows with nothing in common: the join with S would hold
# 1.6 billion rows, fewer than a table can count but far more than 4 GB of
# address space holds. natjoin says so at once instead of filling memory.
# Sanitizers, valgrind and Wine need more address space, so the case is
# skipped under them.
[ -n "${NATJOIN_WRAPPER:-}" ] && skip "the wrapper (valgrind) needs more address space than the limit"
grep -q -a __asan_init "$natjoin" && skip "the sanitizers need more address space than the limit"
[ "${#emulator[@]}" -gt 0 ] &&
  skip "the emulator needs more address space than the limit"
{
  echo 'P, Q, R, S, T, U'
  for name in P Q R S T U; do
    echo "$name($name int)"
    seq 1 200
    echo
  done
} >job.txt
ulimit -v 4000000
