#!/usr/bin/env python3
"""natjoin-sql and DuckDB against natjoin itself.

    sql_bridge_test.py NATJOIN NATJOIN_SQL RUNNER NATJOIN_DUCKDB SOURCE_DIR RANDOM_JOBS

Every example, every end-to-end case under tests/cli that natjoin runs to
the end, the join tests' random jobs (which RANDOM_JOBS, sql_random_jobs,
writes) and a few hundred seeded random jobs of this test's own are
exported with natjoin-sql and run on DuckDB, all in one engine process;
each report must equal the one natjoin writes, byte for byte. A job that natjoin refuses for its shape
(shorter than its job line) must be refused by natjoin-sql with natjoin's
message and status. Then natjoin-duckdb, the command, is run as a user runs
it: on an example, and on a short job, which leaves the report unchanged.

Exits 77 (skipped) when node or DuckDB's package for node is missing.
"""

import concurrent.futures
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

NATJOIN, NATJOIN_SQL, RUNNER, NATJOIN_DUCKDB, SOURCE, RANDOM_JOBS = map(os.path.abspath,
                                                                     sys.argv[1:7])
MODULES = os.environ.get(
    "NATJOIN_DUCKDB_MODULES", os.path.join(SOURCE, "build", "duckdb", "node_modules")
)

failures = []



def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def skip_unless_ready():
    if shutil.which("node") is None:
        print("skipped: node is not installed (apt-get install nodejs)")
        sys.exit(77)
    if not os.path.isdir(os.path.join(MODULES, "@duckdb", "node-api")):
        print("skipped: DuckDB for node is not installed in " + MODULES +
              " (bash sql/install_duckdb.sh)")
        sys.exit(77)


# The join tests' random jobs, as sql_random_jobs writes them: the first
# rounds of their pairs of tables and of their chains of three to seven.
JOIN_TEST_PAIRS = 300
JOIN_TEST_CHAINS = 200

# This test's own random jobs, for what the join tests' tables lack: one to
# four tables drawn from a small pool of attributes (repeats allowed, in one
# header and across them), with values from a small pool that holds what an
# engine could alter: empty values, spaces, NUL, carriage returns, tabs,
# quotes, the code's own '%', bytes that are not UTF-8 and UTF-8 that is;
# ragged lines, CRLF line ends, extra empty lines, blocks past those the job
# line names, a last line without its line break, and now and then a
# malformed header.
ATTRIBUTES = ["K int", "K char(3)", "L int", "M int", "K char(-1)", " int"]
VALUES = [b"1", b"2", b"01", b"", b"x", b"x ", b" x", b"x\0", b"\0", b"a\rb", b'"q"',
          b"%41", b"%", b"\\", b"\xff", b"\xc3\xa9", b"\xed\xa0\x80", b"\xe2\x82\xac",
          b"abcdefgh", b"\x7f\x01", b"\t"]


def random_block(rng, name):
    count = rng.randint(1, 3)
    header = name + b"(" + b", ".join(
        rng.choice(ATTRIBUTES).encode() for _ in range(count)) + b")"
    shape = rng.random()
    if shape < 0.05:
        header = header.replace(b", ", b",")
    elif shape < 0.08:
        header = b",".join(b"c%d" % k for k in range(count))
    lines = [header]
    for _ in range(rng.choice([0, 1, 2, 3, 5, 8, 12])):
        given = count + rng.choice([0, 0, 0, 0, -1, 1, 2]) if count > 1 else count + rng.choice(
            [0, 0, 0, 1])
        given = max(1, given)
        lines.append(b",".join(rng.choice(VALUES) for _ in range(given)))
    return lines


def random_job(rng):
    tables = rng.choice([1, 2, 2, 3, 3, 4])
    names = [b"T%d" % k for k in range(tables)]
    blocks = [random_block(rng, name) for name in names]
    lines = [b", ".join(names)]
    for block in blocks:
        lines += [b""] * rng.choice([1, 1, 1, 2])
        lines += block
    if rng.random() < 0.2:
        lines += [b"", b"EXTRA(Z int)", b"1"]
    end = b"\r\n" if rng.random() < 0.3 else b"\n"
    text = end.join(lines)
    if rng.random() < 0.7:
        text += end
    return text


def run(command, **options):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, **options)


def read(path):
    with open(path, "rb") as file:
        return file.read()


class Job:
    def __init__(self, name, job_path, work):
        self.name = name
        self.job = job_path
        self.work = work
        self.folder = os.path.join(work, "sql")
        self.expected = os.path.join(work, "natjoin_report.txt")
        self.report = os.path.join(work, "duckdb_report.txt")

    def prepare(self):
        """Runs natjoin and natjoin-sql; true when the job goes to DuckDB."""
        natjoin = run([NATJOIN, self.job, self.expected])
        exported = run([NATJOIN_SQL, self.job, self.folder])
        if natjoin.returncode == 0:
            if exported.returncode != 0:
                fail(f"{self.name}: natjoin-sql failed: {exported.stderr!r}")
                return False
            return True
        # natjoin's message ends by saying what became of its report.
        message = natjoin.stderr.replace(b" (" + self.expected.encode() + b" is unchanged)", b"")
        # A job refused for its shape is refused alike; one refused for
        # memory (natjoin holds every result but the last) is no case here.
        prefix = b"natjoin: " + self.job.encode() + b": the "
        shape = message.startswith(prefix + b"job line names ") or message.startswith(
            prefix + b"file looks like UTF-16")
        if shape and (exported.returncode != natjoin.returncode or
                      exported.stderr != b"natjoin-sql: " + message[len(b"natjoin: "):]):
            fail(f"{self.name}: natjoin says {message!r}, natjoin-sql "
                 f"{exported.returncode} {exported.stderr!r}")
        return False

    def check(self):
        if not os.path.exists(self.report):
            fail(f"{self.name}: no report")
            return
        want, got = read(self.expected), read(self.report)
        if want != got:
            at = next((k for k in range(min(len(want), len(got))) if want[k] != got[k]),
                      min(len(want), len(got)))
            fail(f"{self.name}: the reports differ at byte {at}: natjoin "
                 f"{want[max(0, at - 40):at + 40]!r}, DuckDB {got[max(0, at - 40):at + 40]!r}")
            if os.path.getsize(self.job) < 4000:
                print("  job: " + repr(read(self.job)))


def accepted_or_short(case_dir):
    """Whether natjoin runs the case's job to the end (whatever becomes of
    the report, which cases such as report_dev_full are about), or refuses
    it for its shape."""
    status = os.path.join(case_dir, "status")
    if not os.path.exists(status) or read(status).strip() == b"0":
        return True
    said = b"".join(read(os.path.join(case_dir, name)) for name in ("stderr", "stderr_pattern")
                    if os.path.exists(os.path.join(case_dir, name)))
    return any(words in said for words in (b": the job line names ", b": the file looks like UTF-16",
                                           b"cannot write report ", b"cannot open report "))


def cli_case(case_dir, work):
    """Lays out a case as run_case.sh does; the job's path, or None. Where
    the case cannot hold here (its setup skips it: a report in a folder
    closed to root, a Windows device), its job is still a job."""
    setup = os.path.join(case_dir, "setup.sh")
    if os.path.exists(os.path.join(case_dir, "job.txt")):
        shutil.copy(os.path.join(case_dir, "job.txt"), work)
    if os.path.exists(setup):
        script = ('skip() { exit 77; }; windows=0; case_dir="$1"; args=(job.txt report.txt); '
                  '. "$1/setup.sh"')
        if run(["bash", "-c", script, "_", case_dir], cwd=work).returncode != 0:
            shutil.rmtree(work)
            os.makedirs(work)
            if not os.path.exists(os.path.join(case_dir, "job.txt")):
                return None
            shutil.copy(os.path.join(case_dir, "job.txt"), work)
    job = os.path.join(work, "job.txt")
    return job if os.path.isfile(job) and os.access(job, os.R_OK) else None


def main():
    skip_unless_ready()
    scratch = tempfile.mkdtemp(prefix="natjoin-sql-test.")
    try:
        jobs = []
        for group in ("examples", os.path.join("tests", "cli")):
            root = os.path.join(SOURCE, group)
            for name in sorted(os.listdir(root)):
                case_dir = os.path.join(root, name)
                if not os.path.isdir(case_dir):
                    continue
                if not accepted_or_short(case_dir):
                    continue
                work = os.path.join(scratch, group.replace(os.sep, "_") + "_" + name)
                os.makedirs(work)
                job = cli_case(case_dir, work)
                if job is not None:
                    jobs.append(Job(f"{group}/{name}", job, work))
        generated = os.path.join(scratch, "join_tests")
        os.makedirs(generated)
        made = run([RANDOM_JOBS, generated, str(JOIN_TEST_PAIRS), str(JOIN_TEST_CHAINS)])
        if made.returncode != 0:
            fail(f"sql_random_jobs failed: {made.stderr!r}")
        for kind, count in (("pair", JOIN_TEST_PAIRS), ("chain", JOIN_TEST_CHAINS)):
            for number in range(count):
                work = os.path.join(scratch, f"{kind}_{number}")
                os.makedirs(work)
                job = os.path.join(generated, f"{kind}_{number}.txt")
                jobs.append(Job(f"join tests' {kind} {number}", job, work))
        rng = random.Random(20261220)
        for number in range(400):
            work = os.path.join(scratch, f"random_{number}")
            os.makedirs(work)
            job = os.path.join(work, "job.txt")
            with open(job, "wb") as file:
                file.write(random_job(rng))
            jobs.append(Job(f"random job {number}", job, work))

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            prepared = list(pool.map(Job.prepare, jobs))
        print(f"natjoin and natjoin-sql: {time.monotonic() - started:.1f} s")
        ready = [job for job, goes in zip(jobs, prepared) if goes]
        pairs = [path for job in ready for path in (job.folder, job.report)]
        started = time.monotonic()
        engine = run(["node", RUNNER, "--threads", "2", "--memory-limit", "1GB"] + pairs)
        if engine.returncode != 0:
            fail("DuckDB failed: " + engine.stderr.decode(errors="replace"))
        print(f"DuckDB: {time.monotonic() - started:.1f} s")
        for job in ready:
            job.check()
        print(f"{len(ready)} jobs through DuckDB, {len(jobs) - len(ready)} refused alike")

        check_command(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)


def check_command(scratch):
    """natjoin-duckdb as a user runs it, in a folder of its own: each run's
    status, its message (exact, or a pattern where DuckDB's words vary), and
    what became of the report. Each run's own folder, under TMPDIR, must be
    gone after it, whatever the outcome."""
    work = os.path.join(scratch, "command")
    os.makedirs(work)
    worked = read(os.path.join(SOURCE, "examples", "worked", "report.txt"))
    shutil.copy(os.path.join(SOURCE, "examples", "worked", "job.txt"), work)
    with open(os.path.join(work, "short.txt"), "wb") as file:
        file.write(b"R, S\nR(A int)\n1\n")
    environment = dict(os.environ, TMPDIR=work)
    unchanged = ("report.txt", worked)
    cases = [
        ("the worked example under a memory limit, on one thread",
         ["job.txt", "report.txt", "--memory-limit", "200MB", "--threads", "1",
          "--temp-directory", work], 0, b"", unchanged),
        ("a job shorter than its job line",
         ["short.txt", "report.txt"], 2,
         b"natjoin-sql: short.txt: the job line names 2 tables, the file holds 1 (the last block "
         b"starts at line 2 and runs to the end of the file; blocks are separated by an empty "
         b"line)\n", unchanged),
        ("DuckDB failing, here for want of memory: the message names the job",
         ["job.txt", "report.txt", "--memory-limit", "1MB"], 2,
         re.compile(rb"natjoin-duckdb: job\.txt: Out of Memory Error: [^\n]* "
                    rb"\(report\.txt is unchanged\)\n"), unchanged),
        ("a report in a missing folder",
         ["job.txt", "missing/report.txt"], 2,
         b"natjoin-duckdb: cannot open report 'missing/report.txt': No such file or directory\n",
         unchanged),
        ("a pipe is written to, not replaced", ["job.txt", "pipe"], 0, b"", None),
        ("one argument", ["job.txt"], 1, None, unchanged),
    ]
    # What a reader of the pipe gets.
    piped = []
    for name, arguments, status, stderr, report in cases:
        reader = None
        if "pipe" in arguments:
            os.mkfifo(os.path.join(work, "pipe"))
            reader = threading.Thread(target=lambda: piped.append(read(os.path.join(work, "pipe"))),
                                      daemon=True)
            reader.start()
        done = subprocess.run([NATJOIN_DUCKDB] + arguments, stdin=subprocess.DEVNULL,
                              capture_output=True, cwd=work, env=environment)
        if reader is not None:
            reader.join(10)
            if not stat.S_ISFIFO(os.stat(os.path.join(work, "pipe")).st_mode):
                fail(f"natjoin-duckdb, {name}: the pipe was replaced")
            elif piped != [worked]:
                fail(f"natjoin-duckdb, {name}: the pipe's reader got {piped!r}")
        said = done.stderr == stderr if isinstance(stderr, bytes) else (
            stderr is None or stderr.fullmatch(done.stderr) is not None)
        if done.returncode != status or not said:
            fail(f"natjoin-duckdb, {name}: status {done.returncode}, {done.stderr!r}")
        if report is not None and read(os.path.join(work, report[0])) != report[1]:
            fail(f"natjoin-duckdb, {name}: {report[0]} is not what it should be")
        left = [entry for entry in os.listdir(work) if entry.startswith("natjoin-duckdb.")]
        if left:
            fail(f"natjoin-duckdb, {name}: left its folders behind: {left}")
            for entry in left:
                shutil.rmtree(os.path.join(work, entry), ignore_errors=True)


if __name__ == "__main__":
    main()
