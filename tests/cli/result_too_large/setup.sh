# 50000 rows times 50000 rows, to be joined with a third table: more rows
# than a table can count. (As the final table they would be written.)
{
  printf 'R, S, T\nR(A int)\n'
  seq 1 50000
  printf '\nS(B int)\n'
  seq 1 50000
  printf '\nT(C int)\n1\n'
} >job.txt
