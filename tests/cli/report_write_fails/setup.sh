# Files may not grow past 4 KiB, as on a full disk; the report needs more.
# natjoin ignores the signal that the limit raises (SIGXFSZ), so the write
# fails with EFBIG and the run says so; no trap is set here.
# Under Wine the limit would hold for Wine's own server as well.
[ "${#emulator[@]}" -gt 0 ] && skip "the emulator's own processes cannot run under the file size limit"
{
  printf 'R\nR(A int)\n'
  seq 1 2000
} >job.txt
printf "previous report\n" >report.txt
ulimit -f 4
