# root reads every file, so the case means nothing then.
[ "$(id -u)" -eq 0 ] && exit 77
printf "previous report\n" > report.txt
chmod 000 job.txt
