# 50000 rows times 50000 rows: more rows than a table can count.
{
  printf 'R, S\nR(A int)\n'
  seq 1 50000
  printf '\nS(B int)\n'
  seq 1 50000
} >job.txt
