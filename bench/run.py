#!/usr/bin/env python3
"""Times natjoin against sqlite3, sort + join and an I/O floor.

    bench/run.py [options] [SCENARIO[=ROWS] ...]

Scenarios (default rows): fk (1000000 and 16000000), chain (200000), nomatch
(1000000), cross (2000), skew (200000), collide (80000), wide (100000
attributes), and the key shapes key9, key12, key18, timestamp, uuid, twokey
and threekey (1000000 each: the fk job with keys of 9, 12 or 18 digits,
timestamps, UUIDs, or two or three attributes), each timed beside its twin,
the same job with 8-digit keys;
with none named, all of these run. A scenario may be named more
than once at different sizes (fk=250000 fk=1000000 fk=4000000) to see
whether the time per row stays flat. Jobs are generated once and kept (fk at
16 million rows takes minutes to generate).

Every run's result is checked: natjoin's report must have the digest and the
final row count that bench/gen_job.py worked out on its own, and each peer
must give the same number of rows. A wrong result stops the script with
status 1; the speed targets are only reported, never enforced.

DuckDB is a peer, on one thread and on all cores, where its package can be
had: --install-duckdb installs it with npm into build/duckdb (node and npm
needed); without it, or without node, DuckDB is skipped with a note.

Without --natjoin it times build/release/natjoin, and builds it first with
the release preset when it is not there. A natjoin that is missing and cannot
be built, or GNU time missing, stops the script with status 2 before any job
is generated.

With --chart FILE (.svg or .png) it also draws the run as a chart (see
bench/chart.py); that takes matplotlib, and without it the chart is skipped
with a note.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

import chart

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_NATJOIN = os.path.join(ROOT, "build", "release", "natjoin")
BUILD_COMMANDS = [["cmake", "--preset", "release"],
                  ["cmake", "--build", "--preset", "release", "--target", "natjoin"]]
TIME = "/usr/bin/time"
# Key shapes: each runs with its twin, "SHAPE-twin", whose keys have 8 digits.
SHAPES = ("key9", "key12", "key18", "timestamp", "uuid", "twokey", "threekey")
DEFAULT_ROWS = {"fk": 1000000, "chain": 200000, "nomatch": 1000000,
                "cross": 2000, "skew": 200000, "collide": 80000, "wide": 100000}
DEFAULT_ROWS.update({shape: 1000000 for shape in SHAPES})
# What runs when no scenario is named.
DEFAULT_RUN = [("fk", 1000000), ("fk", 16000000), ("chain", 200000),
               ("nomatch", 1000000), ("cross", 2000), ("skew", 200000),
               ("collide", 80000), ("wide", 100000)] + [(shape, 1000000) for shape in SHAPES]
DUCKDB_FOLDER = os.path.join(ROOT, "build", "duckdb")
DUCKDB_PACKAGE = "@duckdb/node-api"
QUICK_ROWS = {"fk": 3000, "chain": 1000, "nomatch": 3000, "cross": 60,
              "skew": 2000, "collide": 2000, "wide": 300}
# Scenarios of two tables with one common attribute, first in both, and the
# product of two tables: the ones sort + join can do (a product joins on a
# field that no line has, which is empty in all).
SORT_JOIN_SCENARIOS = {"fk", "nomatch", "skew", "collide", "cross"}
# sqlite3 holds at most 2000 columns in a table.
NO_SQLITE_SCENARIOS = {"wide"}


class CheckFailed(Exception):
    pass


def stop(message):
    """Ends the script with status 2: it cannot run, nothing was measured."""
    print(f"bench/run.py: {message}", file=sys.stderr)
    sys.exit(2)


def natjoin_to_time(path):
    """The natjoin to time, as an absolute path; the default one is built
    with the release preset if it is not there yet."""
    given, path = path, os.path.abspath(path)
    if os.path.isfile(path) and os.access(path, os.X_OK):
        return path
    if path != DEFAULT_NATJOIN:
        stop(f"{given}: no such program (--natjoin names the natjoin to time)")
    commands = " && ".join(" ".join(command) for command in BUILD_COMMANDS)
    if shutil.which("cmake") is None:
        stop(f"build/release/natjoin is missing and cmake is not installed; "
             f"install cmake, then build it with: {commands}")
    print("build/release/natjoin is missing; building it:", flush=True)
    for command in BUILD_COMMANDS:
        print(f"  {' '.join(command)}", flush=True)
        if subprocess.run(command, cwd=ROOT).returncode != 0:
            stop(f"'{' '.join(command)}' failed (see above); the release preset "
                 f"needs libgtest-dev and libbenchmark-dev besides what natjoin needs")
    if not os.path.isfile(path):
        stop(f"the release build made no {path}")
    return path


def run_measured(command, cwd):
    """Runs command; returns (wall seconds, peak resident MiB).

    GNU time reports the peak: the rusage of a child forked from this script
    would count the script's own size, which survives the exec.
    """
    usage_file = os.path.join(cwd, ".peak_kb")
    start = time.perf_counter()
    process = subprocess.run([TIME, "-f", "%M", "-o", usage_file] + command,
                             cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if process.returncode != 0:
        raise CheckFailed(f"{command[0]} exited with {process.returncode}: "
                          f"{process.stderr.decode(errors='replace').strip()}")
    with open(usage_file) as f:
        peak_kb = int(f.read().split()[-1])
    return wall, peak_kb / 1024.0


def best_of(repeat, command, cwd):
    """(best wall seconds, peak MiB, median wall seconds) of repeat runs."""
    runs = [run_measured(command, cwd) for _ in range(repeat)]
    walls = sorted(w for w, _ in runs)
    return walls[0], max(m for _, m in runs), walls[len(walls) // 2]


def final_block_rows(report_path):
    """Rows of the report's last block: the lines after its title."""
    with open(report_path, "rb") as report:
        blocks = report.read().split(b"\n\n")
    # The report ends with a block and its closing empty line.
    last = [b for b in blocks if b][-1]
    return last.count(b"\n")


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


def prepare(scenario, rows, work):
    folder = os.path.join(work, f"{scenario}-{rows}")
    expected = os.path.join(folder, "expected")
    if not os.path.exists(expected):
        print(f"  generating {scenario} with {rows} rows ...", flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_job.py"),
                        scenario, str(rows), folder], check=True)
    with open(expected) as f:
        want_rows, want_digest = f.read().split()
    with open(os.path.join(folder, "job.txt"), encoding="latin-1") as job:
        tables = [t.strip() for t in job.readline().split(",")]
    return folder, int(want_rows), want_digest, tables


def install_duckdb():
    """Installs DuckDB's node package into build/duckdb; a failure is a note."""
    if shutil.which("node") is None or shutil.which("npm") is None:
        print("DuckDB: node or npm is missing, so DuckDB is not installed", flush=True)
        return
    os.makedirs(DUCKDB_FOLDER, exist_ok=True)
    print(f"installing {DUCKDB_PACKAGE} into build/duckdb ...", flush=True)
    done = subprocess.run(["npm", "install", "--no-audit", "--no-fund", DUCKDB_PACKAGE],
                          cwd=DUCKDB_FOLDER)
    if done.returncode != 0:
        print(f"DuckDB: npm install {DUCKDB_PACKAGE} failed (see above)", flush=True)


def duckdb_command():
    """The command that runs bench/duckdb_join.js, or None, with a note why."""
    if shutil.which("node") is None:
        print("DuckDB skipped: node is missing", flush=True)
        return None
    modules = os.path.join(DUCKDB_FOLDER, "node_modules")
    if not os.path.isdir(os.path.join(modules, *DUCKDB_PACKAGE.split("/"))):
        print("DuckDB skipped: its package is not installed (bench/run.py --install-duckdb "
              "installs it into build/duckdb)", flush=True)
        return None
    return ["env", f"NODE_PATH={modules}", "node", os.path.join(HERE, "duckdb_join.js")]


def measure(scenario, rows, args):
    folder, want_rows, want_digest, tables = prepare(scenario, rows, args.work)
    natjoin = args.natjoin
    results = {}

    natjoin_run = best_of(args.repeat, [natjoin, "job.txt", "report.txt"], folder)
    got_rows = final_block_rows(os.path.join(folder, "report.txt"))
    got_digest = file_digest(os.path.join(folder, "report.txt"))
    if got_rows != want_rows or got_digest != want_digest:
        raise CheckFailed(f"{scenario}: natjoin gave {got_rows} rows, digest "
                          f"{got_digest[:12]}; expected {want_rows}, {want_digest[:12]}")
    results["natjoin"] = natjoin_run

    if not args.no_peers:
        if shutil.which("sqlite3") and scenario not in NO_SQLITE_SCENARIOS:
            script = [".mode csv"]
            script += [f".import --csv {t}.csv {t}" for t in tables]
            script += [".output sqlite_out.csv",
                       "SELECT * FROM " + " NATURAL JOIN ".join(tables) + ";"]
            with open(os.path.join(folder, "join.sql"), "w") as f:
                f.write("\n".join(script) + "\n")
            wall, memory = run_measured(["sqlite3", ":memory:", ".read join.sql"], folder)
            results["sqlite3"] = (wall, memory, wall)
            got = count_lines(os.path.join(folder, "sqlite_out.csv"))
            if got != want_rows:
                raise CheckFailed(f"{scenario}: sqlite3 gave {got} rows, expected {want_rows}")

        if scenario in SORT_JOIN_SCENARIOS and len(tables) == 2:
            left, right = tables
            field = "99" if scenario == "cross" else "1"
            pipeline = (f"export LC_ALL=C; sort -t, -k{field},{field} {left}.dat >left.sorted && "
                        f"sort -t, -k{field},{field} {right}.dat >right.sorted && "
                        f"join -t, -j {field} left.sorted right.sorted >sort_join_out.csv")
            results["sort+join"] = best_of(args.repeat, ["bash", "-c", pipeline], folder)
            got = count_lines(os.path.join(folder, "sort_join_out.csv"))
            if got != want_rows:
                raise CheckFailed(f"{scenario}: sort + join gave {got} rows, expected {want_rows}")

        if args.duckdb:
            for threads, tool in ((1, "duckdb-1"), (os.cpu_count() or 1, "duckdb-all")):
                results[tool] = best_of(
                    args.repeat, args.duckdb + [str(threads), "duckdb_out.csv"] + tables, folder)
                got = count_lines(os.path.join(folder, "duckdb_out.csv"))
                if got != want_rows:
                    raise CheckFailed(f"{scenario}: DuckDB gave {got} rows, expected {want_rows}")

        results["floor"] = best_of(
            args.repeat,
            ["bash", "-c", "cat job.txt >/dev/null; cat report.txt >floor_out.txt"],
            folder)

    sizes = (os.path.getsize(os.path.join(folder, "job.txt")),
             os.path.getsize(os.path.join(folder, "report.txt")))
    return results, want_rows, sizes


def chart_title():
    """The run's date and machine, as the chart shows them."""
    memory = ""
    try:
        with open("/proc/meminfo") as meminfo:
            total_kb = int(meminfo.readline().split()[1])
        memory = f", {total_kb / 2**20:.0f} GiB of memory"
    except (OSError, ValueError, IndexError):
        pass
    return (f"bench/run.py, {time.strftime('%Y-%m-%d')}, "
            f"{os.cpu_count()} cores{memory}")


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenarios", nargs="*", help="SCENARIO or SCENARIO=ROWS")
    parser.add_argument("--natjoin", default=DEFAULT_NATJOIN,
                        help="the natjoin to time (default build/release/natjoin, "
                             "built with the release preset if missing)")
    parser.add_argument("--work", default=os.path.join(ROOT, "build/bench"),
                        help="where jobs are generated and kept (default build/bench)")
    parser.add_argument("--repeat", type=int, default=5,
                        help="runs of natjoin, sort + join and the floor; the best counts")
    parser.add_argument("--no-peers", action="store_true",
                        help="run natjoin only")
    parser.add_argument("--quick", action="store_true",
                        help="tiny sizes, one run each: checks results, not speed")
    parser.add_argument("--chart", metavar="FILE",
                        help="also draw the run's time and memory as a chart (.svg or .png)")
    parser.add_argument("--install-duckdb", action="store_true",
                        help=f"install {DUCKDB_PACKAGE} with npm into build/duckdb first")
    args = parser.parse_args()
    if args.chart and not args.chart.lower().endswith(chart.FORMATS):
        parser.error(f"--chart {args.chart}: the name must end in .svg or .png")
    if args.quick:
        args.repeat = 1

    wanted = []
    if not args.scenarios:
        wanted = ([(name, rows) for name, rows in QUICK_ROWS.items()] if args.quick
                  else list(DEFAULT_RUN))
    for item in args.scenarios:
        name, _, rows = item.partition("=")
        if name not in DEFAULT_ROWS:
            parser.error(f"unknown scenario {name!r}")
        default = QUICK_ROWS if args.quick else DEFAULT_ROWS
        wanted.append((name, int(rows) if rows else default.get(name, 1000)))
    # Each key shape is followed by its twin.
    wanted = [item for name, rows in wanted
              for item in ([(name, rows), (name + "-twin", rows)] if name in SHAPES
                           else [(name, rows)])]

    if not os.access(TIME, os.X_OK):
        stop(f"{TIME} is missing: the peak memory comes from GNU time (apt-get install time)")
    args.natjoin = natjoin_to_time(args.natjoin)
    if args.install_duckdb:
        install_duckdb()
    args.duckdb = None if args.quick or args.no_peers else duckdb_command()

    if not args.no_peers:
        print("floor: no join, only cat reading the job and copying natjoin's report to a\n"
              "file: about the least time any tool can take to read this job and write\n"
              "this report.\n")
    print(f"{'scenario':<9} {'rows':>9} {'tool':<10} {'wall s':>8} {'peak MiB':>8}")
    measured = []
    try:
        for scenario, rows in wanted:
            results, result_rows, sizes = measure(scenario, rows, args)
            measured.append((scenario, rows, results, result_rows, sizes))
            for tool, (wall, memory, _) in results.items():
                print(f"{scenario:<9} {rows:>9} {tool:<10} {wall:8.3f} {memory:8.1f}")
            print(f"{'':<9} {'':>9} result rows {result_rows}, job "
                  f"{sizes[0] / 2**20:.1f} MiB, report {sizes[1] / 2**20:.1f} MiB")
            ours, our_memory, _ = results["natjoin"]
            for tool, (wall, memory, _) in results.items():
                if tool != "natjoin":
                    print(f"{'':<9} {'':>9} natjoin takes {ours / wall:.2f}x the time of {tool}, "
                          f"{our_memory / memory:.2f}x its peak memory")
            sys.stdout.flush()
    except CheckFailed as failure:
        print(f"wrong result: {failure}")
        return 1

    if args.chart:
        chart.write_chart(args.chart, measured, chart_title())

    if args.quick or args.no_peers:
        print("all results checked")
        return 0

    print("\ntargets")
    mb = 2**20
    for scenario, rows, results, _, sizes in measured:
        ours, memory, _ = results["natjoin"]
        job_mb = sizes[0] / mb
        for peer, (wall, _, median) in results.items():
            if peer == "natjoin":
                continue
            if scenario == "fk" and peer in ("sqlite3", "sort+join", "floor"):
                factor = {"sqlite3": 1 / 30, "sort+join": 0.3 if rows >= 10**7 else 1 / 2,
                          "floor": 4}[peer]
                print(f"  fk {rows}: natjoin <= {factor:g} x {peer}: {ours:.3f} s vs "
                      f"{factor * wall:.3f} s, {verdict(ours <= factor * wall)}")
            elif scenario in ("cross", "skew") and peer == "sort+join":
                print(f"  {scenario} {rows}: natjoin <= 0.5 x sort+join's median: {ours:.3f} s vs "
                      f"{0.5 * median:.3f} s, {verdict(ours <= 0.5 * median)}")
            elif peer != "floor":
                print(f"  {scenario} {rows}: natjoin ahead of {peer}: {ours:.3f} s vs "
                      f"{wall:.3f} s, {verdict(ours < wall)}")
        if scenario == "fk" and rows >= 10**7:
            limit = 1.5 * job_mb
            print(f"  fk {rows}: peak memory <= 1.5 x job: {memory:.0f} MiB vs "
                  f"{limit:.0f} MiB, {verdict(memory <= limit)}")
        elif scenario == "fk":
            limit = (3 * sizes[0] + sizes[1]) / mb
            print(f"  fk {rows}: peak memory <= 3 x job + report: {memory:.0f} MiB vs "
                  f"{limit:.0f} MiB, {verdict(memory <= limit)}")
        elif scenario in ("cross", "skew"):
            limit = 2 * job_mb + 64
            print(f"  {scenario} {rows}: peak memory <= 2 x job + 64 MiB: {memory:.0f} MiB vs "
                  f"{limit:.0f} MiB, {verdict(memory <= limit)}")
    walls = {(scenario, rows): results["natjoin"][0]
             for scenario, rows, results, _, _ in measured}
    for (scenario, rows), ours in walls.items():
        twin = walls.get((scenario + "-twin", rows))
        if scenario in SHAPES and twin:
            print(f"  {scenario} {rows}: natjoin <= 1.1 x its twin with 8-digit keys: "
                  f"{ours:.3f} s vs {twin:.3f} s ({ours / twin:.2f}x), "
                  f"{verdict(ours <= 1.1 * twin)}")
    for scenario, rows, results, _, sizes in measured:
        if scenario != "fk" or rows < 10**7:
            continue
        ours = results["natjoin"][0]
        if "duckdb-1" in results:
            wall = results["duckdb-1"][0]
            print(f"  fk {rows}: natjoin <= 0.5 x DuckDB on one thread: {ours:.3f} s vs "
                  f"{0.5 * wall:.3f} s, {verdict(ours <= 0.5 * wall)}")
        if "duckdb-all" in results:
            wall = results["duckdb-all"][0]
            print(f"  fk {rows}: natjoin ahead of DuckDB on all cores (moonshot): {ours:.3f} s "
                  f"vs {wall:.3f} s, {verdict(ours <= wall)}")
        if "floor" in results:
            wall = results["floor"][0]
            print(f"  fk {rows}: natjoin <= 5 x floor: {ours:.3f} s vs {5 * wall:.3f} s, "
                  f"{verdict(ours <= 5 * wall)}")
        small = walls.get(("fk", 1000000))
        if small:
            ratio = (ours / rows) / (small / 1000000)
            print(f"  fk {rows}: time per row <= 1.25 x at 1000000: {ratio:.2f}x, "
                  f"{verdict(ratio <= 1.25)}")
    per_row = [(rows, results["natjoin"][0] / rows)
               for scenario, rows, results, _, _ in measured if scenario == "fk"]
    if len(per_row) > 1:
        low = min(p for _, p in per_row)
        high = max(p for _, p in per_row)
        shown = ", ".join(f"{rows}: {p * 1e9:.0f} ns" for rows, p in per_row)
        print(f"  fk time per row within 20%: {shown}; spread {100 * (high / low - 1):.0f}%, "
              f"{verdict(high <= 1.2 * low)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
