getfacl -cp report.txt >.acl_after
cmp -s .acl_before .acl_after || fail "the ACL changed: $(tr '\n' ' ' <.acl_before) -> $(tr '\n' ' ' <.acl_after)"
grep -q '^user:nobody:rw-$' .acl_after || fail "nobody lost its rights"
grep -q '^group::r--$' .acl_after || fail "the group's rights changed"
