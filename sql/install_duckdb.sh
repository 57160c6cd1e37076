#!/usr/bin/env bash
# Installs DuckDB for node (the engine natjoin-duckdb runs) into
# build/duckdb/node_modules, unless the pinned version is there already.
#
#   bash sql/install_duckdb.sh
#
# Needs node and npm. The package brings DuckDB itself as a prebuilt
# library (@duckdb/node-bindings-linux-x64 on Linux on x86-64).
set -euo pipefail
cd "$(dirname "$0")/.."
version=1.5.6-r.1
folder=build/duckdb
installed=$folder/node_modules/@duckdb/node-api/package.json
if [ -f "$installed" ] && grep -q "\"version\": \"$version\"" "$installed"; then
  exit 0
fi
mkdir -p "$folder"
npm install --prefix "$folder" --no-save --no-audit --no-fund --loglevel=error \
  "@duckdb/node-api@$version"
