// Runs folders written by natjoin-sql on DuckDB and writes their reports.
//
//   node run_duckdb.cjs [--memory-limit SIZE] [--temp-directory DIR] [--threads N]
//                       FOLDER REPORT [FOLDER REPORT ...]
//   node run_duckdb.cjs [--job JOB] [OPTIONS] FOLDER REPORT
//   node run_duckdb.cjs --assemble FOLDER REPORT
//
// Each folder's join.duckdb.sql runs with the folder as the working folder,
// in one DuckDB database for all of them, and its report is put together
// from head.txt, the result's lines decoded (each "%XX" as its byte) and an
// empty line. With --assemble nothing runs: the lines are those that Spark
// wrote into FOLDER/result (its part files in name order). A failure of the
// engine is told under the folder's name, or under JOB, the job the one
// folder was made of, where --job gives it.
//
// A report is replaced whole or not at all: it is written to a temporary
// file beside it, which is renamed over it once complete. A report that is
// a symbolic link stays one (the file it leads to is replaced), and a new
// report keeps the old one's permission bits. A report that is no regular
// file (a device, a pipe) is written to directly.
//
// Exit status 0 when every report is written, 1 for wrong arguments, 2
// otherwise, with one line on standard error for each failure, as natjoin
// gives it: "natjoin-duckdb: JOB: what failed (REPORT is unchanged)",
// "natjoin-duckdb: cannot write report 'REPORT': cause (REPORT is
// unchanged)".
'use strict';

const fs = require('fs');
const path = require('path');
const util = require('util');

const kChunk = 4 << 20;

class Failure extends Error {}

function usage() {
  process.stderr.write(
      'usage: run_duckdb.cjs [--memory-limit SIZE] [--temp-directory DIR] [--threads N] ' +
      'FOLDER REPORT [FOLDER REPORT ...]\n' +
      '       run_duckdb.cjs [--job JOB] [OPTIONS] FOLDER REPORT\n' +
      '       run_duckdb.cjs --assemble FOLDER REPORT\n');
  process.exit(1);
}

function parse(argv) {
  const options = {settings: {}, pairs: [], assemble: false, job: null};
  const names = {
    '--memory-limit': 'memory_limit',
    '--temp-directory': 'temp_directory',
    '--threads': 'threads',
  };
  const rest = [];
  for (let k = 0; k < argv.length; ++k) {
    const argument = argv[k];
    const equals = argument.indexOf('=');
    const name = argument.startsWith('--') && equals > 0 ? argument.slice(0, equals) : argument;
    if (name === '--assemble') {
      options.assemble = true;
    } else if (name in names || name === '--job') {
      let value;
      if (equals > 0 && name !== argument) {
        value = argument.slice(equals + 1);
      } else {
        if (k + 1 >= argv.length) usage();
        value = argv[++k];
      }
      if (name === '--job') options.job = value;
      else if (value !== '') options.settings[names[name]] = value;
    } else if (argument.startsWith('--')) {
      usage();
    } else {
      rest.push(argument);
    }
  }
  if (rest.length === 0 || rest.length % 2 !== 0) usage();
  if (options.job !== null && rest.length !== 2) usage();
  for (let k = 0; k < rest.length; k += 2) {
    options.pairs.push({
      folder: path.resolve(rest[k]),
      report: path.resolve(rest[k + 1]),
      // The names that messages give, as the command line gave them.
      job: options.job !== null ? options.job : rest[k],
      reportName: rest[k + 1],
    });
  }
  return options;
}

function hex(byte) {
  if (byte >= 0x30 && byte <= 0x39) return byte - 0x30;
  if (byte >= 0x41 && byte <= 0x46) return byte - 0x41 + 10;
  throw new Failure('a result line holds a broken code');
}

// Decodes the lines of a file in chunks; a code cut by a chunk's end waits
// for the next.
function copyDecoded(source, output) {
  const input = fs.openSync(source, 'r');
  try {
    const buffer = Buffer.allocUnsafe(kChunk + 2);
    let carried = 0;
    for (;;) {
      const read = fs.readSync(input, buffer, carried, kChunk, null);
      const size = carried + read;
      if (size === 0) break;
      let end = size;
      if (read !== 0) {
        // Hold back a '%' in the last two bytes, with what follows it.
        if (buffer[size - 1] === 0x25) end = size - 1;
        else if (size >= 2 && buffer[size - 2] === 0x25) end = size - 2;
      }
      let first = buffer.indexOf(0x25, 0);
      if (first < 0 || first >= end) {
        writeAll(output, buffer, 0, end);
      } else {
        const decoded = Buffer.allocUnsafe(end);
        let to = buffer.copy(decoded, 0, 0, first);
        for (let at = first; at < end;) {
          if (buffer[at] === 0x25) {
            if (at + 2 >= size) throw new Failure('a result line holds a broken code');
            decoded[to++] = hex(buffer[at + 1]) * 16 + hex(buffer[at + 2]);
            at += 3;
          } else {
            const next = buffer.indexOf(0x25, at);
            const stop = next < 0 || next >= end ? end : next;
            to += buffer.copy(decoded, to, at, stop);
            at = stop;
          }
        }
        writeAll(output, decoded, 0, to);
      }
      carried = size - end;
      buffer.copy(buffer, 0, end, size);
      if (read === 0) {
        if (carried !== 0) throw new Failure('a result line holds a broken code');
        break;
      }
    }
  } finally {
    fs.closeSync(input);
  }
}

function writeAll(output, buffer, start, end) {
  while (start < end) start += fs.writeSync(output, buffer, start, end - start);
}

function copyWhole(source, output) {
  const input = fs.openSync(source, 'r');
  try {
    const buffer = Buffer.allocUnsafe(kChunk);
    for (;;) {
      const read = fs.readSync(input, buffer, 0, kChunk, null);
      if (read === 0) break;
      writeAll(output, buffer, 0, read);
    }
  } finally {
    fs.closeSync(input);
  }
}

// The files of the result's lines, in order.
function resultFiles(folder, assemble) {
  if (!assemble) return [path.join(folder, 'result.txt')];
  const parts = path.join(folder, 'result');
  return fs.readdirSync(parts)
      .filter((name) => name.startsWith('part-'))
      .sort()
      .map((name) => path.join(parts, name));
}

// The file that replacing `report` writes: the target of a symbolic link.
function reportTarget(report) {
  try {
    if (fs.lstatSync(report).isSymbolicLink()) return fs.realpathSync(report);
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  return report;
}

// What a system call's failure says, as the C library says it ("No such
// file or directory"); any other error's own message.
function cause(error) {
  const known = typeof error.errno === 'number' ? util.getSystemErrorMap().get(error.errno) : null;
  if (!known) return error.message;
  return known[1].charAt(0).toUpperCase() + known[1].slice(1);
}

// Writes the report of `job`: job.folder's head and result lines into a
// new file beside job.report, renamed over it once complete; or, where the
// report is not a regular file (a device such as /dev/null, a pipe,
// /dev/stdout), into it directly, as natjoin writes such a report.
function writeReport(job, assemble) {
  const {folder, report, reportName} = job;
  let target = report;
  let mode = null;
  let temporary = null;
  let output;
  try {
    let existing = null;
    try {
      existing = fs.statSync(report);
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
    if (existing !== null && !existing.isFile()) {
      output = fs.openSync(report, 'w');
    } else {
      target = reportTarget(report);
      if (existing !== null) mode = existing.mode & 0o7777;
      const suffix = Math.random().toString(36).slice(2, 8).padEnd(6, '0');
      temporary = path.join(path.dirname(target), '.' + path.basename(target) + '.' + suffix);
      output = fs.openSync(temporary, 'wx', 0o666);
    }
  } catch (error) {
    throw new Failure('cannot open report \'' + reportName + '\': ' + cause(error));
  }
  try {
    copyWhole(path.join(folder, 'head.txt'), output);
    for (const file of resultFiles(folder, assemble)) copyDecoded(file, output);
    writeAll(output, Buffer.from('\n'), 0, 1);
    if (mode !== null) fs.fchmodSync(output, mode);
    fs.closeSync(output);
    if (temporary !== null) fs.renameSync(temporary, target);
  } catch (error) {
    try {
      fs.closeSync(output);
    } catch (ignored) {
      // Closed already.
    }
    if (temporary !== null) fs.rmSync(temporary, {force: true});
    throw new Failure('cannot write report \'' + reportName + '\': ' + cause(error) +
                      (temporary !== null ? unchanged(job) : ''));
  }
}

async function runAll(options) {
  const modules = process.env.NATJOIN_DUCKDB_MODULES ||
      path.join(__dirname, '..', 'build', 'duckdb', 'node_modules');
  let duckdb;
  try {
    duckdb = require(path.join(modules, '@duckdb', 'node-api'));
  } catch (error) {
    throw new Failure('cannot load DuckDB from ' + modules +
                      ' (run sql/install_duckdb.sh): ' + error.message);
  }
  // The query orders its result itself; nothing else needs to keep the
  // order rows come in, which costs memory.
  const settings = {preserve_insertion_order: 'false'};
  for (const [name, value] of Object.entries(options.settings)) settings[name] = String(value);
  const instance = await duckdb.DuckDBInstance.create(':memory:', settings);
  const start = process.cwd();
  // Each job is tried, whatever became of those before it.
  let failed = false;
  for (const job of options.pairs) {
    try {
      await runOne(instance, job, start);
    } catch (error) {
      if (!(error instanceof Failure)) throw error;
      process.stderr.write('natjoin-duckdb: ' + error.message + '\n');
      failed = true;
    }
  }
  if (failed) process.exit(2);
}

async function runOne(instance, job, start) {
  const {folder} = job;
  let script;
  try {
    script = fs.readFileSync(path.join(folder, 'join.duckdb.sql'), 'utf8');
  } catch (error) {
    throw new Failure(job.job + ': cannot read \'' + path.join(job.job, 'join.duckdb.sql') +
                      '\': ' + cause(error) + unchanged(job));
  }
  const connection = await instance.connect();
  try {
    process.chdir(folder);
    await connection.run(script);
  } catch (error) {
    throw new Failure(job.job + ': ' + error.message.split('\n')[0] + unchanged(job));
  } finally {
    process.chdir(start);
    connection.closeSync();
  }
  try {
    writeReport(job, false);
  } finally {
    fs.rmSync(path.join(folder, 'result.txt'), {force: true});
  }
}

function unchanged(job) {
  return ' (' + job.reportName + ' is unchanged)';
}

async function main() {
  const options = parse(process.argv.slice(2));
  if (options.assemble) {
    if (options.pairs.length !== 1) usage();
    writeReport(options.pairs[0], true);
    return;
  }
  await runAll(options);
}

main().catch((error) => {
  process.stderr.write('natjoin-duckdb: ' + error.message + '\n');
  process.exit(2);
});
