printf "previous report\n" > report.txt
