#!/usr/bin/env bash
# The report is replaced whole or not at all: a run killed halfway leaves
# the old report (or none) and no other file; two runs writing one report
# at once leave one whole report of one of them; a report through
# /dev/stdout lands in the very file that standard output has open.
#
#   report_replace_test.sh NATJOIN [EMULATOR...]
#
# EMULATOR runs a natjoin built for another system: Wine for natjoin.exe,
# which is then stopped only by Ctrl-C (see below), and whose runs need
# none of the POSIX cases at the end.
set -u
natjoin=$1
shift
emulator=("$@")
windows=0
case $natjoin in *.exe) windows=1 ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# After a stopped run ($what), in its folder: the earlier report ($earlier,
# or none) as it was, and no file but those there before ($before).
check_left_as_it_was() {
  if [ -n "$earlier" ]; then
    [ "$(cat report.txt)" = "$earlier" ] || fail "$what: the report was changed"
  else
    [ -e report.txt ] && fail "$what: a report was made"
  fi
  [ "$(ls -A)" = "$before" ] || fail "$what: the folder holds $(ls -A | tr '\n' ' ')"
}

# Killed while it waits for the rest of its job. The job file is a FIFO that
# this script holds open; what it writes there is more than a pipe holds, so
# the write is over only once natjoin has read most of it, and natjoin has
# set up its report before it reads the job. It then waits for the second
# table, which never comes.
[ "$windows" -eq 1 ] && signals=() || signals=(TERM KILL HUP)
for signal in "${signals[@]}"; do
  for earlier in "previous report" ""; do
    folder=$work/killed_${signal}_${earlier:+with_report}
    mkdir "$folder"
    cd "$folder" || exit 1
    mkfifo job.fifo
    [ -n "$earlier" ] && printf '%s\n' "$earlier" >report.txt
    before=$(ls -A)
    exec 3<>job.fifo
    "$natjoin" job.fifo report.txt </dev/null >/dev/null 2>"$work/stderr" &
    pid=$!
    { printf 'R, S\nR(A int)\n'; seq 1 200000; } | timeout 20 cat >&3 ||
      fail "SIG$signal: natjoin did not read its job"
    kill -s "$signal" "$pid"
    wait "$pid" 2>/dev/null
    status=$?
    exec 3>&-
    what="SIG$signal${earlier:+, with a previous report}"
    [ "$status" -eq $((128 + $(kill -l "$signal"))) ] || fail "$what: exit status $status"
    check_left_as_it_was
  done
done

# Windows: stopped by Ctrl-C, which Wine makes of SIGINT (SIGTERM, SIGHUP
# and SIGKILL end a Wine process as TerminateProcess does, giving it no
# chance to remove its temporary file). natjoin.exe reads no FIFO under
# Wine, so it is stopped once its temporary file shows, while it writes a
# product of nine million rows. A command run in the background ignores
# SIGINT unless it is told otherwise. Wine ends the process with status 0,
# so only the files tell.
if [ "$windows" -eq 1 ]; then
  for earlier in "previous report" ""; do
    folder=$work/ctrl_c_${earlier:+with_report}
    mkdir "$folder"
    cd "$folder" || exit 1
    { printf 'R, S\nR(A int)\n'; seq 1 3000; printf '\nS(B int)\n'; seq 1 3000; } >job.txt
    [ -n "$earlier" ] && printf '%s\n' "$earlier" >report.txt
    before=$(ls -A)
    env --default-signal=INT "${emulator[@]}" "$natjoin" job.txt report.txt \
      </dev/null >/dev/null 2>"$work/stderr" &
    pid=$!
    made=0
    for _ in $(seq 1 2000); do
      compgen -G '.report.txt.natjoin-??????' >/dev/null && { made=1; break; }
      sleep 0.01
    done
    what="Ctrl-C${earlier:+, with a previous report}"
    [ "$made" -eq 1 ] || fail "$what: no temporary file was made"
    kill -s INT "$pid"
    wait "$pid"
    check_left_as_it_was
  done
fi

# Two runs at once, many times, into one report. Each report is large
# enough to take many writes.
cd "$work" || exit 1
seq 0 39999 | sed 's/.*/&,a&/' | { printf 'R, S\nR(K int, A char(8))\n'; cat; } >a.txt
printf '\nS(K int)\n1\n3\n' >>a.txt
seq 0 29999 | sed 's/.*/&,b&,&/' | { printf 'T\nT(K int, B char(8), C int)\n'; cat; } >b.txt
"${emulator[@]}" "$natjoin" a.txt expected_a.txt </dev/null &&
  "${emulator[@]}" "$natjoin" b.txt expected_b.txt </dev/null ||
  fail "the jobs of the concurrent runs fail"
mkdir together
wins_a=0
wins_b=0
for _ in $(seq 1 20); do
  "${emulator[@]}" "$natjoin" a.txt together/report.txt </dev/null &
  first=$!
  "${emulator[@]}" "$natjoin" b.txt together/report.txt </dev/null &
  second=$!
  wait "$first" || fail "concurrent runs: the first failed"
  wait "$second" || fail "concurrent runs: the second failed"
  if cmp -s together/report.txt expected_a.txt; then
    wins_a=$((wins_a + 1))
  elif cmp -s together/report.txt expected_b.txt; then
    wins_b=$((wins_b + 1))
  else
    fail "concurrent runs: the report is neither run's"
  fi
  # Wine's ReplaceFileW moves the old file aside under a name of its own,
  # rfXXXX.tmp, made before it looks whether the file is still there: when
  # the other run has just taken it, that name stays. Windows' makes none.
  [ "$windows" -eq 1 ] && rm -f together/rf*.tmp
  [ "$(ls -A together)" = report.txt ] || fail "concurrent runs: together holds $(ls -A together)"
done
echo "concurrent runs: the first's report won $wins_a times, the second's $wins_b times"

# The rest is about POSIX systems.
if [ "$windows" -eq 1 ]; then
  [ "$failures" -eq 0 ] || exit 1
  exit 0
fi

# Files that may be written but not renamed over are written in place:
# another user's report in a folder with the sticky bit, and a report
# mounted over another file. Making either takes root.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  chmod 755 "$work"
  mkdir -m 1777 sticky
  printf 'previous report\n' >sticky/shared.txt
  chmod 666 sticky/shared.txt
  inode=$(stat -c %i sticky/shared.txt)
  setpriv --reuid=65534 --regid=65534 --clear-groups -- "$natjoin" b.txt sticky/shared.txt </dev/null ||
    fail "sticky folder: natjoin failed"
  [ "$(stat -c %i sticky/shared.txt)" = "$inode" ] || fail "sticky folder: the report was replaced"
  cmp -s sticky/shared.txt expected_b.txt || fail "sticky folder: the report is not the job's"
fi
if unshare -m true 2>/dev/null; then
  printf 'previous report\n' >mounted.txt
  printf 'another file\n' >mount_point.txt
  unshare -m sh -c 'mount --bind mounted.txt mount_point.txt && exec "$1" b.txt mount_point.txt' _ \
    "$natjoin" </dev/null || fail "mounted report: natjoin failed"
  cmp -s mounted.txt expected_b.txt || fail "mounted report: the report is not the job's"
fi

# Standard output's file keeps its inode: whoever opened it reads the report
# there.
printf 'previous report\n' >out.txt
inode=$(stat -c %i out.txt)
"$natjoin" b.txt /dev/stdout </dev/null >out.txt || fail "/dev/stdout: natjoin failed"
[ "$(stat -c %i out.txt)" = "$inode" ] || fail "/dev/stdout: out.txt was replaced"
cmp -s out.txt expected_b.txt || fail "/dev/stdout: out.txt is not the report"

# A reader that leaves early: the report is incomplete, and natjoin says so
# (SIGPIPE is ignored, so the write fails with EPIPE) instead of dying
# without a word.
"$natjoin" b.txt /dev/stdout </dev/null 2>stderr.txt | head -c 100 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" -eq 2 ] || fail "a pipe closed early: exit status $status"
[ "$(cat stderr.txt)" = "natjoin: cannot write report '/dev/stdout': Broken pipe" ] ||
  fail "a pipe closed early: $(cat stderr.txt)"

# Standard output closed: /dev/stdout leads nowhere. The job must not take
# descriptor 1 and be taken for the report.
cp b.txt job_copy.txt
"$natjoin" job_copy.txt /dev/stdout </dev/null >&- 2>stderr.txt
status=$?
[ "$status" -eq 2 ] || fail "standard output closed: exit status $status"
[ "$(cat stderr.txt)" = \
  "natjoin: cannot open report '/dev/stdout': it leads to standard output, which is closed" ] ||
  fail "standard output closed: $(cat stderr.txt)"
cmp -s job_copy.txt b.txt || fail "standard output closed: the job was changed"

[ "$failures" -eq 0 ] || exit 1
