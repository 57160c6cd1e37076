// Joins the tables of a benchmark job with DuckDB, as a peer of natjoin:
//
//     node bench/duckdb_join.js THREADS OUT TABLE...
//
// Each TABLE is read from TABLE.csv in the working folder (a header line,
// then the rows); their natural join is written to OUT as CSV without a
// header. Needs the @duckdb/node-api package, which bench/run.py
// --install-duckdb puts into build/duckdb.
"use strict";

async function main() {
  const [threads, out, ...tables] = process.argv.slice(2);
  const { DuckDBInstance } = require("@duckdb/node-api");
  const instance = await DuckDBInstance.create(":memory:", { threads: String(threads) });
  const connection = await instance.connect();
  const quoted = (text) => "'" + text.replace(/'/g, "''") + "'";
  // Every column as text, as natjoin compares them.
  const from = tables
    .map((t) => `read_csv(${quoted(t + ".csv")}, header = true, all_varchar = true, quote = '') AS ${t}`)
    .join(" NATURAL JOIN ");
  await connection.run(`COPY (SELECT * FROM ${from}) TO ${quoted(out)} (HEADER false)`);
}

main().catch((error) => {
  console.error(`duckdb_join.js: ${error.message}`);
  process.exit(1);
});
