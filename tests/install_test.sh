#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs the installed natjoin on
# an installed example.
#
#   install_test.sh BUILD_DIR CMAKE
set -euo pipefail
build=$1
cmake=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for file in bin/natjoin share/man/man1/natjoin.1.gz \
            share/doc/natjoin/examples/worked/job.txt \
            share/doc/natjoin/examples/worked/report.txt; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
cd "$prefix"
for example in share/doc/natjoin/examples/*/; do
  bin/natjoin "$example/job.txt" report.txt </dev/null
  cmp report.txt "$example/report.txt" || { echo "installed natjoin: $example differs"; exit 1; }
done
echo "installed and ran $(ls -d share/doc/natjoin/examples/*/ | wc -l) examples"
