# A report with a POSIX ACL keeps it: the user it names keeps its rights,
# and the group does not get the ACL's mask.
[ "$windows" -eq 1 ] && skip "Windows keeps the access control list with ReplaceFileW"
command -v setfacl >/dev/null && command -v getfacl >/dev/null || skip "setfacl and getfacl are not installed (package acl)"
printf "previous report\n" >report.txt
chmod 640 report.txt
setfacl -m u:nobody:rw- report.txt 2>/dev/null || skip "this file system takes no ACL"
getfacl -cp report.txt >.acl_before
