#!/usr/bin/python3
"""BETWEEN and collations, `zdev sql` against sqlite3 (Python's module).

usage: between_differential.py ZDEV WORKDIR

x BETWEEN a AND b is x >= a AND x <= b, and each of the two comparisons
takes its collation by the usual rule: an explicit COLLATE on x, else one
on its own bound, else x's column. The table below crosses every column
affinity (and a NOCASE and an RTRIM column) with COLLATE written on the
operand, the lower bound, the upper bound or both, BETWEEN and NOT BETWEEN,
over rows that differ only in case or trailing blanks. The same forms then
select rows for UPDATE and DELETE on two copies of one file; the contents
and each statement's change count must agree. Prints every mismatch and
exits 1 when there was one.
"""
import itertools
import json
import os
import shutil
import sqlite3 as oracle
import sys

from sqlite_oracle import run_zdev

ZDEV, WORK = sys.argv[1], sys.argv[2]
failures = []

COLUMNS = ["t TEXT", "i INT", "r REAL", "n NUMERIC", "b", "x BLOB", "c TEXT COLLATE NOCASE", "rt TEXT COLLATE RTRIM"]
NAMES = [c.split()[0] for c in COLUMNS]
# Each row holds one value in every column, which each column's affinity
# then converts; 'Text' is what typeof() gives under NOCASE.
VALUES = ["'a'", "'A'", "'b'", "'B'", "'ab'", "'AB'", "'a '", "'B '", "''", "'1'", "'10'", "'2.5'", "1", "2.5",
          "10", "NULL", "x'61'", "'Text'"]
# {c} the column, {lo} and {hi} the bounds, {not} empty or NOT.
FORMS = [
    "{c} {not} BETWEEN {lo} AND {hi}",
    "{c} {not} BETWEEN {lo} AND {hi} COLLATE NOCASE",
    "{c} {not} BETWEEN {lo} COLLATE NOCASE AND {hi}",
    "{c} COLLATE NOCASE {not} BETWEEN {lo} AND {hi}",
    "{c} {not} BETWEEN {lo} COLLATE NOCASE AND {hi} COLLATE NOCASE",
    "{c} {not} BETWEEN {lo} AND {hi} COLLATE BINARY",
    "{c} {not} BETWEEN {lo} COLLATE BINARY AND {hi} COLLATE NOCASE",
    "{c} COLLATE BINARY {not} BETWEEN {lo} COLLATE NOCASE AND {hi} COLLATE NOCASE",
    "{c} {not} BETWEEN {lo} AND {hi} COLLATE RTRIM",
    "{c} {not} BETWEEN {lo} AND {hi} COLLATE NOCASE COLLATE BINARY",
]
TEXT_BOUNDS = [("'a'", "'B'"), ("'A'", "'b'"), ("'1'", "'2.5'")]
# Under TEXT affinity numeric bounds compare as texts, so the collation
# still counts.
NUMBER_BOUNDS = [("1", "2.5")]
# The same rule for a comparison and its neighbours: the left side's
# COLLATE first; a column on the right decides for a function on the left;
# a COLLATE after an IN list or IS NULL applies to the result alone.
OTHERS = [
    "t COLLATE NOCASE = 'a' COLLATE BINARY", "c = 'a' COLLATE BINARY", "t = 'a' COLLATE NOCASE",
    "c COLLATE BINARY > 'a' COLLATE NOCASE", "typeof(t) = c", "t = c", "c = t",
    "t IN ('a', 'b') COLLATE NOCASE", "c NOT IN ('a') COLLATE BINARY", "t IS NOT NULL COLLATE NOCASE",
]


def wheres():
    out = []
    for form, c, neg in itertools.product(FORMS, NAMES, ["", "NOT"]):
        for lo, hi in TEXT_BOUNDS + NUMBER_BOUNDS:
            out.append(" ".join(form.format(c=c, lo=lo, hi=hi, **{"not": neg}).split()))
    return out + OTHERS


def zdev(db, statements):
    r = run_zdev(ZDEV, db, statements)
    lines = r.stdout.splitlines()
    if len(lines) != len(statements):
        raise RuntimeError("zdev printed %d lines for %d statements: %s" % (len(lines), len(statements), r.stderr))
    return [json.loads(line) for line in lines]


def build(path):
    db = oracle.connect(path, isolation_level=None)
    db.execute("CREATE TABLE w(id INTEGER PRIMARY KEY, %s, h INT DEFAULT 0)" % ", ".join(COLUMNS))
    for k, v in enumerate(VALUES):
        db.execute("INSERT INTO w(id, %s) VALUES (%d, %s)" % (", ".join(NAMES), k + 1, ", ".join([v] * len(NAMES))))
    db.close()


def run_selects(path):
    conditions = wheres()
    selects = ["SELECT id FROM w WHERE %s ORDER BY id" % e for e in conditions]
    ours = zdev(path, selects)
    db = oracle.connect(path)
    for select, got in zip(selects, ours):
        want = [{"id": r[0]} for r in db.execute(select)]
        if got != want:
            failures.append("%s\n  ours:   %s\n  sqlite: %s" % (select, got, want))
    db.close()
    return len(selects)


# Each UPDATE adds its own bit to h, so the final file records which rows
# every statement chose; the DELETEs then remove rows one form after another.
CHANGE_WHERES = [
    "t BETWEEN 'a' AND 'B' COLLATE NOCASE", "t NOT BETWEEN 'a' AND 'B' COLLATE NOCASE",
    "t BETWEEN 'A' COLLATE NOCASE AND 'b'", "t COLLATE NOCASE NOT BETWEEN 'a' AND 'B'",
    "c BETWEEN 'a' AND 'B' COLLATE BINARY", "c NOT BETWEEN 'A' COLLATE BINARY AND 'b'",
    "rt BETWEEN 'a' AND 'B' COLLATE NOCASE", "n BETWEEN 1 AND 2.5 COLLATE NOCASE", "i NOT BETWEEN '1' AND '2.5'",
]
DELETE_WHERES = [
    "t BETWEEN 'a' AND 'B' COLLATE NOCASE", "c NOT BETWEEN 'a' AND 'B' COLLATE BINARY",
    "b COLLATE NOCASE BETWEEN 'A' AND 'b'", "x BETWEEN 1 COLLATE NOCASE AND 2.5",
]


def run_changes(base):
    ours_path = os.path.join(WORK, "changes-ours.db")
    theirs_path = os.path.join(WORK, "changes-theirs.db")
    shutil.copyfile(base, ours_path)
    shutil.copyfile(base, theirs_path)
    script = ["UPDATE w SET h = h + %d WHERE %s" % (1 << k, e) for k, e in enumerate(CHANGE_WHERES)]
    script += ["DELETE FROM w WHERE %s" % e for e in DELETE_WHERES]
    ours = zdev(ours_path, script)
    db = oracle.connect(theirs_path, isolation_level=None)
    for statement, got in zip(script, ours):
        want = {"changes": db.execute(statement).rowcount}
        if got != want:
            failures.append("%s\n  ours:   %s\n  sqlite: %s" % (statement, got, want))
    db.close()
    dump = "SELECT * FROM w ORDER BY id"
    a = oracle.connect(ours_path)
    b = oracle.connect(theirs_path)
    mine, theirs = a.execute(dump).fetchall(), b.execute(dump).fetchall()
    check = a.execute("PRAGMA integrity_check").fetchall()
    a.close()
    b.close()
    if mine != theirs:
        failures.append("rows after the changes\n  ours:   %s\n  sqlite: %s" % (mine, theirs))
    if check != [("ok",)]:
        failures.append("integrity_check after the changes")
    return len(script)


def main():
    os.makedirs(WORK, exist_ok=True)
    base = os.path.join(WORK, "between.db")
    if os.path.exists(base):
        os.remove(base)
    build(base)
    n = run_selects(base) + run_changes(base)
    for f in failures:
        print(f)
    print("%d statements, %d failures" % (n, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
