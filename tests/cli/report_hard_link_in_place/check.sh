[ "$(stat -c %h report.txt)" = 2 ] || fail "report.txt has $(stat -c %h report.txt) links"
cmp -s other.txt report.txt || fail "other.txt differs from report.txt"
