[ "$(id -u)" -eq 0 ] && skip "root writes read-only files anyway"
printf "previous report\n" > report.txt
chmod 444 report.txt
