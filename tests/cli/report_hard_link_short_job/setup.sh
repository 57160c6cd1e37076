# A report written in place keeps what the failed run wrote, as both names
# show.
printf "previous report\n" >other.txt
ln other.txt report.txt
