# The report of an earlier run.
printf "previous report\n" >report.txt
