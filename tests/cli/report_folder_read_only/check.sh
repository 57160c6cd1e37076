cmp -s sub/report.txt "$case_dir/sub_report.txt" || fail "sub/report.txt is not the expected report"
