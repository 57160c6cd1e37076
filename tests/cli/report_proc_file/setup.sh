# A file of /proc: root may open it for writing, but no file can be made
# beside it, and writes to it fail. The reason given is the write's (or,
# for other users, the open's), not one that a temporary name gave.
[ "$windows" -eq 1 ] && skip "Windows has no /proc"
[ -r /proc/version ] || skip "no /proc here"
