mkdir -p sub
ln -s ../job.txt sub/report.txt
