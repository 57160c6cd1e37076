# No temporary file can be made in sub, so its report is written in place.
# Root makes files in any folder.
[ "$(id -u)" -eq 0 ] && skip "root makes files in any folder"
mkdir sub
printf "previous report\n" >sub/report.txt
chmod 555 sub
