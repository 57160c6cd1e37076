[ -L report.txt ] || fail "report.txt is no longer a symbolic link"
[ "$(readlink report.txt)" = out/real.txt ] || fail "report.txt links to $(readlink report.txt)"
[ "$(ls -A out)" = real.txt ] || fail "out holds $(ls -A out)"
