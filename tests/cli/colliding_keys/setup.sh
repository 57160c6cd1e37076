# Two tables of 80,000 rows whose 16-byte keys all share one value of a
# fixed, unkeyed hash (bench/gen_job.py, scenario collide). A join that
# trusted such a hash would take minutes; the run is given ten seconds.
command -v python3 >/dev/null || exit 77
python3 "$case_dir/../../../bench/gen_job.py" collide 80000 generated --report
mv generated/job.txt job.txt
mv generated/report.txt .expected_report
