#!/usr/bin/env bash
# Runs the built natjoin-explain on one case folder and checks what it said.
#
#   run_case.sh NATJOIN_EXPLAIN NATJOIN CASE_DIR [EMULATOR...]
#
# A case folder holds some of:
#   job.txt   the job file, copied into a fresh working folder
#   args      the arguments, one line (default: job.txt); an empty file
#             means no arguments
#   stdout    what standard output must hold exactly (default: nothing)
#   stderr    what standard error must hold exactly (default: nothing)
#   status    the exit status expected (default 0)
# natjoin-explain never writes a file: the working folder must hold the
# same files, unchanged, after the run. natjoin runs the same job too, in a
# folder of its own: where natjoin-explain exits 2, natjoin must exit 2 with
# the same message (but for the program's name); where it exits 0, natjoin
# must complete the job, and the final table of its report must have the
# rows that natjoin-explain's "final table:" line gives. The run is given ten seconds (a
# minute under NATJOIN_WRAPPER, e.g. "valgrind -q --error-exitcode=99").
#
# EMULATOR runs a natjoin-explain built for another system (Wine for
# natjoin-explain.exe), whose text output has CRLF line ends: the expected
# texts are compared with each LF written as CRLF then.
set -u

explain=$1
natjoin=$2
case_dir=$(cd "$3" && pwd)
shift 3
emulator=("$@")
windows=0
case $explain in *.exe) windows=1 ;; esac
work=$(mktemp -d)
# What the run prints is kept apart, so that the working folder stays as it was.
out=$(mktemp -d)
trap 'rm -rf "$work" "$out"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
crlf() { LC_ALL=C sed 's/$/\r/' "$1"; }

[ -f "$case_dir/job.txt" ] && cp "$case_dir/job.txt" "$work/job.txt"
cd "$work" || exit 1
args=(job.txt)
if [ -f "$case_dir/args" ]; then
  read -r -a args <"$case_dir/args" || true
fi
before=$(ls -lA --time-style=full-iso .; sha256sum ./* 2>/dev/null)

read -r -a wrapper <<<"${NATJOIN_WRAPPER:-}"
limit=10
[ "${#wrapper[@]}" -gt 0 ] && limit=60
timeout "$limit" "${wrapper[@]}" "${emulator[@]}" "$explain" "${args[@]}" \
  </dev/null >"$out/stdout" 2>"$out/stderr"
status=$?

[ "$status" -eq 124 ] && fail "natjoin-explain did not finish within $limit seconds"
want_status=0
[ -f "$case_dir/status" ] && want_status=$(cat "$case_dir/status")
[ "$status" -eq "$want_status" ] || fail "exit status $status, expected $want_status"

for stream in stdout stderr; do
  expected=/dev/null
  [ -f "$case_dir/$stream" ] && expected=$case_dir/$stream
  if [ "$windows" -eq 1 ]; then
    crlf "$expected" >"$out/expected_$stream"
    expected=$out/expected_$stream
  fi
  if ! cmp -s "$out/$stream" "$expected"; then
    fail "standard ${stream#std} differs from the expected one:"
    diff "$expected" "$out/$stream" | head -40
  fi
done

# The same job through natjoin, with a report in a folder of its own.
if [ "$status" -eq 0 ] || [ "$status" -eq 2 ]; then
  mkdir "$out/natjoin"
  [ -f "$case_dir/job.txt" ] && cp "$case_dir/job.txt" "$out/natjoin/job.txt"
  (cd "$out/natjoin" && timeout "$limit" "${emulator[@]}" "$natjoin" "${args[@]}" report.txt \
    </dev/null >/dev/null 2>"$out/natjoin_stderr")
  natjoin_status=$?
  [ "$natjoin_status" -eq "$status" ] || fail "natjoin exits $natjoin_status on this job"
  if [ "$status" -eq 2 ]; then
    # natjoin's message ends by saying what became of the report, which
    # natjoin-explain does not write.
    sed 's/^natjoin: /natjoin-explain: /; s/ (report\.txt is [a-z]*)\(\r\{0,1\}\)$/\1/' \
      "$out/natjoin_stderr" >"$out/natjoin_message"
    cmp -s "$out/natjoin_message" "$out/stderr" ||
      fail "natjoin's message differs: $(cat "$out/natjoin_stderr")"
  elif [ -f "$out/natjoin/report.txt" ]; then
    # Rows of the report's last block: its lines but the title and the
    # closing empty line.
    report_rows=$(tr -d '\r' <"$out/natjoin/report.txt" | awk '
      /^$/ { if (lines > 0) last = lines - 1; lines = 0; next }
      { lines++ }
      END { print last }')
    explained_rows=$(tr -d '\r' <"$out/stdout" | sed -n 's/^final table: .*, \([0-9]*\) rows\{0,1\}\( (.*)\)\{0,1\}$/\1/p')
    [ -n "$explained_rows" ] && [ "$report_rows" = "$explained_rows" ] ||
      fail "natjoin's final table has $report_rows rows, the explanation says '$explained_rows'"
  fi
fi

after=$(ls -lA --time-style=full-iso .; sha256sum ./* 2>/dev/null)
[ "$before" = "$after" ] || fail "the working folder changed: $(diff <(echo "$before") <(echo "$after"))"

[ "$failures" -eq 0 ] || exit 1
