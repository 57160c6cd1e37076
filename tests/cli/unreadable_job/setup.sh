[ "$(id -u)" -eq 0 ] && skip "root reads every file, so the case means nothing"
printf "previous report\n" > report.txt
chmod 000 job.txt
