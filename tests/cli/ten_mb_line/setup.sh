# One data line of ten million bytes.
value=$(head -c 10000000 /dev/zero | tr '\0' 'x')
printf 'R\nR(A int, B int)\n%s,1\n' "$value" >job.txt
printf 'R\n\nR(A int, B int)\n%s 1 \n\nR(A int, B int)\n%s 1 \n\n' "$value" "$value" >.expected_report
