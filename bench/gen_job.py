#!/usr/bin/env python3
"""Writes a seeded, deterministic natjoin job for one benchmark scenario.

    gen_job.py SCENARIO ROWS OUT_DIR [--seed N] [--report]

OUT_DIR receives:
  job.txt       the job file
  T1.csv ...    each table as CSV with a header line (for sqlite3)
  T1.dat ...    each table as CSV without a header (for sort and join)
  expected      "ROWS SHA256": the final table's row count and the digest of
                the whole report natjoin must write, worked out here with a
                hash join of this script's own, independent of natjoin.
  report.txt    with --report: that report itself.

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
  collide  R(k char(16), a int), distinct k; S(k char(16), b int) whose k are
           drawn from R's. Every k is built so that all of them share one
           hash under a fixed, unkeyed word-at-a-time hash (see
           colliding_keys): a join that trusts such a hash to spread its
           keys puts them all in one chain and takes time quadratic in the
           rows.
  key9, key12, key18, timestamp, uuid, twokey, threekey
           the fk job with keys of another shape: numbers of 9, 12 or 18
           digits, timestamps like 2024-03-15T12:34:56.123, UUIDs, and keys
           of two attributes (k int, j char(8)) or of three (k int,
           j char(4), l int). R(k..., a char(n), b int) with
           distinct keys, S(k..., c char(12)) whose keys are drawn from R's.
  key9-twin, key12-twin, ...
           the twin of each: the same rows and bytes and as many result
           rows, with 8-digit keys; a is made longer by what the key is
           shorter. A twin of a key of two or three attributes has one or
           two values fewer in every row, so it reads and prints fewer.
  wide     two tables sharing ROWS attributes (ROWS counts attributes here,
           not rows), listed in a different order in each, with three rows
           each; every name comes twice, as int and as char(8), so that the
           length decides what is common. A search for common attributes
           that compares every pair takes time quadratic in ROWS.
"""

import argparse
import bisect
import hashlib
import itertools
import os
import random
import string
import time
import uuid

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


MASK64 = (1 << 64) - 1
# The fixed hash that the collide scenario defeats: per 8-byte word (little
# endian) h = (h ^ word) * M, then h ^= h >> 31; the start mixes in the
# value's length.
HASH_START = 0x9e3779b97f4a7c15
HASH_MULTIPLIER = 0xbf58476d1ce4e5b9
# Bytes a crafted key must not hold: they would end the value or the line,
# and a quote would be read as CSV quoting by sqlite3.
FORBIDDEN_BYTES = set(b"\n\r,\"\0")


def fixed_hash_step(state, word):
    state = ((state ^ word) * HASH_MULTIPLIER) & MASK64
    return state ^ (state >> 31)


def colliding_keys(rng, count):
    """count distinct 16-byte keys on which the fixed hash has one value.

    The first word is free; the second is solved so that the state after it
    is a constant (0), whatever the first: the state before it xored with
    the second word gives 0. Keys whose solved word holds a forbidden byte
    are drawn again.
    """
    keys = set()
    start = HASH_START ^ 16
    while len(keys) < count:
        first = "".join(rng.choices(LETTERS, k=8)).encode()
        second = fixed_hash_step(start, int.from_bytes(first, "little")).to_bytes(8, "little")
        if FORBIDDEN_BYTES.isdisjoint(second):
            keys.add((first + second).decode("latin-1"))
    keys = sorted(keys)
    rng.shuffle(keys)
    return keys


def scenario_collide(rng, n):
    k = colliding_keys(rng, n)
    r = Table("R", [("k", 16), ("a", 0)], list(zip(k, numbers(rng, n, 1000000))))
    s_keys = [k[rng.randrange(n)] for _ in range(n)]
    s = Table("S", [("k", 16), ("b", 0)], list(zip(s_keys, numbers(rng, n, 1000000))))
    return [r, s]


def scenario_wide(rng, n):
    attributes = [(f"a{i // 2}", 0 if i % 2 == 0 else 8) for i in range(n)]
    shuffled = attributes[:]
    rng.shuffle(shuffled)

    def row(value, changed=None):
        values = [value] * n
        if changed is not None:
            values[changed] = "1"
        return values

    # R's rows 0 and 2 match S's row 2; R's row 1 matches S's row 0.
    r = Table("R", attributes + [("r", 0)],
              [tuple(row("0") + ["x"]), tuple(row("1") + ["y"]), tuple(row("0") + ["z"])])
    s = Table("S", shuffled + [("s", 0)],
              [tuple(row("1") + ["p"]), tuple(row("0", n // 2) + ["q"]),
               tuple(row("0") + ["t"])])
    return [r, s]


def shape_keys(rng, shape, n):
    """n distinct keys of a shape, each a tuple of values, and their bytes
    (without the comma between two values)."""
    if shape == "key9":
        keys = [(str(v),) for v in rng.sample(range(10**8, 10**9), n)]
    elif shape == "key12":
        keys = [(str(v),) for v in rng.sample(range(10**11, 10**12), n)]
    elif shape == "key18":
        keys = [(str(v),) for v in rng.sample(range(10**17, 10**18), n)]
    elif shape == "timestamp":
        # Milliseconds over about three years from 2023, each shown as
        # calendar time.
        start = 1672531200000
        keys = []
        for ms in rng.sample(range(start, start + 10**11), n):
            seconds, milli = divmod(ms, 1000)
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
            keys.append((f"{stamp}.{milli:03d}",))
    elif shape == "uuid":
        keys = [(str(uuid.UUID(int=rng.getrandbits(128), version=4)),) for _ in range(n)]
    elif shape == "twokey":
        # 1,000 values of j for each of k's: the pair is distinct, neither
        # attribute alone. Up to 5M rows k has at most 4 digits; more rows
        # need a wider range.
        codes = words(rng, 1000, 8)
        pairs = 10**7 if n <= 5 * 10**6 else 10**8
        keys = [(str(v // 1000), codes[v % 1000]) for v in rng.sample(range(pairs), n)]
    elif shape == "threekey":
        # A number below 1,000, one of 100 words of four letters and a
        # number below 100: the three together are distinct.
        codes = words(rng, 100, 4)
        keys = [(str(v // 10000), codes[v // 100 % 100], str(v % 100))
                for v in rng.sample(range(10**7), n)]
    else:
        raise ValueError(shape)
    return keys


def key_attributes(shape):
    if shape == "twokey":
        return [("k", 0), ("j", 8)]
    if shape == "threekey":
        return [("k", 0), ("j", 4), ("l", 0)]
    if shape == "uuid":
        return [("k", 36)]
    if shape == "timestamp":
        return [("k", 23)]
    return [("k", 0)]


def scenario_shape(rng, n, shape, twin):
    """The fk job with keys of `shape`; with twin, the same job with 8-digit
    keys, the attribute a taking up the bytes the key lost, so that every
    row keeps its length."""
    keys = shape_keys(rng, shape, n)
    attributes = key_attributes(shape)
    a_values = words(rng, n, 10)
    picks = [rng.randrange(n) for _ in range(n)]
    c_values = words(rng, n, 12)
    if twin:
        eights = [str(v) for v in rng.sample(range(10**7, 10**8), n)]
        # The bytes each key loses, a comma between two values included,
        # go to a in R and to c in S.
        extra = [len("".join(key)) + len(key) - 1 - 8 for key in keys]
        a_values = [a + "x" * e for a, e in zip(a_values, extra)]
        c_values = [c + "x" * extra[p] for c, p in zip(c_values, picks)]
        keys = [(e,) for e in eights]
        attributes = [("k", 0)]
    a_width = max(len(a) for a in a_values)
    c_width = max(len(c) for c in c_values)
    r = Table("R", attributes + [("a", a_width), ("b", 0)],
              [key + (a, b) for key, a, b in zip(keys, a_values, numbers(rng, n, 1000000))])
    s = Table("S", attributes + [("c", c_width)],
              [keys[p] + (c,) for p, c in zip(picks, c_values)])
    return [r, s]


SHAPES = ("key9", "key12", "key18", "timestamp", "uuid", "twokey", "threekey")

SCENARIOS = {
    "fk": scenario_fk,
    "chain": scenario_chain,
    "nomatch": scenario_nomatch,
    "cross": scenario_cross,
    "skew": scenario_skew,
    "collide": scenario_collide,
    "wide": scenario_wide,
}
for _shape in SHAPES:
    SCENARIOS[_shape] = lambda rng, n, shape=_shape: scenario_shape(rng, n, shape, False)
    SCENARIOS[_shape + "-twin"] = lambda rng, n, shape=_shape: scenario_shape(rng, n, shape, True)


def join(a, b):
    """The natural join (or product) of two tables: its attributes, and a
    generator of its rows in nested-loop order."""
    a_indices = {}
    for i, attribute in enumerate(a.attributes):
        a_indices.setdefault(attribute, []).append(i)
    pairs = [(i, j) for j, attribute in enumerate(b.attributes)
             for i in a_indices.get(attribute, ())]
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


def make_tables(scenario, rows, seed=1):
    """The tables of a scenario: the same for the same arguments."""
    rng = random.Random(f"{scenario}-{rows}-{seed}")
    return SCENARIOS[scenario](rng, rows)


def job_line(tables):
    return ", ".join(t.name for t in tables)


def write_job(tables, path):
    """Writes the job file of tables. Values are byte strings held as
    Latin-1 text, one character per byte, so that the file gets exactly the
    bytes of the values."""
    with open(path, "w", newline="\n", encoding="latin-1") as job:
        job.write(job_line(tables) + "\n")
        for number, table in enumerate(tables):
            if number:
                job.write("\n")
            job.write(table.header() + "\n")
            job.writelines(",".join(row) + "\n" for row in table.rows)


def held_bytes(table):
    """What a held table's values take: their bytes and a 4-byte offset
    each."""
    return sum(len(value) + 4 for row in table.rows for value in row)


def expected_report(tables, emit):
    """Feeds the report of a job of tables to emit, a piece at a time.
    Returns the final table's row count and the held bytes (see held_bytes)
    of the largest result held on the way: every result but the last, which
    is written as it comes."""
    emit(job_line(tables) + "\n\n")
    for table in tables:
        emit("".join(block_lines(table)))
    result = tables[0]
    largest_held = 0
    for table in tables[1:-1]:
        attributes, rows = join(result, table)
        result = Table("result", attributes, list(rows))
        largest_held = max(largest_held, held_bytes(result))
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
        emit("".join(batch))
        count += len(batch)
    # The title and the closing empty line are no rows.
    return count - 2, largest_held


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("rows", type=int)
    parser.add_argument("out_dir")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--report", action="store_true",
                        help="also write the expected report to OUT_DIR/report.txt")
    args = parser.parse_args()

    tables = make_tables(args.scenario, args.rows, args.seed)
    os.makedirs(args.out_dir, exist_ok=True)

    def create(name):
        return open(os.path.join(args.out_dir, name), "w", newline="\n", encoding="latin-1")

    write_job(tables, os.path.join(args.out_dir, "job.txt"))
    for table in tables:
        names = ",".join(n for n, _ in table.attributes)
        lines = [",".join(row) + "\n" for row in table.rows]
        with create(table.name + ".csv") as csv:
            csv.write(names + "\n")
            csv.writelines(lines)
        with create(table.name + ".dat") as dat:
            dat.writelines(lines)

    report = create("report.txt") if args.report else None
    digest = hashlib.sha256()

    def emit(text):
        digest.update(text.encode("latin-1"))
        if report:
            report.write(text)

    count, _ = expected_report(tables, emit)
    if report:
        report.close()
    with open(os.path.join(args.out_dir, "expected"), "w") as expected:
        expected.write(f"{count} {digest.hexdigest()}\n")


if __name__ == "__main__":
    main()
