[ "$windows" -eq 1 ] && skip "Windows has no device like /dev/full that is always full"
