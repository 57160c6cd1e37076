# Two tables sharing 100,000 attributes, listed in different orders, each
# name twice (as int and as char(8)) (bench/gen_job.py, scenario wide). A
# search for common attributes that compared every pair would take half a
# minute; the run is given ten seconds.
command -v python3 >/dev/null || exit 77
python3 "$case_dir/../../../bench/gen_job.py" wide 100000 generated --report
mv generated/job.txt job.txt
mv generated/report.txt .expected_report
