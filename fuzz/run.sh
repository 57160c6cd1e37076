#!/usr/bin/env bash
# Builds the libFuzzer target and fuzzes for a given number of seconds.
#
#   fuzz/run.sh SECONDS [WORKERS] [more libFuzzer flags]
#
# Starts from fuzz/corpus; what the fuzzer finds goes to build/fuzz/corpus, so
# the repository's corpus stays small. A crash stops the run with a non-zero
# status, and the crashing input is printed so that the log keeps it; copy it
# into fuzz/corpus/ as a regression fixture.
#
# Memory out of proportion to an input counts as a crash: the target keeps
# each input's report within about 16 MiB (see job_fuzz.cpp), so a process
# over 256 MiB, or one allocation over 64 MiB, is a fault. The address
# sanitizer's quarantine of freed memory is kept at 32 MiB, and the memory
# it frees goes back to the system every 100 ms, so that neither fills that
# room by itself: a process that has run the whole corpus (4,000 inputs)
# holds about 190 MiB without the second, 155 MiB with it, and a worker
# that crossed 256 MiB between two inputs once stopped as out of memory
# with no input to show for it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [WORKERS] [libFuzzer flags]}
workers=${2:-1}
shift $(($# < 2 ? $# : 2))

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=build/fuzz/corpus
artifacts=build/fuzz/artifacts
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS="quarantine_size_mb=32:allocator_release_to_os_interval_ms=100${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# An input that takes ten seconds is a fault too. With workers, libFuzzer
# would by default note a timeout or a process out of memory and go on, so
# they are asked to stop the run as a crash does.
limits=(-rss_limit_mb=256 -malloc_limit_mb=64 -timeout=10)

status=0
if [ "$workers" -gt 1 ]; then
  build/fuzz/fuzz/job_fuzz -fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 \
    -max_total_time="$seconds" -dict=fuzz/job.dict -max_len=4096 "${limits[@]}" \
    -artifact_prefix="$artifacts/" "$@" "$work" fuzz/corpus || status=$?
else
  build/fuzz/fuzz/job_fuzz -max_total_time="$seconds" -dict=fuzz/job.dict \
    -max_len=4096 "${limits[@]}" -artifact_prefix="$artifacts/" "$@" \
    "$work" fuzz/corpus || status=$?
fi
if [ "$status" -ne 0 ]; then
  for input in "$artifacts"/*; do
    [ -f "$input" ] || continue
    echo "crashing input $input:"
    od -A d -c "$input" | head -n 40
  done
fi
exit "$status"
