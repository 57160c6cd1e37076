[ "$(stat -c %a report.txt)" = 604 ] || fail "report.txt has mode $(stat -c %a report.txt)"
