#!/usr/bin/env python3
"""Writes a seeded, deterministic natjoin job for one benchmark scenario.

    gen_job.py SCENARIO ROWS OUT_DIR [--seed N]

OUT_DIR receives:
  job.txt       the job file
  T1.csv ...    each table as CSV with a header line (for sqlite3)
  T1.dat ...    each table as CSV without a header (for sort and join)
  expected      "ROWS SHA256": the final table's row count and the digest of
                the whole report natjoin must write, worked out here with a
                hash join of this script's own, independent of natjoin.

Scenarios:
  fk       R(k int, a char(10), b int), unique k; S(k int, c char(12)) whose k
           are drawn from R's: about one match per row.
  chain    four tables joined on a, then b, then b again.
  nomatch  two tables sharing k with disjoint values: an empty result.
  cross    two tables with no common attribute.
  skew     two tables sharing k: R's k drawn from 300 values with Zipf-like
           frequencies (the commonest is a sixth of all rows), S's spread
           evenly over 8,000 values; about 25 rows of S per key, so a few
           million result rows, most from the hot keys. (Both sides skewed
           over a few hundred values would give over a billion rows.)
"""

import argparse
import bisect
import hashlib
import itertools
import os
import random
import string

LETTERS = string.ascii_lowercase


class Table:
    def __init__(self, name, attributes, rows):
        self.name = name
        self.attributes = attributes  # [(name, length)], length 0 for int
        self.rows = rows  # [tuple of str]

    def header(self):
        decls = ", ".join(
            f"{n} int" if length == 0 else f"{n} char({length})"
            for n, length in self.attributes)
        return f"{self.name}({decls})"


def words(rng, count, length):
    # Random lower-case words, made quickly from one long random string.
    pool = "".join(rng.choices(LETTERS, k=count * length + length))
    return [pool[i * length:(i + 1) * length] for i in range(count)]


def numbers(rng, count, limit):
    return [str(rng.randrange(limit)) for _ in range(count)]


def shuffled_range(rng, count, start=0):
    values = [str(v) for v in range(start, start + count)]
    rng.shuffle(values)
    return values


def scenario_fk(rng, n):
    k = shuffled_range(rng, n)
    r = Table("R", [("k", 0), ("a", 10), ("b", 0)],
              list(zip(k, words(rng, n, 10), numbers(rng, n, 1000000))))
    s_keys = [k[rng.randrange(n)] for _ in range(n)]
    s = Table("S", [("k", 0), ("c", 12)], list(zip(s_keys, words(rng, n, 12))))
    return [r, s]


def scenario_chain(rng, n):
    a = shuffled_range(rng, n)
    b = shuffled_range(rng, n)
    t1 = Table("T1", [("a", 0), ("x", 8)], list(zip(a, words(rng, n, 8))))
    a2 = a[:]
    rng.shuffle(a2)
    t2 = Table("T2", [("a", 0), ("b", 0)], list(zip(a2, b)))
    b3 = b[:]
    rng.shuffle(b3)
    t3 = Table("T3", [("b", 0), ("y", 0)], list(zip(b3, numbers(rng, n, 10**9))))
    b4 = b[:]
    rng.shuffle(b4)
    t4 = Table("T4", [("b", 0), ("z", 6)], list(zip(b4, words(rng, n, 6))))
    return [t1, t2, t3, t4]


def scenario_nomatch(rng, n):
    r = Table("R", [("k", 0), ("a", 10)],
              list(zip(shuffled_range(rng, n), words(rng, n, 10))))
    s = Table("S", [("k", 0), ("c", 10)],
              list(zip(shuffled_range(rng, n, start=n), words(rng, n, 10))))
    return [r, s]


def scenario_cross(rng, n):
    r = Table("R", [("a", 0), ("b", 6)],
              list(zip(numbers(rng, n, 10**6), words(rng, n, 6))))
    s = Table("S", [("c", 0), ("d", 6)],
              list(zip(numbers(rng, n, 10**6), words(rng, n, 6))))
    return [r, s]


def zipf_keys(rng, count, distinct):
    # Key i is drawn with weight 1/(i+1).
    cumulative = list(itertools.accumulate(1.0 / (i + 1) for i in range(distinct)))
    total = cumulative[-1]
    return [str(bisect.bisect_left(cumulative, rng.random() * total))
            for _ in range(count)]


def scenario_skew(rng, n):
    r = Table("R", [("k", 0), ("a", 8)],
              list(zip(zipf_keys(rng, n, 300), words(rng, n, 8))))
    s = Table("S", [("k", 0), ("c", 8)],
              list(zip(numbers(rng, n, 8000), words(rng, n, 8))))
    return [r, s]


SCENARIOS = {
    "fk": scenario_fk,
    "chain": scenario_chain,
    "nomatch": scenario_nomatch,
    "cross": scenario_cross,
    "skew": scenario_skew,
}


def join(a, b):
    """The natural join (or product) of two tables: its attributes, and a
    generator of its rows in nested-loop order."""
    pairs = [(i, j) for j, bt in enumerate(b.attributes)
             for i, at in enumerate(a.attributes) if at == bt]
    b_common = {j for _, j in pairs}
    kept = [j for j in range(len(b.attributes)) if j not in b_common]
    index = {}
    for row in b.rows:
        index.setdefault(tuple(row[j] for _, j in pairs), []).append(
            tuple(row[j] for j in kept))

    def rows():
        for row in a.rows:
            for rest in index.get(tuple(row[i] for i, _ in pairs), ()):
                yield row + rest
    return a.attributes + [b.attributes[j] for j in kept], rows()


def block_lines(table):
    yield table.header() + "\n"
    for row in table.rows:
        yield "".join(value + " " for value in row) + "\n"
    yield "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("rows", type=int)
    parser.add_argument("out_dir")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = random.Random(f"{args.scenario}-{args.rows}-{args.seed}")
    tables = SCENARIOS[args.scenario](rng, args.rows)
    os.makedirs(args.out_dir, exist_ok=True)

    job_line = ", ".join(t.name for t in tables)
    with open(os.path.join(args.out_dir, "job.txt"), "w", newline="\n") as job:
        job.write(job_line + "\n")
        for number, table in enumerate(tables):
            if number:
                job.write("\n")
            job.write(table.header() + "\n")
            job.writelines(",".join(row) + "\n" for row in table.rows)
    for table in tables:
        names = ",".join(n for n, _ in table.attributes)
        lines = [",".join(row) + "\n" for row in table.rows]
        with open(os.path.join(args.out_dir, table.name + ".csv"), "w") as csv:
            csv.write(names + "\n")
            csv.writelines(lines)
        with open(os.path.join(args.out_dir, table.name + ".dat"), "w") as dat:
            dat.writelines(lines)

    digest = hashlib.sha256()
    digest.update((job_line + "\n\n").encode())
    for table in tables:
        digest.update("".join(block_lines(table)).encode())
    # Every join but the last is kept whole; the last is hashed as it comes.
    result = tables[0]
    for table in tables[1:-1]:
        attributes, rows = join(result, table)
        result = Table("result", attributes, list(rows))
    if len(tables) == 1:
        final = Table(tables[0].name, tables[0].attributes, iter(tables[0].rows))
    else:
        final = Table("result", *join(result, tables[-1]))
    count = 0
    lines = block_lines(final)
    while True:
        batch = list(itertools.islice(lines, 100000))
        if not batch:
            break
        digest.update("".join(batch).encode())
        count += len(batch)
    with open(os.path.join(args.out_dir, "expected"), "w") as expected:
        # The title and the closing empty line are no rows.
        expected.write(f"{count - 2} {digest.hexdigest()}\n")


if __name__ == "__main__":
    main()
