ln job.txt report.txt
