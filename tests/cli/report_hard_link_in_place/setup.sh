# Replacing report.txt would part it from other.txt.
printf "previous report\n" >other.txt
ln other.txt report.txt
