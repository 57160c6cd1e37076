cmp -s other.txt report.txt || fail "other.txt differs from report.txt"
