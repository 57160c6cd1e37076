# /dev/zero as the job: a job line that never ends. It ends with the message
# of every other exhaustion of memory, and the earlier report stays as it
# was. Sanitizers and valgrind need far more address space than 1 GB, so the
# case is skipped under them.
[ -n "${NATJOIN_WRAPPER:-}" ] && exit 77
grep -q -a __asan_init "$natjoin" && exit 77
echo "an earlier report" >report.txt
ulimit -v 1000000
