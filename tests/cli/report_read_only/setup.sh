# root writes read-only files anyway.
[ "$(id -u)" -eq 0 ] && exit 77
printf "previous report\n" > report.txt
chmod 444 report.txt
