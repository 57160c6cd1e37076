# report.txt links to a report in another folder.
mkdir out
printf "previous report\n" >out/real.txt
ln -s out/real.txt report.txt
