# A new report gets what a new file gets under this umask: 0640.
[ "$windows" -eq 1 ] && skip "Windows has no umask: a new file takes its folder's access control list"
umask 027
