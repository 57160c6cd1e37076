#!/usr/bin/env python3
"""Times natjoin on families of job shapes, each at three sizes doubling.

    bench/shapes.py [--natjoin PATH] [--quick] [--json FILE] [FAMILY ...]

A family is one shape of job, generated at three sizes, each twice the one
before; the question is whether time and memory grow with the job and its
report, or faster. Families (the size each is counted in):

  repeat      `X int` SIZE times in both headers, one row each.
  csvheader   two tables whose headers are CSV header rows (`c0,c1,...`: every
              attribute has the empty name), SIZE columns by SIZE rows.
  nospace     two tables whose header is `R(` + SIZE commas + `)`, one row each.
  chain       SIZE one-row tables, each adding one attribute to the result.
  widechain   SIZE one-row tables of 300 attributes each, none shared: a
              chain of products whose result gains 300 attributes a step.
  wideone     two one-row tables of SIZE attributes, sharing every other one.
  rowswing    SIZE tables (a multiple of 4): a chain of one-row tables of 300
              attributes, in which every fourth table gives each row of the
              result two rows and the one three after takes it back to one.
  bigmany     a 10,000-row table, then SIZE one-row tables, each a product.
  dropchain   a 10,000-row table, then SIZE tables of its ids, each adding a
              value to every row and lacking about 0.1% of the ids.
  dupchain    the same, but each table lacks about 0.05% of the ids and names
              about 0.1% twice, with two values: each step drops some rows
              and repeats others.
  tinyblocks  SIZE one-row blocks of one attribute, each joined.
  onekey      one left row, SIZE right rows that all have one key value (an
              empty result); beside it `distinct`, the same job with distinct
              keys of the same length.
  longline    one data line of SIZE MiB (one value), then a one-row table.
  widerows    200 rows of SIZE attributes, joined twice on narrow keys.
  widecsv     SIZE rows of 2,000 attributes of mixed numbers and words, with
              an id, joined on the id with a narrow table of half the ids.
  wideshared  two tables of 1,000 rows sharing all their SIZE attributes,
              values of mixed lengths, the empty one among them: half of B's
              rows are rows of A, the others differ from one in one column.
  gen-NAME    every scenario of bench/gen_job.py (fk, chain, nomatch, cross,
              skew, collide, wide) at its rows.

Where a shape has a friendly twin, the same work in a plain shape, the twin
runs beside it: repeat-twin (SIZE distinct shared attributes), csvheader-twin
(the same tables under well-formed headers), chain-twin (the same final
table from two tables), dropchain-twin (the same tables lacking no id),
and gen-fk for tinyblocks (rows for blocks).

Each job is generated once into build/shapes/ (or --work) with what its
report must be, worked out here without natjoin: the SHA-256 digest of the
whole report (bench/gen_job.py's model of the join for the table families),
or, for nospace, whose attribute names follow the malformed-header rules,
the final table's row count. A wrong report stops the script with status 1:
a fast wrong answer never counts.

Measured with GNU time, as bench/run.py does: wall seconds, user seconds and
the peak resident memory; the best wall of nine runs (fewer once a family
has taken a minute), a family's sizes run in turns, round after round, up
the sizes and down again, so that a busy spell of the machine falls on
every size, not on one, and each size runs after a larger one as well as
after a smaller one. A family with a time target missed (a growth, or a
twin's) is timed again once every family has run, as many rounds, with its
twin: the best of all its runs counts, and the families timed again and
what the first look missed are printed too. The targets, checked and
printed as met or MISSED, never enforced:

  time     per doubling, the time grows at most 2.3x; where job + report bytes
           grow by more than 2x (nospace's report grows with the square of
           its commas), at most 2.3x times half that growth. Times under 0.05 s
           count as 0.05 s: below that, starting the process is what is
           timed.
  memory   peak <= 2.5 x (job bytes + the largest held result) + 16 bytes per
           input row + 64 MiB. The largest held result is the largest of the
           tables that a job holds on the way: every join result but the
           last (which is written as it is found), counted as the bytes of
           its values plus a 4-byte offset per value, as the generator works
           it out from the tables it wrote. Input rows are the data lines of
           all blocks.
  equal    onekey's peak at most 1.25x distinct's, size for size.
  twin     a shape's time at most 2x its twin's + 0.05 s, size for size.

--sizes runs the families named at sizes of one's own, to see a doubling
beyond the usual three. --quick runs tiny sizes and checks results only (seconds, for CI). --json
writes every measurement, so that two runs (two builds: --natjoin) can be
compared: --compare FILE prints, for every job measured in both, the
figures of FILE beside this run's. Status 2 when natjoin or GNU time is
missing.
"""

import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import gen_job  # noqa: E402  (the table model and the existing scenarios)
from gen_job import Table  # noqa: E402

DEFAULT_NATJOIN = os.path.join(ROOT, "build", "release", "natjoin")
TIME = "/usr/bin/time"
MIB = 2**20
# Bumped whenever a generator changes, so that kept jobs are made again.
GENERATOR_VERSION = 1


class CheckFailed(Exception):
    pass


class Job:
    """A job being written: its file, and the digest of the report it must
    give, fed piece by piece as the generator knows it."""

    def __init__(self, folder):
        self.folder = folder
        self.file = open(os.path.join(folder, "job.txt"), "w", newline="\n",
                         encoding="latin-1")
        self.digest = hashlib.sha256()
        self.input_rows = 0
        self.held = 0

    def write(self, text):
        self.file.write(text)

    def emit(self, text):
        self.digest.update(text.encode("latin-1"))

    def close(self):
        self.file.close()


def decl(name, length=0):
    return f"{name} int" if length == 0 else f"{name} char({length})"


def header(name, declarations):
    return f"{name}({', '.join(declarations)})"


def from_tables(job, tables):
    """A job of gen_job tables: written and worked out by gen_job itself."""
    job.close()
    gen_job.write_job(tables, os.path.join(job.folder, "job.txt"))
    job.input_rows = sum(len(t.rows) for t in tables)
    rows, job.held = gen_job.expected_report(tables, job.emit)
    return rows


def gen_repeat(job, r):
    attributes = [("X", 0)] * r
    row = tuple("1" for _ in range(r))
    tables = [Table("A", attributes, [row]), Table("B", attributes, [row])]
    # Every copy of X in A equals every copy in B; B's copies are dropped.
    job.close()
    gen_job.write_job(tables, os.path.join(job.folder, "job.txt"))
    job.input_rows = 2
    job.emit("A, B\n\n")
    for table in tables:
        job.emit("".join(gen_job.block_lines(table)))
    job.emit("".join(gen_job.block_lines(Table("result", attributes, [row]))))
    return 1


def gen_csvheader(job, k):
    # A row i holds str(i) throughout, B's row j str(2 j): A's even rows
    # match one row of B each, on all k x k pairs of empty names.
    name = ",".join(f"c{i}" for i in range(k))
    attributes = [("", 0)] * k
    a = Table(name, attributes, [tuple([str(i)] * k) for i in range(k)])
    b = Table(name, attributes, [tuple([str(2 * j)] * k) for j in range(k)])
    # The job holds the header rows as they are, read as k attributes with
    # the empty name; the report prints them as such.
    job.write("A, B\n")
    for number, table in enumerate((a, b)):
        job.write(("\n" if number else "") + name + "\n")
        job.write("".join(",".join(row) + "\n" for row in table.rows))
    job.input_rows = 2 * k
    job.emit("A, B\n\n")
    for table in (a, b):
        job.emit("".join(gen_job.block_lines(table)))
    matched = [row for i, row in enumerate(a.rows) if i % 2 == 0]
    job.emit("".join(gen_job.block_lines(Table("result", attributes, matched))))
    return len(matched)


def gen_repeat_twin(job, r):
    attributes = [(f"X{i}", 0) for i in range(r)]
    row = tuple("1" for _ in range(r))
    return from_tables(job, [Table("A", attributes, [row]), Table("B", attributes, [row])])


def gen_csvheader_twin(job, k):
    attributes = [(f"c{i}", 0) for i in range(k)]
    a = Table("A", attributes, [tuple([str(i)] * k) for i in range(k)])
    b = Table("B", attributes, [tuple([str(2 * j)] * k) for j in range(k)])
    return from_tables(job, [a, b])


def gen_chain_twin(job, k):
    a = Table("A", [(f"a{i}", 0) for i in range(k - 1)], [tuple("1" for _ in range(k - 1))])
    b = Table("B", [(f"a{k - 2}", 0), (f"a{k - 1}", 0)], [("1", "1")])
    return from_tables(job, [a, b])


def gen_nospace(job, n):
    line = "R(" + "," * n + ")"
    job.write(f"R, S\n{line}\n1\n\n{line}\n1\n")
    job.input_rows = 2
    # The names overlap; every attribute is common to the two tables and
    # the rows, "1" then empty values, are equal.
    job.digest = None
    return 1


def gen_chain(job, k):
    names = [f"T{i}" for i in range(k)]
    job.write(", ".join(names) + "\n")
    job.emit(", ".join(names) + "\n\n")
    for i in range(k):
        if i == 0:
            block = header("T0", [decl("a0")]) + "\n"
            row = "1\n"
        else:
            block = header(f"T{i}", [decl(f"a{i - 1}"), decl(f"a{i}")]) + "\n"
            row = "1,1\n"
        job.write(("\n" if i else "") + block + row)
        job.emit(block + row.replace(",", " ").replace("\n", " \n") + "\n")
    job.input_rows = k
    # Result i holds a0 ... ai, one row of ones; the largest held has k - 1.
    job.held = (k - 1) * 5
    job.emit(header("result", [decl(f"a{i}") for i in range(k)]) + "\n")
    job.emit("1 " * k + "\n\n")
    return 1


def gen_widechain(job, k, width=300):
    names = [f"T{i}" for i in range(k)]
    job.write(", ".join(names) + "\n")
    job.emit(", ".join(names) + "\n\n")
    row = ",".join("1" * width) + "\n"
    printed = "1 " * width + "\n"
    for i in range(k):
        block = header(f"T{i}", [decl(f"c{i}_{j}") for j in range(width)]) + "\n"
        job.write(("\n" if i else "") + block + row)
        job.emit(block + printed + "\n")
    job.input_rows = k
    # Each result is one row of ones; the largest held has k - 1 tables'.
    job.held = (k - 1) * width * 5
    job.emit(header("result", [decl(f"c{i}_{j}") for i in range(k) for j in range(width)]) + "\n")
    job.emit("1 " * (k * width) + "\n\n")
    return 1


def gen_wideone(job, n):
    row = tuple(str(i % 10) for i in range(n))
    a = Table("A", [(f"a{i}", 0) for i in range(n)], [row])
    b = Table("B", [(f"a{i}" if i % 2 == 0 else f"b{i}", 0) for i in range(n)], [row])
    return from_tables(job, [a, b])


def gen_rowswing(job, k, width=300):
    names = [f"T{i}" for i in range(k)]
    job.write(", ".join(names) + "\n")
    job.emit(", ".join(names) + "\n\n")
    final = []
    held_values = 0
    for i in range(k):
        if i % 4 in (0, 2):
            declared = [f"c{i}_{j}" for j in range(width)]
            rows = [["1"] * width]
            final += declared
        elif i % 4 == 1:
            # Both rows pair with the one row of the result: two rows.
            declared = [f"c{i - 1}_0", f"d{i}"]
            rows = [["1", "x"], ["1", "y"]]
            final.append(f"d{i}")
        else:
            # Only the first of the two: one row again.
            declared = [f"d{i - 2}"]
            rows = [["x"]]
        block = header(f"T{i}", [decl(name) for name in declared]) + "\n"
        job.write(("\n" if i else "") + block + "".join(",".join(row) + "\n" for row in rows))
        job.emit(block + "".join(" ".join(row) + " \n" for row in rows) + "\n")
        if 0 < i < k - 1:
            # The result held after this step: two rows while a swing lasts.
            held_values = max(held_values, len(final) * (2 if i % 4 in (1, 2) else 1))
    job.input_rows = k + k // 4
    job.held = held_values * 5
    values = []
    for name in final:
        values.append("x" if name.startswith("d") else "1")
    job.emit(header("result", [decl(name) for name in final]) + "\n")
    job.emit(" ".join(values) + " \n\n")
    return 1


def gen_bigmany(job, m, big_rows=10000):
    rng = random.Random(f"bigmany-{m}")
    keys = [str(v) for v in range(big_rows)]
    rng.shuffle(keys)
    words = gen_job.words(rng, big_rows, 6)
    names = ["R"] + [f"T{i}" for i in range(m)]
    job.write(", ".join(names) + "\n")
    job.emit(", ".join(names) + "\n\n")
    title = header("R", [decl("k"), decl("w", 6)]) + "\n"
    job.write(title + "".join(f"{k},{w}\n" for k, w in zip(keys, words)))
    job.emit(title + "".join(f"{k} {w} \n" for k, w in zip(keys, words)) + "\n")
    extra = []
    for i in range(m):
        block = header(f"T{i}", [decl(f"x{i}")]) + "\n"
        value = str(i % 10)
        extra.append(value)
        job.write("\n" + block + value + "\n")
        job.emit(block + value + " \n\n")
    job.input_rows = big_rows + m
    # The result before the last: R's rows, each with m - 1 one-digit values.
    job.held = sum(len(k) + len(w) + 8 for k, w in zip(keys, words)) + big_rows * (m - 1) * 5
    job.emit(header("result", [decl("k"), decl("w", 6)] + [decl(f"x{i}") for i in range(m)]) +
             "\n")
    tail = "".join(v + " " for v in extra) + "\n"
    job.emit("".join(f"{k} {w} {tail}" for k, w in zip(keys, words)) + "\n")
    return big_rows


def gen_id_table(job, k, rows, rng):
    """The job line of a table R and k tables T0, T1, ..., and R: `rows` ids
    and a word each. Returns the ids and R's rows as the report prints
    them."""
    ids = [str(v) for v in range(rows)]
    names = ["R"] + [f"T{i}" for i in range(k)]
    job.write(", ".join(names) + "\n")
    job.emit(", ".join(names) + "\n\n")
    words = gen_job.words(rng, rows, 6)
    title = header("R", [decl("id"), decl("v", 6)]) + "\n"
    job.write(title + "".join(f"{i},{w}\n" for i, w in zip(ids, words)))
    job.emit(title + "".join(f"{i} {w} \n" for i, w in zip(ids, words)) + "\n")
    job.input_rows = rows
    return ids, [f"{i} {w} " for i, w in zip(ids, words)]


def gen_dropchain(job, k, rows=10000, drop=0.001, twin=False):
    """A table, then k tables of the same ids that each add a value to every
    row and lack about `drop` of the ids (none for the twin), as vertical
    parts of one table with some rows missing from each."""
    rng = random.Random(f"dropchain-{k}")
    ids, lines = gen_id_table(job, k, rows, rng)
    # Each row of the result as its printed values, by id, while it lasts.
    alive = dict(zip(ids, lines))
    attributes = [decl("id"), decl("v", 6)]
    for t in range(k):
        # Values of one width in every other table, of 1 to 3 digits in the
        # rest.
        value = (lambda v: f"{v % 100:02d}") if t % 2 else (lambda v: str(v % 1000))
        kept = [i for i in ids if twin or rng.random() >= drop]
        shuffled = kept[:]
        rng.shuffle(shuffled)
        block = header(f"T{t}", [decl("id"), decl(f"x{t}")]) + "\n"
        values = {i: value(int(i) * 7 + t) for i in shuffled}
        job.write("\n" + block + "".join(f"{i},{values[i]}\n" for i in shuffled))
        job.emit(block + "".join(f"{i} {values[i]} \n" for i in shuffled) + "\n")
        job.input_rows += len(shuffled)
        if t + 1 < k:
            # The held result of this step.
            job.held = max(job.held, sum(len(line) for line in alive.values()) +
                           4 * len(alive) * len(attributes))
        present = set(kept)
        alive = {i: line + values[i] + " " for i, line in alive.items() if i in present}
        attributes.append(decl(f"x{t}"))
    job.emit(header("result", attributes) + "\n")
    job.emit("".join(line + "\n" for line in alive.values()) + "\n")
    return len(alive)


def gen_dupchain(job, k, rows=10000, share=0.001):
    """A table, then k tables of its ids that each add a value to every row,
    lack about half of `share` of the ids and name about `share` of them
    twice: each step drops some rows of the result and repeats others."""
    rng = random.Random(f"dupchain-{k}")
    ids, lines = gen_id_table(job, k, rows, rng)
    # The result's rows in order, as (id, printed values).
    alive = list(zip(ids, lines))
    attributes = [decl("id"), decl("v", 6)]
    for t in range(k):
        lines = []
        for i in ids:
            draw = rng.random()
            if draw >= share:
                lines.append((i, str((int(i) * 7 + t) % 1000)))
            if draw < 2 * share and draw >= share / 2:
                lines.append((i, f"{t}b"))
        rng.shuffle(lines)
        values = {}
        for i, value in lines:
            values.setdefault(i, []).append(value)
        block = header(f"T{t}", [decl("id"), decl(f"x{t}")]) + "\n"
        job.write("\n" + block + "".join(f"{i},{v}\n" for i, v in lines))
        job.emit(block + "".join(f"{i} {v} \n" for i, v in lines) + "\n")
        job.input_rows += len(lines)
        if t + 1 < k:
            job.held = max(job.held, sum(len(line) for _, line in alive) +
                           4 * len(alive) * len(attributes))
        alive = [(i, line + v + " ") for i, line in alive for v in values.get(i, [])]
        attributes.append(decl(f"x{t}"))
    job.emit(header("result", attributes) + "\n")
    job.emit("".join(line + "\n" for _, line in alive) + "\n")
    return len(alive)


def gen_tinyblocks(job, n):
    names = ", ".join(f"T{i}" for i in range(n))
    job.write(names + "\n")
    job.emit(names + "\n\n")
    step = 10000
    for start in range(0, n, step):
        numbers = range(start, min(n, start + step))
        job.write("".join(("\n" if i else "") + f"T{i}(k int)\n1\n" for i in numbers))
        job.emit("".join(f"T{i}(k int)\n1 \n\n" for i in numbers))
    job.input_rows = n
    job.held = 5
    job.emit("result(k int)\n1 \n\n")
    return 1


def gen_keys(job, n, distinct):
    job.write("A, B\nA(k int, a int)\n00000000,0\n\nB(k int, b int)\n")
    job.emit("A, B\n\nA(k int, a int)\n00000000 0 \n\nB(k int, b int)\n")
    step = 100000
    for start in range(0, n, step):
        numbers = range(start, min(n, start + step))
        if distinct:
            rows = [(str(10000000 + i), str(i % 10)) for i in numbers]
        else:
            rows = [("10000000", str(i % 10)) for i in numbers]
        job.write("".join(f"{k},{b}\n" for k, b in rows))
        job.emit("".join(f"{k} {b} \n" for k, b in rows))
    job.input_rows = n + 1
    job.emit("\nresult(k int, a int, b int)\n\n")
    return 0


def gen_longline(job, mib):
    piece = "x" * MIB
    job.write("R, S\nR(v int)\n")
    job.emit("R, S\n\nR(v int)\n")
    for _ in range(mib):
        job.write(piece)
        job.emit(piece)
    job.write("\n\nS(w int)\n1\n")
    job.emit(" \n\nS(w int)\n1 \n\nresult(v int, w int)\n")
    for _ in range(mib):
        job.emit(piece)
    job.emit(" 1 \n\n")
    job.input_rows = 2
    return 1


def gen_widerows(job, w, rows=200):
    rng = random.Random(f"widerows-{w}")
    keys = [str(v) for v in range(rows)]
    r_rows = [tuple([k] + gen_job.numbers(rng, w, 1000)) for k in keys]
    s_keys = keys[:]
    rng.shuffle(s_keys)
    b_values = [str(v) for v in range(rows)]
    rng.shuffle(b_values)
    r = Table("R", [("k", 0)] + [(f"a{i}", 0) for i in range(w)], r_rows)
    s = Table("S", [("k", 0), ("b", 0)], list(zip(s_keys, b_values)))
    t = Table("T", [("b", 0), ("c", 8)], list(zip(b_values[::-1], gen_job.words(rng, rows, 8))))
    return from_tables(job, [r, s, t])


def mixed_values(rng, count):
    """Numbers of 1 to 7 digits, words of 3 to 12 letters, and now and then
    the empty value."""
    pool = "".join(rng.choices(gen_job.LETTERS, k=12 * count + 12))
    values = []
    for i in range(count):
        pick = rng.random()
        if pick < 0.45:
            values.append(str(rng.randrange(10 ** rng.randint(1, 7))))
        elif pick < 0.95:
            values.append(pool[12 * i:12 * i + rng.randint(3, 12)])
        else:
            values.append("")
    return values


def gen_widecsv(job, rows, columns=2000):
    rng = random.Random(f"widecsv-{rows}")
    attributes = [("id", 0)] + [(f"c{i}", 0 if i % 3 else 12) for i in range(columns - 1)]
    r = Table("R", attributes,
              [tuple([str(row)] + mixed_values(rng, columns - 1)) for row in range(rows)])
    ids = [str(row) for row in range(0, rows, 2)]
    rng.shuffle(ids)
    s = Table("S", [("id", 0), ("tag", 8)], list(zip(ids, gen_job.words(rng, len(ids), 8))))
    return from_tables(job, [r, s])


def gen_wideshared(job, k, rows=1000):
    rng = random.Random(f"wideshared-{k}")
    attributes = [(f"a{i}", 0) for i in range(k)]
    a_rows = [tuple(mixed_values(rng, k)) for _ in range(rows)]
    b_rows = []
    for j in range(rows):
        row = list(a_rows[rng.randrange(rows)])
        if j % 2:
            changed = rng.randrange(k // 2, k)
            row[changed] += "x"
        b_rows.append(tuple(row))
    rng.shuffle(b_rows)
    return from_tables(job, [Table("A", attributes, a_rows), Table("B", attributes, b_rows)])


def gen_scenario(name):
    def generate(job, rows):
        return from_tables(job, gen_job.make_tables(name, rows))
    return generate


# (family, generator, full sizes, quick sizes); a family's name is its
# folder's prefix.
FAMILIES = [
    ("repeat", gen_repeat, (2500, 5000, 10000), (50, 100, 200)),
    ("repeat-twin", gen_repeat_twin, (2500, 5000, 10000), (50, 100, 200)),
    ("csvheader", gen_csvheader, (250, 500, 1000), (10, 20, 40)),
    ("csvheader-twin", gen_csvheader_twin, (250, 500, 1000), (10, 20, 40)),
    ("nospace", gen_nospace, (5000, 10000, 20000), (50, 100, 200)),
    ("chain", gen_chain, (2500, 5000, 10000), (50, 100, 200)),
    ("widechain", gen_widechain, (1000, 2000, 4000), (10, 20, 40)),
    ("wideone", gen_wideone, (100000, 200000, 400000), (500, 1000, 2000)),
    ("rowswing", gen_rowswing, (1000, 2000, 4000), (8, 16, 32)),
    ("chain-twin", gen_chain_twin, (2500, 5000, 10000), (50, 100, 200)),
    ("bigmany", gen_bigmany, (200, 400, 800), (10, 20, 40)),
    ("dropchain", gen_dropchain, (200, 400, 800), (5, 10, 20)),
    ("dropchain-twin", lambda job, k: gen_dropchain(job, k, twin=True), (200, 400, 800),
     (5, 10, 20)),
    ("dupchain", gen_dupchain, (200, 400, 800), (5, 10, 20)),
    ("tinyblocks", gen_tinyblocks, (250000, 500000, 1000000), (500, 1000, 2000)),
    ("onekey", lambda job, n: gen_keys(job, n, False), (5000000, 10000000, 20000000),
     (5000, 10000, 20000)),
    ("distinct", lambda job, n: gen_keys(job, n, True), (5000000, 10000000, 20000000),
     (5000, 10000, 20000)),
    ("longline", gen_longline, (256, 512, 1024), (1, 2, 4)),
    ("widerows", gen_widerows, (5000, 10000, 20000), (50, 100, 200)),
    ("widecsv", gen_widecsv, (500, 1000, 2000), (5, 10, 20)),
    ("wideshared", gen_wideshared, (500, 1000, 2000), (20, 40, 80)),
    ("gen-fk", gen_scenario("fk"), (250000, 500000, 1000000), (750, 1500, 3000)),
    ("gen-chain", gen_scenario("chain"), (50000, 100000, 200000), (250, 500, 1000)),
    ("gen-nomatch", gen_scenario("nomatch"), (250000, 500000, 1000000), (750, 1500, 3000)),
    ("gen-cross", gen_scenario("cross"), (500, 1000, 2000), (15, 30, 60)),
    ("gen-skew", gen_scenario("skew"), (50000, 100000, 200000), (500, 1000, 2000)),
    ("gen-collide", gen_scenario("collide"), (20000, 40000, 80000), (500, 1000, 2000)),
    ("gen-wide", gen_scenario("wide"), (25000, 50000, 100000), (75, 150, 300)),
]
# Each shape's friendly twin, measured at the same sizes.
TWINS = {"repeat": "repeat-twin", "csvheader": "csvheader-twin", "chain": "chain-twin",
         "dropchain": "dropchain-twin", "tinyblocks": "gen-fk"}
# Families picked by one name: distinct goes with onekey, a twin with its
# shape.
COMPANIONS = {"onekey": ["distinct"], "distinct": ["onekey"]}
for shape, twin in TWINS.items():
    COMPANIONS.setdefault(shape, []).append(twin)


def prepare(family, generate, size, work):
    """The job's folder and what its report must be; generated when missing."""
    folder = os.path.join(work, f"{family}-{size}")
    meta_path = os.path.join(folder, "expected.json")
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta.get("version") == GENERATOR_VERSION:
            return folder, meta
    print(f"  generating {family} {size} ...", file=sys.stderr, flush=True)
    os.makedirs(folder, exist_ok=True)
    job = Job(folder)
    rows = generate(job, size)
    job.close()
    meta = {"version": GENERATOR_VERSION, "rows": rows,
            "digest": job.digest.hexdigest() if job.digest else None,
            "input_rows": job.input_rows, "held": job.held}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    return folder, meta


def run_once(natjoin, folder):
    """(wall s, user s, peak MiB) of one run; the report is checked later."""
    usage = os.path.join(folder, ".usage")
    start = time.perf_counter()
    process = subprocess.run([TIME, "-f", "%U %M", "-o", usage, natjoin, "job.txt", "report.txt"],
                             cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if process.returncode != 0:
        raise CheckFailed(f"natjoin exited with {process.returncode}: "
                          f"{process.stderr.decode(errors='replace').strip()}")
    with open(usage) as f:
        user, peak_kb = f.read().split()[-2:]
    return wall, float(user), int(peak_kb) / 1024.0


def final_rows(path):
    """Rows of the report's last block: the lines after its title, found
    reading back from the end in pieces (the block may hold a line of a
    gigabyte)."""
    piece = 1 << 22
    with open(path, "rb") as f:
        end = f.seek(0, os.SEEK_END)
        # The closing empty line: the last two bytes are line feeds.
        end = max(0, end - 1)
        rows = 0
        while end > 0:
            start = max(0, end - piece)
            f.seek(start)
            data = f.read(end - start + 1)  # one byte more, to see "\n\n" across pieces
            cut = data.rfind(b"\n\n", 0, len(data) - 1)
            if cut >= 0:
                return rows + data.count(b"\n", cut + 2, len(data) - 1) - 1
            rows += data.count(b"\n", 0, len(data) - 1)
            end = start
        return rows - 1


def check(folder, meta, family, size):
    report = os.path.join(folder, "report.txt")
    if meta["digest"] is not None:
        digest = hashlib.sha256()
        with open(report, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 22), b""):
                digest.update(chunk)
        if digest.hexdigest() != meta["digest"]:
            raise CheckFailed(f"{family} {size}: the report's digest is {digest.hexdigest()[:12]}, "
                              f"expected {meta['digest'][:12]}")
    rows = final_rows(report)
    if rows != meta["rows"]:
        raise CheckFailed(f"{family} {size}: the final table has {rows} rows, "
                          f"expected {meta['rows']}")


def measure_family(natjoin, family, jobs, rounds_at_most, runs, report_bytes):
    """Times each (size, folder, meta) of jobs, adding each run's (wall,
    user, peak) to runs[size]. The first run of a size, where report_bytes
    has no size for it yet, checks the report and puts its size there; a
    second look adds to what the first one found.

    A family's sizes are run in turns, round after round, so that whatever
    else the machine does for a while falls on all of them alike rather
    than on one: a doubling is the ratio of two best times taken over the
    same stretch. rounds_at_most rounds (nine unless --rounds says), fewer
    once the family has taken a minute: a run of a tenth of a second on a
    shared machine is often twice as slow as its best.

    The rounds go up the sizes and down again in turn, so that each size
    runs after a larger one as well as after a smaller one. A machine may
    be slow to give a process memory that no process has used lately (a
    virtual machine that hands freed memory back to its host backs it
    again on first touch): a run right after a smaller one then pays for
    the pages that one did not free, and the largest sizes would always
    pay for more of them than the smallest."""
    spent = 0.0
    rounds = 0
    while rounds < rounds_at_most and (rounds == 0 or spent < 60.0):
        for size, folder, meta in (jobs if rounds % 2 == 0 else jobs[::-1]):
            run = run_once(natjoin, folder)
            report = os.path.join(folder, "report.txt")
            if size not in report_bytes:
                check(folder, meta, family, size)
                report_bytes[size] = os.path.getsize(report)
            runs.setdefault(size, []).append(run)
            spent += run[0]
            # The next run writes a report of its own; replacing this one
            # would make it pay for giving back its pages.
            os.remove(report)
        rounds += 1


def summarize(family, jobs, runs, report_bytes):
    """A family's measurements: per size the best wall (and its user time)
    and the largest peak of all its runs, with the bound on memory."""
    results = []
    for size, folder, meta in jobs:
        best = min(runs[size])
        job_bytes = os.path.getsize(os.path.join(folder, "job.txt"))
        bound = (2.5 * (job_bytes + meta["held"]) + 16 * meta["input_rows"]) / MIB + 64
        results.append({"family": family, "size": size, "wall": best[0], "user": best[1],
                        "peak_mib": max(r[2] for r in runs[size]), "job_bytes": job_bytes,
                        "report_bytes": report_bytes[size], "held_bytes": meta["held"],
                        "input_rows": meta["input_rows"], "bound_mib": bound,
                        "rows": meta["rows"], "runs": len(runs[size]),
                        "walls": [round(run[0], 4) for run in runs[size]]})
    return results


def print_rows(results):
    for r in results:
        print(f"{r['family']:<14} {r['size']:>9} {r['job_bytes'] / MIB:9.2f} "
              f"{r['report_bytes'] / MIB:10.2f} {r['wall']:8.3f} {r['user']:8.2f} "
              f"{r['peak_mib']:9.1f} {r['bound_mib']:9.1f}", flush=True)


def targets(results):
    """Every target as (text, met, families whose times it compares; none
    for a memory target)."""
    checks = []
    by_family = {}
    for r in results:
        by_family.setdefault(r["family"], []).append(r)
    for family, rows in by_family.items():
        for r in rows:
            checks.append((f"{family} {r['size']}: peak {r['peak_mib']:.0f} MiB <= bound "
                           f"{r['bound_mib']:.0f} MiB", r["peak_mib"] <= r["bound_mib"], ()))
        for small, large in zip(rows, rows[1:]):
            growth = max(large["wall"], 0.05) / max(small["wall"], 0.05)
            bytes_growth = ((large["job_bytes"] + large["report_bytes"]) /
                            (small["job_bytes"] + small["report_bytes"]))
            allowed = 2.3 * max(1.0, bytes_growth / 2)
            checks.append((f"{family} {small['size']} -> {large['size']}: time x{growth:.2f} "
                           f"<= x{allowed:.2f}", growth <= allowed, (family,)))
    for equal, distinct in zip(by_family.get("onekey", []), by_family.get("distinct", [])):
        checks.append((f"onekey {equal['size']}: peak {equal['peak_mib']:.0f} MiB <= 1.25 x "
                       f"distinct's {distinct['peak_mib']:.0f} MiB",
                       equal["peak_mib"] <= 1.25 * distinct["peak_mib"], ()))
    for shape, twin in TWINS.items():
        for r, t in zip(by_family.get(shape, []), by_family.get(twin, [])):
            checks.append((f"{shape} {r['size']}: {r['wall']:.3f} s <= 2 x {twin}'s "
                           f"{t['wall']:.3f} s + 0.05 s", r["wall"] <= 2 * t["wall"] + 0.05,
                           (shape, twin)))
    return checks


def verdict(ok):
    return "met" if ok else "MISSED"


def compare(results, path):
    """Prints the figures of an earlier run (its --json file) beside these."""
    with open(path) as f:
        earlier = {(r["family"], r["size"]): r for r in json.load(f)["results"]}
    print(f"\nbeside {path}")
    print(f"{'family':<14} {'size':>9} {'wall s then':>11} {'now':>8} {'ratio':>7} "
          f"{'peak MiB then':>13} {'now':>8} {'ratio':>7}")
    for r in results:
        e = earlier.get((r["family"], r["size"]))
        if e is None:
            continue
        print(f"{r['family']:<14} {r['size']:>9} {e['wall']:11.3f} {r['wall']:8.3f} "
              f"{r['wall'] / max(e['wall'], 1e-3):7.2f} {e['peak_mib']:13.1f} "
              f"{r['peak_mib']:8.1f} {r['peak_mib'] / e['peak_mib']:7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    names = [f[0] for f in FAMILIES]
    parser.add_argument("families", nargs="*", metavar="FAMILY",
                        help=f"families to run (default all): {', '.join(names)}")
    parser.add_argument("--natjoin", default=DEFAULT_NATJOIN,
                        help="the natjoin to time (default build/release/natjoin)")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "shapes"),
                        help="where jobs are generated and kept (default build/shapes)")
    parser.add_argument("--quick", action="store_true",
                        help="tiny sizes, one run each: checks results, not growth")
    parser.add_argument("--sizes", metavar="N,N,...",
                        help="sizes to run the families at, in place of their usual three")
    parser.add_argument("--rounds", type=int, default=9, metavar="N",
                        help="time each size up to N times, the best counting (default 9)")
    parser.add_argument("--json", metavar="FILE", help="write every measurement to FILE")
    parser.add_argument("--compare", metavar="FILE",
                        help="print the figures of an earlier --json FILE beside these")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be 1 or more")

    wanted = set(args.families or names)
    for name in list(wanted):
        if name not in names:
            parser.error(f"unknown family {name!r}")
        wanted.update(COMPANIONS.get(name, []))
    natjoin = os.path.abspath(args.natjoin)
    if not (os.path.isfile(natjoin) and os.access(natjoin, os.X_OK)):
        print(f"bench/shapes.py: {args.natjoin}: no such program (build it with the release "
              f"preset, or name one with --natjoin)", file=sys.stderr)
        return 2
    if not os.access(TIME, os.X_OK):
        print(f"bench/shapes.py: {TIME} is missing: the peak memory comes from GNU time "
              f"(apt-get install time)", file=sys.stderr)
        return 2
    work = os.path.abspath(args.work) + ("-quick" if args.quick else "")
    sizes = [int(size) for size in args.sizes.split(",")] if args.sizes else None

    print(f"{'family':<14} {'size':>9} {'job MiB':>9} {'report MiB':>10} {'wall s':>8} "
          f"{'user s':>8} {'peak MiB':>9} {'bound MiB':>9}")
    rounds = 1 if args.quick else args.rounds
    measured = {}  # family: (jobs, runs, report_bytes), in the order run
    results = []

    def write_json():
        # Written after every family, so that a stopped run keeps what it
        # measured.
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"natjoin": natjoin, "quick": args.quick, "results": results}, f,
                          indent=1)

    try:
        for family, generate, full, quick in FAMILIES:
            if family not in wanted:
                continue
            jobs = []
            for size in quick if args.quick else sizes or full:
                folder, meta = prepare(family, generate, size, work)
                jobs.append((size, folder, meta))
            runs, report_bytes = {}, {}
            measure_family(natjoin, family, jobs, rounds, runs, report_bytes)
            measured[family] = (jobs, runs, report_bytes)
            family_results = summarize(family, jobs, runs, report_bytes)
            results += family_results
            print_rows(family_results)
            write_json()
        # A second look at every family whose time missed a target: its sizes
        # (and its twin's) are timed again, as many rounds, a while after the
        # first look, and the best of all runs counts. The best run is the
        # one least slowed by the rest of the machine, so more runs only
        # bring it closer to natjoin's own cost; a peak can only rise.
        first_checks = [] if args.quick else targets(results)
        first_misses = [text for text, ok, _ in first_checks if not ok]
        again = [family for family in measured
                 if any(not ok and family in families for _, ok, families in first_checks)]
        if again:
            print(f"\ntimed again, for a time target missed at the first look: {', '.join(again)}")
            for family in again:
                jobs, runs, report_bytes = measured[family]
                measure_family(natjoin, family, jobs, rounds, runs, report_bytes)
                print_rows(summarize(family, jobs, runs, report_bytes))
            results = [r for family, measures in measured.items()
                       for r in summarize(family, *measures)]
            write_json()
    except CheckFailed as failure:
        print(f"wrong result: {failure}")
        return 1
    if args.compare:
        compare(results, args.compare)
    if args.quick:
        print("all results checked")
        return 0
    checks = targets(results)
    print("\ntargets")
    for text, ok, _ in checks:
        print(f"  {text}, {verdict(ok)}")
    missed = sum(not ok for _, ok, _ in checks)
    if first_misses:
        print(f"\nmissed at the first look, before the families were timed again "
              f"({len(first_misses)}):")
        for text in first_misses:
            print(f"  {text}")
    print(f"\n{missed} target(s) missed" if missed else "\nevery target met")
    return 0

if __name__ == "__main__":
    sys.exit(main())
