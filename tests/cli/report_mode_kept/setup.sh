# Permission bits that no umask gives.
printf "previous report\n" >report.txt
chmod 604 report.txt
