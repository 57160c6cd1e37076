# /dev/zero as the job: a job line that never ends. It ends with the message
# of every other exhaustion of memory, and the earlier report stays as it
# was. Sanitizers, valgrind and Wine need far more address space than 1 GB,
# so the case is skipped under them.
[ -n "${NATJOIN_WRAPPER:-}" ] && skip "the wrapper (valgrind) needs more address space than the limit"
grep -q -a __asan_init "$natjoin" && skip "the sanitizers need more address space than the limit"
[ "${#emulator[@]}" -gt 0 ] && skip "the emulator needs more address space than the limit"
echo "an earlier report" >report.txt
ulimit -v 1000000
