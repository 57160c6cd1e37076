#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs the installed natjoin and
# natjoin-explain on every installed example.
#
#   install_test.sh BUILD_DIR CMAKE [EMULATOR...]
#
# A Windows build (EMULATOR runs it) installs a folder to unpack anywhere:
# natjoin.exe, natjoin-explain.exe, README.txt and examples/, whose files
# have CRLF line ends as natjoin.exe writes its reports. Elsewhere:
# bin/natjoin, bin/natjoin-explain, the manual pages and
# share/doc/natjoin/examples/.
set -euo pipefail
build=$1
cmake=$2
shift 2
emulator=("$@")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
if [ -f "$prefix/natjoin.exe" ]; then
  natjoin=(natjoin.exe)
  explain=(natjoin-explain.exe)
  files=(natjoin.exe natjoin-explain.exe README.txt examples/worked/job.txt
    examples/worked/report.txt)
  examples=examples
else
  natjoin=(bin/natjoin)
  explain=(bin/natjoin-explain)
  files=(bin/natjoin bin/natjoin-explain share/man/man1/natjoin.1.gz
    share/man/man1/natjoin-explain.1.gz share/doc/natjoin/examples/worked/job.txt
    share/doc/natjoin/examples/worked/report.txt)
  examples=share/doc/natjoin/examples
fi
for file in "${files[@]}"; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
if [ -f "$prefix/natjoin.exe" ]; then
  [ ! -e "$prefix/README.md" ] || { echo "the developers' README.md is installed"; exit 1; }
  ! grep -qv $'\r$' "$prefix/README.txt" || { echo "README.txt has a line without CR LF"; exit 1; }
fi
cd "$prefix"
for example in "$examples"/*/; do
  "${emulator[@]}" "${natjoin[@]}" "$example/job.txt" report.txt </dev/null
  cmp report.txt "$example/report.txt" || { echo "installed natjoin: $example differs"; exit 1; }
  "${emulator[@]}" "${explain[@]}" "$example/job.txt" >explained.txt </dev/null ||
    { echo "installed natjoin-explain fails on $example"; exit 1; }
  grep -q '^final table: ' explained.txt ||
    { echo "installed natjoin-explain: no final table for $example"; exit 1; }
done
echo "installed and ran $(ls -d "$examples"/*/ | wc -l) examples"
