# Files may not grow past 4 KiB, as on a full disk; the report needs more.
# Without its signal, a write past the limit fails with EFBIG.
{
  printf 'R\nR(A int)\n'
  seq 1 2000
} >job.txt
printf "previous report\n" >report.txt
ulimit -f 4
trap '' XFSZ
