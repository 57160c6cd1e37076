[ "$(stat -c %a report.txt)" = 640 ] || fail "report.txt has mode $(stat -c %a report.txt)"
