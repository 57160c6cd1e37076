#!/usr/bin/env bash
# Runs the built natjoin on one case folder and checks what it did.
#
#   run_case.sh NATJOIN CASE_DIR [EMULATOR...]
#
# A case folder holds some of:
#   job.txt     the job file, copied into a fresh working folder
#   args        natjoin's arguments, one line (default: job.txt report.txt);
#               an empty file means no arguments
#   setup.sh    sourced in the working folder before the run; `skip REASON`
#               skips the case (a case that cannot hold on the system
#               natjoin is built for); it may set the array `args`
#               (for names with spaces) and `report`, the file that is
#               compared with the expected report (default report.txt)
#   report.txt  the report natjoin must write, byte for byte (a setup.sh that
#               builds a large job writes the expected report to
#               .expected_report in the working folder instead)
#   status      the exit status expected (default 0)
#   stderr      what standard error must hold exactly (default: nothing)
#   stderr_pattern  or an extended regular expression that standard error,
#               one line, must match whole (for figures that vary by machine)
#   unchanged   files that must be byte-identical after the run, one a line
#               (job.txt must always equal the case's job.txt)
#   absent      files that must not exist after the run, one a line
#   check.sh    sourced in the working folder after the run, for what the
#               files above cannot say; it calls `fail MESSAGE` for a fault
# Whatever the case, no temporary file of the report's may be left anywhere
# in the working folder.
# Standard input is /dev/null and standard output a file, so the pause at the
# end never waits, and the run is given ten seconds (100 seconds under a
# wrapper): a hang fails the case.
# NATJOIN_WRAPPER, if set, is a command put before natjoin, e.g.
# "valgrind -q --error-exitcode=99".
#
# EMULATOR is the command that runs a natjoin built for another system (Wine
# for natjoin.exe). A Windows build writes text with CRLF line ends, so for
# natjoin.exe the expected report and standard error are compared with each
# LF written as CRLF; setup.sh sees windows=1 then.
set -u

natjoin=$1
case_dir=$(cd "$2" && pwd)
shift 2
emulator=("$@")
windows=0
case $natjoin in *.exe) windows=1 ;; esac
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

skip() {
  echo "skipped: $*"
  exit 77
}
# Text as a Windows program writes it: every LF as CRLF.
crlf() { LC_ALL=C sed 's/$/\r/' "$1"; }

[ -f "$case_dir/job.txt" ] && cp "$case_dir/job.txt" "$work/job.txt"
cd "$work" || exit 1
args=(job.txt report.txt)
if [ -f "$case_dir/args" ]; then
  read -r -a args <"$case_dir/args" || true
fi
report=report.txt
if [ -f "$case_dir/setup.sh" ]; then
  # shellcheck source=/dev/null
  . "$case_dir/setup.sh"
fi

watched=()
if [ -f "$case_dir/unchanged" ]; then
  while IFS= read -r name; do [ -n "$name" ] && watched+=("$name"); done <"$case_dir/unchanged"
fi
mkdir "$work/.before"
for name in "${watched[@]}"; do
  cp -p "$name" "$work/.before/$(echo "$name" | tr / _)" || fail "cannot keep a copy of $name"
done

read -r -a wrapper <<<"${NATJOIN_WRAPPER:-}"
limit=10
[ "${#wrapper[@]}" -gt 0 ] && limit=100
timeout "$limit" "${wrapper[@]}" "${emulator[@]}" "$natjoin" "${args[@]}" \
  </dev/null >"$work/.stdout" 2>"$work/.stderr"
status=$?

[ "$status" -eq 124 ] && fail "natjoin did not finish within $limit seconds"
want_status=0
[ -f "$case_dir/status" ] && want_status=$(cat "$case_dir/status")
[ "$status" -eq "$want_status" ] || fail "exit status $status, expected $want_status"

if [ -f "$case_dir/stderr" ]; then
  expected_stderr=$case_dir/stderr
  [ "$windows" -eq 1 ] && { crlf "$expected_stderr" >.expected_stderr; expected_stderr=.expected_stderr; }
  cmp -s "$work/.stderr" "$expected_stderr" || fail "standard error differs: $(cat "$work/.stderr")"
elif [ -f "$case_dir/stderr_pattern" ]; then
  line=$(cat "$work/.stderr")
  if [ "$windows" -eq 1 ]; then
    [[ $line == *$'\r' ]] || fail "standard error does not end with CRLF"
    line=${line%$'\r'}
  fi
  [ "$(wc -l <"$work/.stderr")" -eq 1 ] && grep -qxE -f "$case_dir/stderr_pattern" <<<"$line" ||
    fail "standard error does not match the pattern: $(cat "$work/.stderr")"
elif [ -s "$work/.stderr" ]; then
  fail "unexpected standard error: $(cat "$work/.stderr")"
fi
[ -s "$work/.stdout" ] && fail "unexpected standard output: $(head -c 200 "$work/.stdout")"

expected_report=
[ -f .expected_report ] && expected_report=.expected_report
[ -f "$case_dir/report.txt" ] && expected_report=$case_dir/report.txt
if [ -n "$expected_report" ] && [ "$windows" -eq 1 ]; then
  crlf "$expected_report" >.expected_report_crlf
  expected_report=.expected_report_crlf
fi
if [ -n "$expected_report" ] && ! cmp -s "$report" "$expected_report"; then
  fail "the report differs from the expected one"
  diff <(od -c "$expected_report") <(od -c "$report" 2>&1) | head -20
fi
# The job file is never written, whatever the case.
if [ -f "$case_dir/job.txt" ]; then
  if [ -r job.txt ]; then
    cmp -s job.txt "$case_dir/job.txt" || fail "job.txt was changed"
  else
    [ "$(stat -c %s job.txt)" = "$(stat -c %s "$case_dir/job.txt")" ] || fail "job.txt was changed"
  fi
fi
for name in "${watched[@]}"; do
  cmp -s "$name" "$work/.before/$(echo "$name" | tr / _)" || fail "$name was changed"
done
if [ -f "$case_dir/absent" ]; then
  while IFS= read -r name; do
    [ -n "$name" ] && [ -e "$name" ] && fail "$name was created"
  done <"$case_dir/absent"
fi
strays=$(find . \( -name '.*.natjoin-??????' -o -name '.*.??????' \) ! -path './.before/*' -printf '%P ')
[ -n "$strays" ] && fail "temporary files left behind: $strays"
if [ -f "$case_dir/check.sh" ]; then
  # shellcheck source=/dev/null
  . "$case_dir/check.sh"
fi

[ "$failures" -eq 0 ] || exit 1
