printf "previous report\n" > report.txt
mkdir jobs
