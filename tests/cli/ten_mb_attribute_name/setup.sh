# A header whose one attribute has a name of ten million bytes.
name=$(head -c 10000000 /dev/zero | tr '\0' 'n')
printf 'R, S\nR(%s char(3))\nabc\n\nS(%s char(3), B int)\nabc,1\n' "$name" "$name" >job.txt
printf 'R, S\n\nR(%s char(3))\nabc \n\nS(%s char(3), B int)\nabc 1 \n\nresult(%s char(3), B int)\nabc 1 \n\n' \
  "$name" "$name" "$name" >.expected_report
