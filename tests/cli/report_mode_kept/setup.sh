# Permission bits that no umask gives.
[ "$windows" -eq 1 ] && skip "Windows files have an access control list, not permission bits"
printf "previous report\n" >report.txt
chmod 604 report.txt
