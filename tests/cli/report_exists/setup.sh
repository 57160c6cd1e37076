# A second run of the same job over its earlier report, which is longer than
# the new one: the report is replaced whole, not refused as the job file.
{
  printf 'R, S\n\nearlier report\n'
  seq 1 200
} >report.txt
