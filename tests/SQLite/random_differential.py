#!/usr/bin/python3
"""Seeded random differential test of the SQL engine, with sqlite3 (the
Python module) as the judge.

usage: random_differential.py ZDEV WORKDIR [--seeds 1,2,3 | --first N --count K]
                              [--steps N] [--seconds S] [--keep-going] [--wide]
       random_differential.py ZDEV WORKDIR --reproducers

--wide makes cases in the wider style of WideGen (generated columns,
infinities, renames with foreign keys, views and triggers, DISTINCT
min/max with ties, savepoint scripts).

Each seed makes one case: a random schema and random rows, made by sqlite3
(the "setup" steps, after which both copies are the same file), then random
statements (the "test" steps), each run by `zdev sql --typed` on one copy
and by sqlite3 on the other:
- an answer must be sqlite3's rows with their types (in order where the
  ORDER BY fixes it, else as a multiset);
- a change must leave both copies with the same schema and typed rows
  (sqldiff empty too) and our copy must pass PRAGMA integrity_check;
- a refusal (an {"error":...} line) must leave our copy byte-identical;
  sqlite3's copy is then put back, so both go on from the same state.
A statement the engine runs but sqlite3 refuses is a failure as well.

A failing case is shrunk to a minimal list of steps that still fails the
same way, and printed as a script. Exit 1 when any case failed.
"""
import json
import math
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import time

from sqlite_oracle import sqldiff

# ---- values

INTS = [0, 1, -1, 2, 3, 7, 10, 42, -42, 100, 255, 2 ** 31, -2 ** 31, 2 ** 53 + 1, 2 ** 63 - 1, -2 ** 63]
KEYS = [0, 1, 2, 3, 5, 8, -1, -7, 100, 2 ** 40, -2 ** 63]  # INTEGER PRIMARY KEY values (no 2^63-1: random rowids)
REALS = [0.0, -0.0, 1.0, 1.5, -2.5, 7.0, 0.1, 1e308, -1e308, 2.0 ** 63, -2.0 ** 63, 1e-300, 3.25, 1e15, 123.125]
TEXTS = ["", "a", "A", "abc", "Abc", "b", " 12", "12", "12 ", "1e3", "0x10", "1.5", "-7", "7", "x", "é", "漢字",
         "naïve", "o'neil", "%", "_", "a_b", "9223372036854775808", "1.0", "0", "Z" * 1500, "long " * 900]
BLOBS = [b"", b"\x00", b"\xff\x00", b"abc", b"12", b"\x01\x02\x03\x04", bytes(range(256)) * 12]
TYPES = ["INTEGER", "INT", "TEXT", "VARCHAR(10)", "REAL", "NUMERIC", "BLOB", "", "DOUBLE", "BOOLEAN"]


def lit(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isinf(v):
            return "1e999" if v > 0 else "-1e999"
        r = repr(v)
        return r if ("." in r or "e" in r or "inf" in r) else r + ".0"
    if isinstance(v, bytes):
        return "X'" + v.hex() + "'"
    return "'" + v.replace("'", "''") + "'"


class Gen:
    """The random choices of one case; the schema it made so far."""

    DOTTED = True
    COLLATED_GROUPS = True

    def __init__(self, seed):
        self.r = random.Random(seed)
        # The choices of the table-level UNIQUE and PRIMARY KEY groups under
        # COLLATE come from a stream of their own, so every other choice of
        # a seed stays what it was before they were drawn.
        self.groups = random.Random(seed * 1000003 + 7)
        self.tables = {}  # name -> dict(cols=[(name, type, nocase)], ipk=name|None, without=bool)
        self.serial = 0
        # Every fourth case names every other column "<table>.<column>" in
        # quotes, beside that bare <column> (same choices, other names): a
        # "." inside quotes is the name's, never a qualifier.
        self.dotted = self.DOTTED and seed % 4 == 0

    def column_name(self, t, i):
        """Column i of table t as the statements write it."""
        if self.dotted and i % 2 == 1:
            return '"%s.c%d"' % (t, i - 1)
        return "c%d" % i

    def chance(self, p):
        return self.r.random() < p

    def value(self, small=False):
        r = self.r
        k = r.random()
        if k < 0.12:
            return None
        if small:
            return r.choice([0, 1, 2, 3, -1, 7, 10, "a", "b", "1", "2", "x", 1.5, 2.0, "1.5", None])
        if k < 0.45:
            return r.choice(INTS) if r.random() < 0.6 else r.randint(-20, 20)
        if k < 0.6:
            return r.choice(REALS)
        if k < 0.9:
            return r.choice(TEXTS)
        return r.choice(BLOBS)

    def name(self, prefix):
        self.serial += 1
        return "%s%d" % (prefix, self.serial)

    # ---- schema

    def create_table(self):
        r = self.r
        t = self.name("t")
        n = r.randint(1, 5)
        ipk = self.chance(0.45)
        without = not ipk and self.chance(0.1)
        cols, defs = [], []
        for i in range(n):
            c = self.column_name(t, i)
            if i == 0 and ipk:
                defs.append(c + " INTEGER PRIMARY KEY" + (" AUTOINCREMENT" if self.chance(0.2) else ""))
                cols.append((c, "INTEGER", False))
                continue
            ty = r.choice(TYPES)
            parts = [c] + ([ty] if ty else [])
            nocase = self.chance(0.15)
            if self.chance(0.2):
                parts.append("DEFAULT " + lit(self.value(small=True)))
            if self.chance(0.1):
                parts.append("UNIQUE")
            if nocase:
                parts.append("COLLATE NOCASE")
            if self.chance(0.08):
                parts.append("CHECK (%s IS NULL OR %s <> 'bad')" % (c, c))
            if self.chance(0.05):
                parts.append("NOT NULL DEFAULT 0")
            defs.append(" ".join(parts))
            cols.append((c, ty, nocase))
        if without:
            defs.append("PRIMARY KEY(c0)")
        g = self.groups
        keyed = [c for c, _, _ in (cols[1:] if ipk else cols)]
        if self.COLLATED_GROUPS and keyed and g.random() < 0.2:
            # A group whose COLLATE decides which keys are equal.
            items = ["%s COLLATE %s%s" % (c, g.choice(["NOCASE", "RTRIM", "BINARY"]), g.choice(["", "", " DESC"]))
                     if g.random() < 0.7 else c for c in g.sample(keyed, g.randint(1, min(2, len(keyed))))]
            pk = not ipk and not without and g.random() < 0.3
            defs.append("%s(%s)" % ("PRIMARY KEY" if pk else "UNIQUE", ", ".join(items)))
        sql = "CREATE TABLE %s(%s)%s" % (t, ", ".join(defs), " WITHOUT ROWID" if without else "")
        self.tables[t] = dict(cols=cols, ipk="c0" if ipk else None, without=without)
        return sql

    def create_index(self, t=None):
        r = self.r
        t = t or r.choice(list(self.tables))
        gen = self.tables[t].get("gen", ())
        cols = [x for x in self.tables[t]["cols"] if x[0] not in gen]
        picked = r.sample(cols, r.randint(1, min(2, len(cols))))
        items = []
        for c, _, _ in picked:
            item = c
            if self.chance(0.25):
                # Indexes on expressions: the engine keeps those it can
                # evaluate (abs() and substr() it refuses to keep).
                item = r.choice(["%s + 1", "%s * 2", "%s - 3", "lower(%s)", "upper(%s)", "lower(%s) COLLATE NOCASE",
                                 "%s + 0.5", "abs(%s)", "substr(%s, 1, 2)"]) % c
            elif self.chance(0.15):
                item = "%s COLLATE NOCASE" % c
            if self.chance(0.2):
                item += " DESC"
            items.append(item)
        where = ""
        if self.chance(0.25):
            c = picked[0][0]
            c2 = r.choice(cols)[0]
            where = " WHERE " + r.choice([
                "%s IS NOT NULL" % c, "%s > 0" % c, "%s BETWEEN 1 AND 9" % c, "typeof(%s) = 'text'" % c,
                "%s IS NULL OR %s < 5" % (c, c2), "%s LIKE 'a%%'" % c, "%s <> 'x' AND %s NOT IN (1, 2)" % (c, c2)])
        unique = "UNIQUE " if self.chance(0.2) else ""
        return "CREATE %sINDEX %s ON %s(%s)%s" % (unique, self.name("i"), t, ", ".join(items), where)

    def insert(self, t=None, keys=True):
        r = self.r
        t = t or r.choice(list(self.tables))
        info = self.tables[t]
        gen = info.get("gen", ())
        cols = [x for x in info["cols"] if x[0] not in gen]  # generated columns take no value
        listed = cols
        head = ""
        if gen or self.chance(0.35):
            listed = r.sample(cols, r.randint(1, len(cols)))
            if self.chance(0.03):
                listed = listed + [listed[0]]
            head = "(%s)" % ", ".join(c for c, _, _ in listed)
        rows = []
        for _ in range(r.randint(1, 3)):
            vals = []
            for c, _, _ in listed:
                if c == info["ipk"]:
                    vals.append(None if not keys or self.chance(0.4) else
                                (r.choice(KEYS) if self.chance(0.8) else r.choice([2.5, "abc", "5", 3.0])))
                else:
                    vals.append(self.value())
            rows.append("(" + ", ".join(lit(v) for v in vals) + ")")
        return "INSERT INTO %s%s VALUES %s" % (t, head, ", ".join(rows))

    def add_column(self, t=None):
        r = self.r
        t = t or r.choice(list(self.tables))
        info = self.tables[t]
        c = self.column_name(t, len(info["cols"]))
        ty = r.choice(TYPES)
        d = " DEFAULT " + lit(self.value(small=True)) if self.chance(0.7) else ""
        info["cols"].append((c, ty, False))
        return "ALTER TABLE %s ADD COLUMN %s%s%s" % (t, c, (" " + ty) if ty else "", d)

    # ---- expressions

    def operand_literal(self):
        return lit(self.value(small=self.chance(0.6)))

    def cond(self, cols, tables_for_sub=None, depth=0):
        """One WHERE condition over the (qualified or bare) column names."""
        r = self.r
        c = r.choice(cols)
        op = r.choice(["=", "<>", "<", "<=", ">", ">=", "==", "!="])
        k = r.random()
        if k < 0.3:
            return "%s %s %s" % (c, op, self.operand_literal())
        if k < 0.4:
            return "%s %s %s" % (c, op, r.choice(cols))
        if k < 0.47:
            return "%s IS %sNULL" % (c, r.choice(["", "NOT "]))
        if k < 0.53:
            lo, hi = sorted([r.randint(-5, 20), r.randint(-5, 20)])
            return "%s %sBETWEEN %d AND %d" % (c, r.choice(["", "NOT "]), lo, hi)
        if k < 0.6:
            vals = ", ".join(self.operand_literal() for _ in range(r.randint(1, 4)))
            return "%s %sIN (%s)" % (c, r.choice(["", "NOT "]), vals)
        if k < 0.7 and tables_for_sub and depth == 0:
            t2 = r.choice(tables_for_sub)
            c2 = r.choice(self.tables[t2]["cols"])[0]
            where = " WHERE " + self.cond([c2], None, 1) if self.chance(0.4) else ""
            return "%s %sIN (SELECT %s FROM %s%s)" % (c, r.choice(["", "NOT "]), c2, t2, where)
        if k < 0.76 and tables_for_sub and depth == 0:
            t2 = r.choice(tables_for_sub)
            c2 = r.choice(self.tables[t2]["cols"])[0]
            return "%s %s (SELECT %s(%s) FROM %s)" % (c, op, r.choice(["max", "min"]), c2, t2)
        if k < 0.84:
            pat = r.choice(["a%", "%a%", "_", "__", "_b%", "%", "1%", "é", "_é", "%字", "A_C", "a\\_b"])
            esc = " ESCAPE '\\'" if "\\" in pat else ""
            return "%s %sLIKE %s%s" % (c, r.choice(["", "NOT "]), lit(pat), esc)
        if k < 0.88:
            return "%s %s NULL" % (c, op)
        if k < 0.92:
            return "typeof(%s) = %s" % (c, lit(r.choice(["integer", "real", "text", "blob", "null"])))
        if k < 0.96:
            return "length(%s) %s %d" % (c, op, r.randint(0, 4))
        return "%s %% %d = %d" % (c, r.randint(2, 4), r.randint(0, 1))

    def where(self, cols, subs=None):
        if not self.chance(0.75):
            return ""
        parts = [self.cond(cols, subs)]
        for _ in range(self.r.randint(0, 2)):
            parts.append(self.r.choice(["AND", "OR"]))
            parts.append(self.cond(cols, subs))
        return " WHERE " + " ".join(parts)

    # ---- statements

    def select(self):
        r = self.r
        names = list(self.tables)
        t = r.choice(names)
        info = self.tables[t]
        cols = [c for c, _, _ in info["cols"]]
        nocase = any(n for _, _, n in info["cols"])
        k = r.random()
        if k < 0.4:
            items = r.sample(cols, r.randint(1, len(cols))) if self.chance(0.7) else ["*"]
            if self.chance(0.2):
                items.append(r.choice(["length(%s)", "typeof(%s)", "%s + 1", "abs(%s)", "lower(%s)"]) % r.choice(cols))
            distinct = "DISTINCT " if self.chance(0.1) else ""
            sql = "SELECT %s%s FROM %s%s" % (distinct, ", ".join(items), t, self.where(cols, names))
            ordered = False
            if self.chance(0.4) and items != ["*"]:
                order = items[:]
                sql += " ORDER BY " + ", ".join("%d%s" % (i + 1, r.choice(["", " DESC"])) for i in range(len(order)))
                ordered = not nocase
                if ordered and info["ipk"] in items and self.chance(0.5):
                    sql += " LIMIT %d" % r.randint(0, 5)
                    if self.chance(0.3):
                        sql += " OFFSET %d" % r.randint(0, 3)
            return sql, ordered
        if k < 0.55:
            c = r.choice(cols)
            aggs = ["count(*)", "count(%s)" % c, "min(%s)" % c, "max(%s)" % c, "sum(%s)" % c, "avg(%s)" % c,
                    "total(%s)" % c]
            picked = r.sample(aggs, r.randint(1, 3))
            if self.chance(0.5):
                g = r.choice(cols)
                having = ""
                if self.chance(0.5):
                    having = " HAVING %s %s %s" % (r.choice(picked), r.choice(["<", ">", "=", "<>"]),
                                                   self.operand_literal())
                return "SELECT %s, %s FROM %s%s GROUP BY %s%s" % (g, ", ".join(picked), t, self.where(cols), g,
                                                                  having), False
            return "SELECT %s FROM %s%s" % (", ".join(picked), t, self.where(cols, names)), False
        if k < 0.75 and len(names) >= 1:
            t2 = r.choice(names)
            c1 = [c for c, _, _ in self.tables[t]["cols"]]
            c2 = [c for c, _, _ in self.tables[t2]["cols"]]
            join = r.choice(["JOIN", "JOIN", "LEFT JOIN", "CROSS JOIN", "RIGHT JOIN", "FULL JOIN", "INNER JOIN"])
            on = ""
            if join != "CROSS JOIN":
                on = " ON a.%s %s b.%s" % (r.choice(c1), r.choice(["=", "<", ">=", "<>"]), r.choice(c2))
            qual = ["a." + c for c in c1] + ["b." + c for c in c2]
            items = r.sample(qual, r.randint(1, min(3, len(qual))))
            if self.chance(0.1):
                items.append(r.choice(c1))  # maybe ambiguous
            return "SELECT %s FROM %s AS a %s %s AS b%s%s" % (", ".join(items), t, join, t2, on,
                                                               self.where(qual)), False
        if k < 0.85:
            picked = r.sample(cols, r.randint(1, len(cols)))
            return "WITH s AS (SELECT %s FROM %s%s) SELECT * FROM s%s" % (
                ", ".join(picked), t, self.where(cols), self.where(picked)), False
        if k < 0.92:
            c = r.choice(cols)
            return "SELECT %s, (SELECT count(*) FROM %s AS x WHERE x.%s %s %s.%s) FROM %s" % (
                c, t, c, r.choice(["<", "=", ">"]), t, c, t), False
        v = self.value()
        pat = r.choice(["_", "__", "%", "a%", "_é"])
        return r.choice(["SELECT length(%s)" % lit(v), "SELECT typeof(%s)" % lit(v),
                         "SELECT %s LIKE %s" % (lit(v), lit(pat)), "SELECT %s + 1" % lit(v),
                         "SELECT %s = %s" % (lit(v), lit(self.value()))]), False

    def others(self, t):
        # Subqueries of a change read other tables: sqlite3 evaluates one on
        # the changed table at moments of its own choosing.
        return [n for n in self.tables if n != t]

    def update(self):
        r = self.r
        t = r.choice(list(self.tables))
        cols = [c for c, _, _ in self.tables[t]["cols"]]
        gen = self.tables[t].get("gen", ())
        writable = [c for c in cols if c not in gen]
        sets = []
        ipk = self.tables[t]["ipk"]
        for c in r.sample(writable, r.randint(1, min(2, len(writable)))):
            k = r.random()
            if c == ipk and k < 0.4:
                # Not the largest rowid: after it sqlite3 draws random rowids.
                sets.append("%s = %s" % (c, lit(r.choice(KEYS))))
            elif k < 0.4:
                sets.append("%s = %s" % (c, lit(self.value())))
            elif k < 0.6:
                sets.append("%s = %s" % (c, r.choice(cols)))
            else:
                sets.append("%s = %s %s %s" % (c, r.choice(cols), r.choice(["+", "-", "*"]),
                                               lit(self.value(small=self.chance(0.5)))))
        return "UPDATE %s SET %s%s" % (t, ", ".join(sets), self.where(cols, self.others(t)))

    def delete(self):
        t = self.r.choice(list(self.tables))
        cols = [c for c, _, _ in self.tables[t]["cols"]]
        return "DELETE FROM %s%s" % (t, self.where(cols, self.others(t)))

    def bad_ddl(self):
        r = self.r
        t = r.choice(list(self.tables))
        n = self.name("n")
        return r.choice([
            "CREATE TABLE %s(a, a)" % n, "CREATE TABLE %s(a, b) STRICT" % n,
            "CREATE TABLE %s(a INTEGER, b FOO) STRICT" % n, "CREATE TABLE %s(a INT, b TEXT) STRICT" % n,
            "CREATE TABLE %s(a INTEGER PRIMARY KEY, b INTEGER PRIMARY KEY)" % n, "CREATE TABLE %s(a AS (1))" % n,
            "CREATE TABLE %s(x INT GENERATED ALWAYS AS (x))" % n, "CREATE TABLE %s(a CHECK (nosuch > 0))" % n,
            "CREATE TABLE %s(a COLLATE foo)" % n, "ALTER TABLE %s ADD COLUMN z COLLATE foo" % t,
            "ALTER TABLE %s RENAME TO sqlite_x" % t, "ALTER TABLE %s RENAME TO %s" % (t, t.upper()),
            "DROP TABLE %s" % n, "CREATE TABLE %s(a PRIMARY KEY, b) WITHOUT ROWID" % n,
            "CREATE TABLE %s(a TEXT DEFAULT 'x', b REAL CHECK (b > 0))" % n])

    def test_step(self):
        """One test step: a list of (statement, is_query, ordered)."""
        r = self.r
        k = r.random()
        if k < 0.45:
            s, ordered = self.select()
            return [(s, True, ordered)]
        if k < 0.6:
            return [(self.insert(), False, False)]
        if k < 0.75:
            return [(self.update(), False, False)]
        if k < 0.82:
            return [(self.delete(), False, False)]
        if k < 0.87:
            body = [(self.r.choice([self.insert, self.update, self.delete])(), False, False)
                    for _ in range(r.randint(1, 3))]
            end = r.choice(["COMMIT", "ROLLBACK", "END"])
            return [("BEGIN", False, False)] + body + [(end, False, False)]
        if k < 0.9:
            return [(self.add_column(), False, False)]
        if k < 0.93:
            return [(self.create_index(), False, False)]
        if k < 0.96:
            sql = self.create_table()
            return [(sql, False, False)]
        return [(self.bad_ddl(), False, False)]

    def case(self, steps):
        """[("setup"|"test", [(sql, is_query, ordered)...]), ...]"""
        r = self.r
        out = []
        for _ in range(r.randint(1, 3)):
            out.append(("setup", [(self.create_table(), False, False)]))
        for _ in range(r.randint(0, 2)):
            out.append(("setup", [(self.create_index(), False, False)]))
        for t in list(self.tables):
            for _ in range(r.randint(0, 6)):
                out.append(("setup", [(self.insert(t), False, False)]))
            if self.chance(0.25):
                out.append(("setup", [(self.add_column(t), False, False)]))
        for _ in range(steps):
            out.append(("test", self.test_step()))
        return out


class WideGen(Gen):
    """The wider style (--wide): VIRTUAL and STORED generated columns,
    +inf/-inf and the NaN their sums make, REFERENCES between tables with
    renames there and back, views and triggers in the schema (some naming a
    table dropped since), DISTINCT min()/max() with ties (NOCASE texts, 1
    and 1.0), savepoint scripts ended by COMMIT or ROLLBACK."""

    COLLATED_GROUPS = False  # its column definitions go after Gen's, where no table constraint may stand
    GEN_EXPRS = ["%s * 10", "%s + 1", "%s - %s", "lower(%s)", "upper(%s)", "(%s + 1) * 2", "'k'", "%s * 1.5",
                 "%s / 2", "%s / %s", "abs(%s)"]

    def value(self, small=False):
        if self.chance(0.08):
            return self.r.choice([float("inf"), float("-inf"), 1, 1.0, "Pear", "pear", "PEAR"])
        return Gen.value(self, small)

    def create_table(self):
        sql = Gen.create_table(self)
        t = "t%d" % self.serial
        info = self.tables[t]
        if info["without"]:
            return sql
        r = self.r
        extra = []
        plain = [c for c, _, _ in info["cols"]]
        info["gen"] = set()
        for _ in range(r.randint(0, 2)):
            g = self.name("g")
            a, b = r.choice(plain), r.choice(plain)
            expr = r.choice(self.GEN_EXPRS)
            expr = expr % ((a, b) if expr.count("%s") == 2 else (a,) * expr.count("%s"))
            ty = r.choice(["", "INT", "REAL", "TEXT", "NUMERIC"])
            stored = " STORED" if self.chance(0.4) else r.choice(["", " VIRTUAL"])
            extra.append("%s%s %s AS (%s)%s" % (g, (" " + ty) if ty else "", r.choice(["", "GENERATED ALWAYS"]),
                                               expr, stored))
            info["cols"].append((g, ty, False))
            info["gen"].add(g)
        parents = [p for p in self.tables if not self.tables[p]["without"]]
        if parents and self.chance(0.5):
            p = r.choice(parents)
            pc = r.choice([c for c, _, _ in self.tables[p]["cols"]])
            f = self.name("f")
            extra.append("%s INT REFERENCES %s(%s)" % (f, p, pc) if self.chance(0.6) else
                         "%s REFERENCES %s" % (f, p))
            info["cols"].append((f, "INT", False))
        if not extra:
            return sql
        return sql[:-1] + ", " + ", ".join(extra) + ")"

    def distinct_aggregate(self):
        r = self.r
        t = r.choice(list(self.tables))
        cols = [c for c, _, _ in self.tables[t]["cols"]]
        g, v, b = r.choice(cols), r.choice(cols), r.choice(cols)
        aggs = ["min(DISTINCT %s)" % v, "max(DISTINCT %s)" % v, "min(%s)" % v, "max(%s)" % v,
                "count(DISTINCT %s)" % v, "sum(%s)" % v, "total(%s)" % v, "avg(%s)" % v]
        picked = r.sample(aggs, r.randint(1, 2))
        if not any("DISTINCT" in a for a in picked):
            picked[0] = r.choice(aggs[:2])
        return "SELECT %s, %s, %s FROM %s GROUP BY %s" % (g, ", ".join(picked), b, t, g)

    def test_step(self):
        r = self.r
        k = r.random()
        names = list(self.tables)
        t = r.choice(names)
        cols = [c for c, _, _ in self.tables[t]["cols"]]
        if k < 0.06:
            return [("ALTER TABLE %s RENAME TO %s_r" % (t, t), False, False),
                    ("ALTER TABLE %s_r RENAME TO %s" % (t, t), False, False)]
        if k < 0.1:
            # A name that is also a word of the text (the table's own name,
            # KEY, a type) renames like any other.
            c = r.choice(cols)
            to = r.choice([c + "_r", c + "_r", t, "key", "text"])
            return [("ALTER TABLE %s RENAME COLUMN %s TO %s" % (t, c, to), False, False),
                    ("ALTER TABLE %s RENAME COLUMN %s TO %s" % (t, to, c), False, False)]
        if k < 0.2:
            return [(self.distinct_aggregate(), True, False)]
        if k < 0.26:
            t2 = r.choice(names)
            c2 = r.choice([c for c, _, _ in self.tables[t2]["cols"]])
            agg = r.choice(["total", "sum", "avg"])
            op = r.choice(["<>", "=", "<", ">="])
            if self.chance(0.5):
                return [("SELECT %s FROM %s WHERE %s %s (SELECT %s(%s) FROM %s)" % (
                    r.choice(cols), t, r.choice(cols), op, agg, c2, t2), True, False)]
            return [("DELETE FROM %s WHERE %s %s (SELECT %s(%s) FROM %s)" % (t, r.choice(cols), op, agg, c2, t2),
                     False, False)]
        if k < 0.3:
            c = r.choice(cols)
            return [("SELECT %s, %s(%s) FROM %s GROUP BY %s HAVING %s(%s) %s %s" % (
                c, r.choice(["total", "sum", "avg"]), c, t, c, r.choice(["total", "sum", "avg"]), c,
                r.choice(["<", ">", "<>", "="]), r.choice(["0", "1e999", "-1e999", "1"])), True, False)]
        if k < 0.33:
            c = r.choice(cols)
            v = r.choice(["1e999", "-1e999", "1.8e308", "-1.8e308"])
            return [("SELECT %s FROM %s WHERE %s IN (SELECT %s FROM %s WHERE %s = %s)" % (c, t, c, c, t, c, v),
                     True, False)]
        if k < 0.37:
            body = [(r.choice([self.insert, self.update, self.delete])(), False, False)
                    for _ in range(r.randint(1, 2))]
            end = r.choice(["COMMIT", "ROLLBACK", "RELEASE s1", "ROLLBACK TO s1"])
            return [("SAVEPOINT s1", False, False)] + body + [(end, False, False)]
        return Gen.test_step(self)

    def case(self, steps):
        # Views and triggers go in after the fixture's rows (a trigger would
        # stop the fixture's own inserts), before the first test step.
        out = Gen.case(self, 0)
        at = len(out)
        r = self.r
        extra = []
        starred = []  # (view, table) of the views over a table's "*"
        for _ in range(r.randint(0, 2)):
            t = r.choice(list(self.tables))
            k = r.random()
            v = self.name("v")
            if k < 0.4:
                extra.append("CREATE VIEW %s AS SELECT * FROM %s;" % (v, t))
                starred.append((v, t))
            elif k < 0.6:
                m = self.name("m")
                extra.append("CREATE TABLE %s(x); CREATE VIEW %s AS SELECT * FROM %s; DROP TABLE %s;" % (m, v, m, m))
            else:
                log = self.name("log")
                tr = self.name("tr")
                event = r.choice(["DELETE", "UPDATE", "INSERT"])
                ref = "old" if event == "DELETE" else "new"
                c = self.tables[t]["cols"][0][0]
                drop = " DROP TABLE %s;" % log if self.chance(0.5) else ""
                extra.append("CREATE TABLE %s(x); CREATE TRIGGER %s AFTER %s ON %s BEGIN INSERT INTO %s VALUES "
                             "(%s.%s); END;%s" % (log, tr, event, t, log, ref, c, drop))
        # Views and triggers that read a table's columns through a view's
        # "*": a rename of a column they read is refused, by sqlite3 too.
        if starred and self.chance(0.6):
            v, t = r.choice(starred)
            c = r.choice([c for c, _, _ in self.tables[t]["cols"]])
            if self.chance(0.5):
                extra.append("CREATE VIEW %s AS SELECT %s FROM %s;" % (self.name("v"), c, v))
            else:
                extra.append("CREATE VIEW %s AS SELECT * FROM %s;" % (self.name("v"), v))
            if self.chance(0.5):
                log, tr = self.name("log"), self.name("tr")
                other = r.choice(list(self.tables))
                extra.append("CREATE TABLE %s(x); CREATE TRIGGER %s AFTER INSERT ON %s BEGIN INSERT INTO %s SELECT %s "
                             "FROM %s; END;" % (log, tr, other, log, c, v))
        out = out[:at] + [("setup", [(e, False, False)]) for e in extra]
        for _ in range(steps):
            out.append(("test", self.test_step()))
        return out


# ---- running a case


class Failure(Exception):
    def __init__(self, kind, step, text):
        Exception.__init__(self, "%s at step %d: %s" % (kind, step, text))
        self.kind = kind


def tag(v):
    """A value with its type, numbers compared by value within the type."""
    if v is None:
        return ("null",)
    if isinstance(v, bool):
        return ("integer", int(v))
    if isinstance(v, int):
        return ("integer", v)
    if isinstance(v, float):
        return ("real", v)
    if isinstance(v, (bytes, bytearray)):
        return ("blob", bytes(v))
    if isinstance(v, list):  # {"hex": ...} as pairs
        return ("blob", bytes.fromhex(dict(v)["hex"]))
    return ("text", v)


def shown(rows):
    """Rows for a failure message: long values cut."""
    def one(t):
        if len(t) > 1 and isinstance(t[1], (str, bytes)) and len(t[1]) > 40:
            return (t[0], t[1][:20], "...%d long" % len(t[1]))
        return t
    text = str([tuple(one(t) for t in row) for row in rows[:20]])
    return text + (" ... %d rows" % len(rows) if len(rows) > 20 else "")


def same_tagged(a, b):
    if a[0] != b[0]:
        return False
    if a[0] == "real":
        return a[1] == b[1] or math.isclose(a[1], b[1], rel_tol=1e-13) or (math.isnan(a[1]) and math.isnan(b[1]))
    return a == b


def same_rows(ours, theirs):
    return len(ours) == len(theirs) and all(
        len(x) == len(y) and all(same_tagged(p, q) for p, q in zip(x, y)) for x, y in zip(ours, theirs))


def order_key(row):
    key = []
    for t in row:
        if t[0] == "null":
            key.append((0, 0.0, ""))
        elif t[0] in ("integer", "real"):
            key.append((1, float(t[1]) if not math.isnan(float(t[1])) else 0.0, repr(t)))
        elif t[0] == "text":
            key.append((2, 0.0, t[1]))
        else:
            key.append((3, 0.0, t[1].hex()))
    return key


def sort_rows(rows):
    return sorted(rows, key=order_key)


def schema_text(sql):
    """A schema text with the spelling a rename may change left out: blanks,
    double quotes round plain names (sqlite3 writes a renamed table "t2",
    this engine t2), blanks before "(" and round commas."""
    sql = " ".join(sql.split())
    sql = re.sub(r'"([A-Za-z_][A-Za-z0-9_]*)"', r"\1", sql)
    sql = re.sub(r"\s*\(\s*", "(", sql)
    return re.sub(r"\s*,\s*", ",", sql)


def typed_tables(path):
    """Schema and every table's typed rows (rowid order), as sqlite3 reads them."""
    con = sqlite3.connect(path)
    try:
        con.text_factory = lambda b: b.decode("utf-8", "surrogateescape")
        schema = [tuple(schema_text(x) if isinstance(x, str) else x for x in row) for row in con.execute(
            "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")]
        data = {}
        for kind, name, _, sql in schema:
            if kind != "table" or name.startswith("sqlite_"):
                continue
            without = "WITHOUT ROWID" in (sql or "").upper()
            q = 'SELECT * FROM "%s"' % name.replace('"', '""')
            rows = con.execute(q + ("" if without else " ORDER BY rowid")).fetchall()
            data[name] = [tuple(tag(v) for v in row) for row in rows]
            if without:
                data[name] = sort_rows(data[name])
        seq = []
        if any(n == "sqlite_sequence" for _, n, _, _ in schema):
            seq = sorted(con.execute("SELECT name, seq FROM sqlite_sequence").fetchall())
        return schema, data, seq
    finally:
        con.close()


def integrity(path):
    con = stock_connect(path)
    try:
        return "\n".join(r[0] for r in con.execute("PRAGMA integrity_check").fetchall())
    except sqlite3.Error as e:
        return "integrity_check failed: %s" % e
    finally:
        con.close()


def like_matches_blobs():
    """False for a build with SQLITE_LIKE_DOESNT_MATCH_BLOBS (Debian's)."""
    con = sqlite3.connect(":memory:")
    try:
        return con.execute("SELECT X'6162' LIKE 'ab'").fetchone()[0] == 1
    finally:
        con.close()


LIKE_HELPER = None if like_matches_blobs() else sqlite3.connect(":memory:")


def stock_like(pattern, value, escape=None):
    """LIKE as a stock sqlite3 build has it, where a BLOB is matched as its
    text up to a NUL byte; the matching itself is still sqlite3's."""
    def text(x):
        return x.split(b"\0", 1)[0] if isinstance(x, bytes) else x
    sql = "SELECT CAST(? AS TEXT) LIKE CAST(? AS TEXT)" + (" ESCAPE ?" if escape is not None else "")
    args = (text(value), text(pattern)) + ((escape,) if escape is not None else ())
    return LIKE_HELPER.execute(sql, args).fetchone()[0]


def stock_connect(path, **options):
    """A connection whose LIKE is a stock build's, in every role (fixture,
    oracle, integrity_check): a partial index's WHERE with LIKE must read the
    same to all of them, or sqlite3 finds its own index entries wrong."""
    con = sqlite3.connect(path, **options)
    if LIKE_HELPER is not None:
        con.create_function("like", 2, stock_like, deterministic=True)
        con.create_function("like", 3, stock_like, deterministic=True)
    return con


def oracle(path, statements):
    """sqlite3's answers: ("rows", [tagged rows]) | ("changes", n) | ("error", text)."""
    con = stock_connect(path, isolation_level=None)
    con.text_factory = lambda b: b.decode("utf-8", "surrogateescape")
    out = []
    try:
        for sql, is_query, _ in statements:
            before = con.total_changes
            try:
                cur = con.execute(sql)
                rows = cur.fetchall()
                if is_query:
                    out.append(("rows", [tuple(tag(v) for v in row) for row in rows]))
                else:
                    out.append(("changes", con.total_changes - before))
            except (sqlite3.Error, OverflowError, ValueError) as e:
                out.append(("error", str(e)))
    finally:
        con.close()  # an open transaction is dropped, as zdev drops it
    return out


def engine(zdev, path, statements):
    r = subprocess.run([zdev, "sql", "--typed", path] + [s for s, _, _ in statements], capture_output=True,
                       text=True, errors="surrogateescape", timeout=60)
    lines = r.stdout.splitlines()
    if len(lines) != len(statements) or r.returncode not in (0, 1):
        raise Failure("crash", -1, "zdev exit %d, %d lines for %d statements: %s" % (
            r.returncode, len(lines), len(statements), (r.stdout + r.stderr)[-2000:]))
    out = []
    for (sql, is_query, _), line in zip(statements, lines):
        v = json.loads(line, object_pairs_hook=list)
        if isinstance(v, list) and v and isinstance(v[0], tuple) and v[0][0] == "error":
            out.append(("error", v[0][1]))
        elif is_query:
            out.append(("rows", [tuple(tag(x) for _, x in row) for row in v]))
        else:
            out.append(("changes", dict(v)["changes"]))
    return out


def without_indexes(sql, primary=None):
    """The statement with NOT INDEXED after every table it reads, and a
    bare "IN (SELECT c FROM t)" given a WHERE: sqlite3 otherwise searches t
    itself for the IN (by rowid, or by an index NOT INDEXED does not stop).
    A WITHOUT ROWID table (primary: its name -> its primary key's index) is
    read INDEXED BY its primary key, since NOT INDEXED leaves it free to scan
    another index that covers the query."""
    primary = primary or {}

    def forbid(m):
        name = primary.get(m.group(2))
        return m.group(0) + (" INDEXED BY %s" % name if name else " NOT INDEXED")
    sql = re.sub(r"\b(FROM|JOIN)\s+(t\d+)(\s+AS\s+\w+)?", forbid, sql)
    sql = re.sub(r"(\(SELECT (?:[\w.]+|\"[^\"]*\") FROM t\d+(?: AS \w+)? (?:NOT INDEXED|INDEXED BY \w+))\)",
                 r"\1 WHERE 1)", sql)
    return scanned_where(sql)


def scanned_where(sql):
    """Every WHERE and ON condition wrapped in CASE WHEN 1 THEN (...) END:
    the same truth, but no search by rowid (which NOT INDEXED does not stop)
    can be driven by it."""
    upper = sql.upper()
    ends = ("WHERE", "ON", "GROUP BY", "ORDER BY", "LIMIT", "HAVING", "JOIN", "LEFT", "INNER", "CROSS", "RIGHT",
            "FULL")
    depth, quote = 0, None
    open_spans = []  # [start, depth] of conditions not yet closed
    points = []  # (position, text to insert)

    def close(at, deeper_than):
        while open_spans and open_spans[-1][1] >= deeper_than:
            points.append((at, ") END "))
            open_spans.pop()

    for i, ch in enumerate(sql):
        if quote:
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch == "(":
            depth += 1
        elif ch == ")":
            close(i, depth)
            depth -= 1
        elif (i == 0 or not (sql[i - 1].isalnum() or sql[i - 1] in "_.")):
            word = next((w for w in ends if upper.startswith(w, i) and not (
                i + len(w) < len(sql) and (sql[i + len(w)].isalnum() or sql[i + len(w)] == "_"))), None)
            if word:
                close(i, depth)
                if word in ("WHERE", "ON"):
                    points.append((i + len(word), " CASE WHEN 1 THEN ("))
                    open_spans.append([i, depth])
    close(len(sql), 0)
    for at, text in sorted(points, key=lambda p: p[0], reverse=True):
        sql = sql[:at] + text + sql[at:]
    return sql


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def run_case(zdev, work, steps, counter=None):
    """Runs the steps; raises Failure at the first difference."""
    ours, theirs = os.path.join(work, "ours.db"), os.path.join(work, "theirs.db")
    for p in (ours, theirs):
        if os.path.exists(p):
            os.remove(p)
    for i, step in enumerate(steps):
        kind, statements = step[0], step[1]
        expect = step[2] if len(step) > 2 else "any"
        if kind == "empty":
            # Both copies start as files of 0 bytes, as touch makes them.
            for p in (ours, theirs):
                open(p, "wb").close()
            continue
        if kind == "setup":
            con = stock_connect(theirs, isolation_level=None)
            for sql, _, _ in statements:
                if sql.rstrip().endswith(";"):
                    con.executescript(sql)  # a fixture script: it must run whole
                    continue
                try:
                    con.execute(sql)
                except sqlite3.Error:
                    pass  # a random statement sqlite3 refuses: the fixture goes on without it
            con.close()
            shutil.copyfile(theirs, ours)
            continue
        ours_before, theirs_before = read(ours), read(theirs)
        got = engine(zdev, ours, statements)
        want = oracle(theirs, statements)
        if counter is not None:
            counter[0] += len(statements)
        refused = [g[1] for g in got if g[0] == "error"]
        if expect.startswith("run") and refused:
            raise Failure("refused", i, "%s\n  must run, refused: %s" % ("; ".join(s for s, _, _ in statements), refused[0]))
        if expect == "refuse" and not refused:
            raise Failure("ran", i, "%s\n  must be refused, answered %s" % ("; ".join(s for s, _, _ in statements), got))
        before = (ours_before, theirs_before)
        try:
            check_step(i, statements, expect, got, want, ours, theirs, before)
        except Failure as first:
            if expect != "any":
                raise
            if first.kind in ("rows", "sqldiff") and random_rowids_taken(
                    theirs_before, statements, os.path.join(work, "before.db")) and (
                    rows_without_rowids(ours) == rows_without_rowids(theirs)):
                # A table had the largest rowid, so sqlite3 drew random
                # rowids for the new rows: the copies may differ in those.
                shutil.copyfile(theirs, ours)
                continue
            # sqlite3's answer or change can depend on its plan (the order
            # an index gives a float sum; NOT IN through a DESC index, which
            # overlooks a NULL; a search by rowid, which takes a REAL as a
            # rowid only when it is whole and below 2^51, so REAL -2^63
            # finds no INTEGER -2^63 there but equals it in a comparison).
            # The same statements with those searches forbidden, on the same
            # file, are an outcome of sqlite3's too. Counted apart.
            theirs_after = read(theirs)
            write(theirs, theirs_before)
            primary = primary_key_indexes(theirs)
            plain = oracle(theirs, [(without_indexes(s, primary), q, o) for s, q, o in statements])
            try:
                check_step(i, statements, expect, got, plain, ours, theirs, before)
            except Failure:
                write(theirs, theirs_after)
                raise first
            if counter is not None and len(counter) > 1:
                counter[1] += 1


def primary_key_indexes(path):
    """WITHOUT ROWID table name -> the index that holds its rows."""
    con = sqlite3.connect(path)
    try:
        out = {}
        for (name,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                   "sql LIKE '%WITHOUT ROWID%'").fetchall():
            for row in con.execute('PRAGMA index_list("%s")' % name).fetchall():
                if row[3] == "pk":
                    out[name] = row[1]
        return out
    finally:
        con.close()


def random_rowids_taken(image, statements, path):
    """True when the step inserts into a database (image: its bytes) where
    some table holds rowid 2^63-1: sqlite3 then gives new rows random rowids.
    path: a scratch file."""
    if not any(sql.upper().startswith("INSERT") for sql, _, _ in statements):
        return False
    write(path, image)
    con = sqlite3.connect(path)
    try:
        for (name,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE "
                                   "'%WITHOUT ROWID%' AND name NOT LIKE 'sqlite_%'").fetchall():
            if con.execute('SELECT max(rowid) FROM "%s"' % name).fetchone()[0] == 2 ** 63 - 1:
                return True
        return False
    finally:
        con.close()
        os.remove(path)


def rows_without_rowids(path):
    """Every table's typed rows, their rowid (INTEGER PRIMARY KEY) left out, as multisets."""
    con = sqlite3.connect(path)
    try:
        con.text_factory = lambda b: b.decode("utf-8", "surrogateescape")
        out = {}
        for (name,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                   "name NOT LIKE 'sqlite_%'").fetchall():
            info = con.execute('PRAGMA table_info("%s")' % name).fetchall()
            pks = [c for c in info if c[5]]
            ipk = pks[0][1] if len(pks) == 1 and pks[0][2].upper() == "INTEGER" else None
            cols = ", ".join('"%s"' % c[1] for c in info if c[1] != ipk) or "1"
            out[name] = sort_rows([tuple(tag(v) for v in r) for r in con.execute('SELECT %s FROM "%s"' % (cols, name))])
        return out
    finally:
        con.close()


def check_step(i, statements, expect, got, want, ours, theirs, before):
    """Compares one step's outcome with sqlite3's (want); raises Failure."""
    ours_before, theirs_before = before
    diverged = inconclusive = False
    for j, ((sql, is_query, ordered), g, w) in enumerate(zip(statements, got, want)):
        if diverged:
            break  # the two copies no longer hold the same: nothing after compares
        if w[0] == "error" and "user-defined function raised exception" in w[1]:
            # The oracle's own LIKE (stock_like) could not read a value (text
            # that is not UTF-8): no verdict on this step.
            diverged = inconclusive = True
            continue
        if g[0] == "error":
            if w[0] != "error":
                diverged = True  # refused where sqlite3 ran it: allowed, but the states part
            continue
        if w[0] == "error":
            raise Failure("accepted", i, "%s\n  engine: %s\n  sqlite3 refused: %s" % (sql, str(g)[:300], w[1]))
        if is_query:
            a, b = g[1], w[1]
            ok = same_rows(a, b) if ordered else same_rows(sort_rows(a), sort_rows(b))
            if not ok and not ordered and len(a) == len(b):
                # Equal-by-value numbers of two types sort apart only by type.
                ok = same_rows(sorted(a, key=repr), sorted(b, key=repr))
            if not ok:
                raise Failure("answer", i, "%s\n  engine:  %s\n  sqlite3: %s" % (sql, shown(a), shown(b)))
        elif g[1] != w[1] and not diverged:
            raise Failure("changes", i, "%s\n  engine: %s changes, sqlite3: %s" % (sql, g[1], w[1]))
    if diverged:
        if len(statements) == 1 and read(ours) != ours_before and not inconclusive:
            raise Failure("untouched", i, "%s\n  refused (%s) but the file changed" % (statements[0][0], got[0][1]))
        write(ours, ours_before)
        write(theirs, theirs_before)
        return
    if len(statements) == 1 and got[0][0] == "error" and read(ours) != ours_before:
        raise Failure("untouched", i, "%s\n  refused (%s) but the file changed" % (statements[0][0], got[0][1]))
    if read(ours) == ours_before and read(theirs) == theirs_before:
        return
    check = integrity(ours)
    if check != "ok":
        raise Failure("integrity", i, "%s\n  %s" % ("; ".join(s for s, _, _ in statements), check[:1500]))
    if expect == "run-random-rowid":
        # sqlite3 draws a random rowid here: the copies may differ in it,
        # not in how many rows they hold.
        mine, yours = typed_tables(ours), typed_tables(theirs)
        if {n: len(r) for n, r in mine[1].items()} != {n: len(r) for n, r in yours[1].items()}:
            raise Failure("rows", i, "%s\n  row counts differ" % statements[0][0])
        shutil.copyfile(theirs, ours)
        return
    mine, yours = typed_tables(ours), typed_tables(theirs)
    if mine != yours:
        what = "schema" if mine[0] != yours[0] else ("rows" if mine[1] != yours[1] else "sqlite_sequence")
        detail = ""
        if what == "schema":
            detail = "\n  engine:  %s\n  sqlite3: %s" % (mine[0], yours[0])
        elif what == "rows":
            for name in sorted(set(mine[1]) | set(yours[1])):
                if mine[1].get(name) != yours[1].get(name):
                    detail = "\n  %s engine:  %s\n  %s sqlite3: %s" % (
                        name, shown(mine[1].get(name) or []), name, shown(yours[1].get(name) or []))
                    break
        raise Failure(what, i, "; ".join(s for s, _, _ in statements) + detail)
    diff = sqldiff(ours, theirs)
    if diff:
        raise Failure("sqldiff", i, "%s\n  %s" % ("; ".join(s for s, _, _ in statements), diff[:1500]))


def shrink(zdev, work, steps, kind, budget=300):
    """The shortest list of steps (greedy removal, halving chunks) that still
    fails with the same kind of failure."""

    def fails(candidate):
        try:
            run_case(zdev, work, candidate)
        except Failure as f:
            return f.kind == kind
        except Exception:
            return False
        return False

    n = 2
    tries = 0
    while len(steps) >= 2 and tries < budget:
        chunk = max(1, len(steps) // n)
        removed = False
        for start in range(0, len(steps), chunk):
            tries += 1
            candidate = steps[:start] + steps[start + chunk:]
            if candidate and fails(candidate):
                steps = candidate
                n = max(n - 1, 2)
                removed = True
                break
            if tries >= budget:
                break
        if not removed:
            if chunk == 1:
                break
            n = min(len(steps), n * 2)
    return steps


def script(steps):
    lines = []
    for kind, statements in steps:
        for sql, _, _ in statements:
            lines.append("%s %s;" % ("-- setup (sqlite3):" if kind == "setup" else "", sql))
    return "\n".join(l.strip() for l in lines)


# ---- the reproducers of known faults: (name, setup script, [(statement,
# "run" | "refuse" | "run-random-rowid")], start from a 0-byte file)

R, X = "run", "refuse"
EDGE_ROWS = ("CREATE TABLE t(a, b INT, c REAL, d TEXT, e NUMERIC);"
             "INSERT INTO t(a) VALUES (NULL), ('12'), ('1.5'), ('1.5x'), (' 1e3'), ('abc'), ('0x10'), (X'3132'),"
             " (9223372036854775807), (-9223372036854775808), (2.5), (7), (-0.0), (1e308);")
REPRODUCERS = [
    ("ddl refused", "CREATE TABLE t(a);", [(sql, X) for sql in [
        "CREATE TABLE n(a, a)", "CREATE TABLE n(a, b) STRICT", "CREATE TABLE n(a INTEGER, b FOO) STRICT",
        "CREATE TABLE n(a INTEGER PRIMARY KEY, b INTEGER PRIMARY KEY)", "CREATE TABLE n(a AS (1))",
        "CREATE TABLE n(x INT GENERATED ALWAYS AS (x))", "CREATE TABLE n(a CHECK (nosuch > 0))",
        "CREATE TABLE n(a COLLATE foo)", "ALTER TABLE t ADD COLUMN b COLLATE foo",
        "CREATE INDEX i ON t(a COLLATE foo)", "ALTER TABLE t RENAME TO sqlite_x", "ALTER TABLE t RENAME TO T"]]
     + [("CREATE TABLE s(a INT, b TEXT) STRICT", R), ("CREATE TABLE c(a CHECK (c.a > 0 AND a < 9))", R)], False),
    ("add column default takes the affinity",
     "CREATE TABLE t(a); INSERT INTO t VALUES(1); ALTER TABLE t ADD COLUMN b TEXT DEFAULT 0;"
     "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT '5'; ALTER TABLE t ADD COLUMN d DEFAULT 2.0;",
     [("SELECT a, b, c, d FROM t", R), ("UPDATE t SET a = 2", R), ("INSERT INTO t(a) VALUES(3)", R)], False),
    ("integer primary key values",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, v); CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v);",
     [("INSERT INTO t VALUES(0, 'a')", R), ("INSERT INTO t VALUES(1, 'b')", R), ("INSERT INTO t VALUES(-5, 'c')", R),
      ("INSERT INTO t VALUES(2.5, 'd')", X), ("INSERT INTO t VALUES('abc', 'e')", X),
      ("INSERT INTO t VALUES('7', 'f')", R), ("INSERT INTO t(v) VALUES('g')", R),
      ("INSERT INTO a VALUES(-3, 'a')", R), ("INSERT INTO a(v) VALUES('b')", R),
      ("UPDATE t SET id = id - 100 WHERE v = 'b'", R),
      ("INSERT INTO t VALUES(9223372036854775807, 'm')", R), ("INSERT INTO t(v) VALUES('n')", "run-random-rowid"),
      ("INSERT INTO a VALUES(9223372036854775807, 'm')", R), ("INSERT INTO a(v) VALUES('n')", X)], False),
    ("arithmetic in UPDATE", EDGE_ROWS,
     [("UPDATE t SET b = a + 1, c = a * 2, d = a - 1", R), ("UPDATE t SET e = a * -1", R),
      ("UPDATE t SET b = b * 9223372036854775807", R), ("UPDATE t SET a = a - 1", R)], False),
    ("real 2^63 stays real", "CREATE TABLE t(a INTEGER, b NUMERIC, c);",
     [("INSERT INTO t VALUES(-9223372036854775808.0, -9223372036854775808.0, 1)", R),
      ("INSERT INTO t VALUES(9223372036854775808.0, 9.3e18, 2)", R), ("INSERT INTO t VALUES(-9223372036854775808, 9223372036854775808, 1e-5)", R), ("SELECT a, b FROM t", R)], False),
    ("constraint collations decide keys",
     "CREATE TABLE k(a TEXT, UNIQUE(a COLLATE NOCASE)); CREATE TABLE r(a TEXT, b, UNIQUE(a, b COLLATE RTRIM));"
     "CREATE TABLE p(a TEXT, b, PRIMARY KEY(a COLLATE NOCASE DESC));"
     "CREATE TABLE g(a TEXT COLLATE NOCASE, UNIQUE(a), UNIQUE(a COLLATE BINARY));"
     "INSERT INTO k VALUES ('x'); INSERT INTO r VALUES ('x', 'p'); INSERT INTO p VALUES ('x', 1);"
     "INSERT INTO g VALUES ('x');",
     [("INSERT INTO k VALUES ('y')", R), ("INSERT INTO k VALUES ('X')", X), ("UPDATE k SET a = 'Y' WHERE a = 'x'", X),
      ("UPDATE k SET a = 'Z' WHERE a = 'x'", R), ("INSERT INTO r VALUES ('x', 'p  ')", X),
      ("INSERT INTO r VALUES ('X', 'p')", R), ("INSERT INTO p VALUES ('X', 2)", X), ("INSERT INTO p VALUES ('y', 2)", R),
      ("INSERT INTO g VALUES ('X')", X), ("SELECT a FROM g WHERE a = 'X'", R), ("DELETE FROM k WHERE a = 'y'", R),
      ("INSERT INTO k VALUES ('Y')", R), ("SELECT a FROM k ORDER BY a", R)], False),
    ("without rowid and repeated columns", "CREATE TABLE w(a PRIMARY KEY, b) WITHOUT ROWID; CREATE TABLE t(a, b);",
     [("INSERT INTO w VALUES(1, 2)", X), ("INSERT INTO w(b) VALUES(2)", X), ("INSERT INTO t(a, a) VALUES(1, 2)", X)],
     False),
    ("NULL comparisons and empty subqueries",
     "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 1), (NULL, 2), ('x', 3); CREATE TABLE e(z);",
     [("SELECT b FROM t WHERE a <> NULL", R), ("SELECT b FROM t WHERE a = NULL OR b = 3", R),
      ("SELECT b FROM t WHERE a <= NULL", R), ("SELECT b FROM t WHERE a NOT IN (SELECT z FROM e)", R),
      ("DELETE FROM t WHERE a <> NULL", R), ("DELETE FROM t WHERE a NOT IN (SELECT z FROM e)", R)], False),
    ("names", "CREATE TABLE t1(b INT); INSERT INTO t1 VALUES (1), (2), (3); CREATE TABLE t2(b, c);",
     [("SELECT (SELECT count(*) FROM t1 AS x WHERE x.b < t1.b) FROM t1", X),
      ("SELECT b FROM t1 JOIN t2 ON t1.b = t2.b", X), ("SELECT x.b FROM t1 AS x WHERE t1.b = 1", X),
      ("SELECT c FROM t1 JOIN t2 ON t1.b = t2.b", R)], False),
    ("comparison affinity",
     "CREATE TABLE p(a INT); CREATE TABLE q(b TEXT); CREATE TABLE v(a VARCHAR(10)); CREATE TABLE bl(z);"
     "INSERT INTO p VALUES (10), (2); INSERT INTO q VALUES ('0'), ('10');"
     "INSERT INTO v VALUES ('1.5'), ('x'), (7), ('-9223372036854775808');"
     "INSERT INTO bl VALUES (X'FF00'), ('a');",
     [("SELECT p.a, q.b FROM p JOIN q ON p.a < q.b", R), ("SELECT p.a, q.b FROM p JOIN q ON p.a = q.b", R),
      ("SELECT p.a, q.b FROM p LEFT JOIN q ON q.b > p.a", R), ("SELECT a FROM p WHERE a > (SELECT b FROM q WHERE b = '0')", R),
      ("SELECT b FROM q WHERE b IN (SELECT a FROM p)", R), ("WITH s AS (SELECT a FROM v) SELECT a FROM s WHERE a <= 7", R),
      ("WITH s AS (SELECT a FROM v WHERE a = -9223372036854775808) SELECT a FROM s", R),
      ("SELECT z FROM bl WHERE z IN (SELECT z FROM bl)", R), ("SELECT z FROM bl WHERE z = (SELECT max(z) FROM bl)", R)],
     False),
    ("functions and LIKE",
     "CREATE TABLE t(a, r REAL); INSERT INTO t VALUES ('é', 7), ('漢字', 1e100), ('ab', 0.1), (X'616200FF', -0.0), ('x', 5);",
     [("SELECT a, max(a) FROM t GROUP BY a HAVING max(a) < 1", R), ("SELECT r FROM t WHERE length(r) = 3", R),
      ("SELECT a FROM t WHERE a LIKE '_'", R), ("SELECT a FROM t WHERE a LIKE '__'", R),
      ("SELECT a FROM t WHERE a LIKE 'ab'", R), ("SELECT a FROM t WHERE a NOT LIKE '%b'", R)], False),
    ("right and full joins", "CREATE TABLE p(a); CREATE TABLE q(b);",
     [("SELECT a, b FROM p RIGHT JOIN q ON a = b", X), ("SELECT a, b FROM p FULL JOIN q ON a = b", X),
      ("SELECT a, b FROM p AS x FULL OUTER JOIN q AS y ON a = b", X)], False),
    ("a 0-byte file is an empty database", "",
     [("SELECT a FROM t", X), ("INSERT INTO t VALUES (1)", X), ("CREATE TABLE t(a)", R),
      ("INSERT INTO t VALUES (1)", R), ("SELECT a FROM t", R)], True),
    ("the row a group's plain columns come from",
     "CREATE TABLE t(k, v, w); INSERT INTO t VALUES (0, 1, NULL), (0.0, 2, NULL), (1, 5, 1), (1.0, 5, NULL);",
     [("SELECT k, count(*) FROM t GROUP BY k", R), ("SELECT k, min(v) FROM t GROUP BY k", R),
      ("SELECT k, max(v) FROM t GROUP BY k", R), ("SELECT k, min(w), max(w) FROM t GROUP BY k", R),
      ("SELECT k, max(v), min(w) FROM t GROUP BY k", R), ("SELECT k, min(w), max(v) FROM t GROUP BY k", R),
      ("SELECT k, max(v) FROM t GROUP BY k HAVING min(v) > 0", R),
      ("SELECT k, min(v), max(v), min(v) FROM t GROUP BY k", R)], False),
    ("a SUM that overflows fails the query, also in a group HAVING drops",
     "CREATE TABLE t(k, v); INSERT INTO t VALUES (1, 9223372036854775807), (1, 1), (2, 5);",
     [("SELECT k, count(*), sum(v) FROM t GROUP BY k HAVING count(*) < 2", X),
      ("SELECT k, count(DISTINCT v), sum(v) FROM t GROUP BY k HAVING count(*) < 2", X),
      ("SELECT k, sum(v) FROM t WHERE v < 9 GROUP BY k HAVING count(*) < 2", R)], False),
    ("partial and expression indexes kept up to date",
     "CREATE TABLE t(a, b TEXT COLLATE NOCASE, c INTEGER PRIMARY KEY, d REAL); CREATE INDEX ip ON t(a) WHERE a > 0;"
     "CREATE INDEX ie ON t(b + 1); CREATE INDEX il ON t(lower(b) DESC, a); CREATE INDEX iu ON t(upper(b), d);"
     "CREATE INDEX im ON t(d * 2, c - 1) WHERE b IS NULL OR a BETWEEN 1 AND 5;"
     "CREATE INDEX ic ON t(b COLLATE BINARY) WHERE d IS NOT NULL;"
     "INSERT INTO t(a, b, d) VALUES (1, 'x', NULL), (-1, 'y', 2), (NULL, '12', 0.5), (3, 'Ab', 1e308), (4, 'é', 7);"
     "CREATE TABLE v(a); CREATE UNIQUE INDEX vu ON v(a + 0) WHERE typeof(a) = 'integer'; CREATE UNIQUE INDEX vl ON v(lower(a)) WHERE a <> 'k';"
     "INSERT INTO v VALUES (1), (2), ('A'), ('k');"
     "CREATE TABLE u(a, b); CREATE INDEX ua ON u(abs(a)); CREATE INDEX ub ON u(b) WHERE b LIKE 'a%' AND length(b) > 1;"
     "INSERT INTO u VALUES (1, 'ab'); CREATE TABLE r(a DOUBLE, b); CREATE UNIQUE INDEX ru ON r(upper(a), b);"
     "CREATE INDEX rw ON r(b) WHERE typeof(a) = 'real'; INSERT INTO r VALUES ('0', NULL), (2.5, 1), (7, 2);",
     [("INSERT INTO t(a, b, d) VALUES (2, 'Z', 1), (0, 1.5, NULL), (6, '9223372036854775807', -3)", R),
      ("UPDATE t SET a = a - 1", R), ("UPDATE t SET b = 'Q', d = 2.5 WHERE c = 2", R), ("DELETE FROM t WHERE a = 0", R),
      ("UPDATE t SET c = c + 10 WHERE a > 1", R), ("INSERT INTO t(b) VALUES (NULL), ('x')", R),
      ("DELETE FROM t WHERE b IS NULL", R),
      ("INSERT INTO v VALUES ('a')", X), ("INSERT INTO v VALUES ('K'), (3)", R), ("INSERT INTO v VALUES ('k')", R),
      ("UPDATE v SET a = a + 1 WHERE typeof(a) = 'integer'", X), ("UPDATE v SET a = a + 10 WHERE typeof(a) = 'integer'", R),
      ("DELETE FROM v WHERE a = 12", R), ("INSERT INTO v VALUES (12)", R),
      ("INSERT INTO u VALUES (2, 'x')", X), ("DELETE FROM u", R),
      ("UPDATE r SET b = 3 WHERE a > 1", R), ("UPDATE r SET b = 4 WHERE a = 2.5", R), ("INSERT INTO r VALUES (0, 1)", R)],
     False),
    ("VIRTUAL generated columns have no record slot",
     "CREATE TABLE h(a INTEGER, v AS (a * 10), e REAL, s INT AS (a + 1) STORED, w TEXT AS (lower(e)), "
     "x AS (upper(a) || 'z')); INSERT INTO h(a, e) VALUES (2, 2.5), (NULL, 3), ('x', -1);"
     "CREATE TABLE k(x); INSERT INTO k VALUES (2.5), (20), (3), (9);",
     [("SELECT a, v, e, s, w FROM h", R), ("SELECT a FROM h WHERE v = 20 OR w = '3.0'", R),
      ("SELECT k.x FROM k JOIN h ON k.x = h.v", X), ("SELECT x FROM h", X),
      ("DELETE FROM k WHERE x IN (SELECT e FROM h)", R), ("UPDATE h SET a = 3", X)], False),
    ("NaN from sums of infinities is NULL",
     "CREATE TABLE t(g, a REAL); INSERT INTO t VALUES (1, 1e999), (1, -1e999), (2, 5);"
     "CREATE TABLE k(v); INSERT INTO k VALUES (1), (2);",
     [("SELECT v FROM k WHERE v <> (SELECT total(a) FROM t WHERE g = 1)", R),
      ("SELECT v FROM k WHERE v < (SELECT avg(a) FROM t WHERE g = 1)", R),
      ("SELECT g, sum(a) FROM t GROUP BY g HAVING sum(a) < 100", R),
      ("SELECT g, total(a) FROM t GROUP BY g ORDER BY 2", R),
      ("DELETE FROM k WHERE v <> (SELECT total(a) FROM t WHERE g = 1)", R)], False),
    ("infinite literals inside subqueries and WITH",
     "CREATE TABLE t(a REAL, b); INSERT INTO t VALUES (1e999, 1), (-1e999, 2), (1.5, 3);",
     [("SELECT b FROM t WHERE a IN (SELECT a FROM t WHERE a = 1e999)", R),
      ("WITH s AS (SELECT a, b FROM t WHERE a = -1.8e308) SELECT b FROM s", R),
      ("SELECT b FROM t WHERE a = (SELECT max(a) FROM t WHERE a < 1e999)", R),
      ("DELETE FROM t WHERE b IN (SELECT b FROM t WHERE a = 1.8e308)", R)], False),
    ("a REAL default read as TEXT by rows older than its column is spelled as written",
     "CREATE TABLE t(a); INSERT INTO t VALUES (1); ALTER TABLE t ADD COLUMN b TEXT DEFAULT 1.50;"
     "ALTER TABLE t ADD COLUMN c VARCHAR(10) DEFAULT 1e999; ALTER TABLE t ADD COLUMN d TEXT DEFAULT (-0.0);",
     [("SELECT a, b, c, d FROM t", R), ("SELECT a FROM t WHERE c IN (SELECT c FROM t WHERE c = 1.8e308)", R),
      ("UPDATE t SET a = 2", R), ("INSERT INTO t(a) VALUES (3)", R), ("SELECT a, b, c, d FROM t", R)], False),
    ("renames follow REFERENCES",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, p REFERENCES t(id), q INT REFERENCES [t] (id));"
     "CREATE TABLE c(x REFERENCES t(id), y, FOREIGN KEY(y) REFERENCES T(ID)); CREATE TABLE d(z REFERENCES t);"
     "CREATE TABLE e(u REFERENCES t(id), id);",
     [("ALTER TABLE e RENAME COLUMN id TO w", R), ("ALTER TABLE t RENAME TO t2", R),
      ("ALTER TABLE t2 RENAME COLUMN id TO k", R),
      ("ALTER TABLE t2 RENAME TO t", R), ("ALTER TABLE c RENAME COLUMN x TO w", R)], False),
    ("other schema objects are checked before a change",
     "CREATE TABLE t(a); CREATE TABLE m(b); CREATE VIEW v AS SELECT * FROM m; DROP TABLE m;"
     "CREATE TABLE u(a); CREATE TABLE log(b);"
     "CREATE TRIGGER tr AFTER DELETE ON u BEGIN INSERT INTO log VALUES (old.a); END; DROP TABLE log;",
     [("ALTER TABLE t RENAME COLUMN a TO z", X), ("ALTER TABLE t RENAME TO t2", X),
      ("DELETE FROM u WHERE a = 5", X), ("UPDATE u SET a = 1 WHERE a = 5", X), ("SELECT a FROM u", R)], False),
    ("min(DISTINCT) and max(DISTINCT) ties: the row a group's plain columns come from",
     "CREATE TABLE t(k, v TEXT COLLATE NOCASE, n); INSERT INTO t VALUES (1, 'Pear', 1), (1.0, 'pear', 1.0),"
     " (1, 'zz', 0), (1.0, NULL, 0.0), (2, NULL, 5), (2.0, NULL, 1), (2, 'x', 5), (2.0, 'X', NULL), (3, 'b', 2),"
     " (3.0, 'a', 2.0), (3, 'B', 1);",
     [("SELECT k, min(DISTINCT n) FROM t GROUP BY k", R), ("SELECT k, max(DISTINCT n) FROM t GROUP BY k", R),
      ("SELECT k, min(DISTINCT v) FROM t GROUP BY k", R), ("SELECT v, min(DISTINCT n) FROM t GROUP BY v", R),
      ("SELECT v, max(DISTINCT n), min(k) FROM t GROUP BY v", R),
      ("SELECT k, max(v), min(DISTINCT n) FROM t GROUP BY k", R)], False),
    ("savepoints opened without BEGIN end with COMMIT or ROLLBACK",
     "CREATE TABLE k(v); INSERT INTO k VALUES (1);",
     [(("SAVEPOINT s", "INSERT INTO k VALUES (2)", "COMMIT"), R),
      (("SAVEPOINT s", "INSERT INTO k VALUES (3)", "SAVEPOINT u", "DELETE FROM k WHERE v = 1", "ROLLBACK"), R),
      (("SAVEPOINT s", "INSERT INTO k VALUES (4)", "END"), R), ("SELECT v FROM k", R)], False),
    # A "." inside a quoted name is the name's: only a "." token qualifies.
    ("a quoted name holding a dot is one name",
     "CREATE TABLE t(b TEXT, \"t.b\" TEXT, \"a.b\" TEXT);"
     "INSERT INTO t VALUES ('plain b', 'dotted t.b', 'dotted a.b'), ('z b', 'a t.b', NULL);"
     "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, \"address.city\" TEXT);"
     "INSERT INTO people VALUES (1, 'ann', 'Oslo'), (2, 'bob', 'Rome'), (3, 'cy', NULL), (4, 'dee', 'a t.b');",
     [('SELECT "t.b" FROM t', R), ("SELECT * FROM t WHERE \"t.b\" = 'dotted t.b'", R), ('SELECT "a.b" FROM t', R),
      ('SELECT "address.city" FROM people', R), ("SELECT name FROM people WHERE \"address.city\" = 'Oslo'", R),
      ('SELECT t."t.b", "t"."t.b", t.b, [t.b], `a.b`, [t].[a.b] FROM t', R),
      ('SELECT b FROM t ORDER BY "t.b" LIMIT 1', R), ('SELECT b FROM t ORDER BY t."t.b" DESC LIMIT 1', R),
      ('SELECT b AS "t.b" FROM t ORDER BY "t.b" LIMIT 1', R), ('SELECT max("t.b"), count("a.b") FROM t', R),
      ('SELECT "t.b", count(*) FROM t GROUP BY "t.b"', R),
      ('SELECT p.name FROM people AS p JOIN t ON t."t.b" = p."address.city"', R),
      ("SELECT name FROM people WHERE \"address.city\" IN (SELECT \"address.city\" FROM people WHERE id = 2)", R),
      ('SELECT x."t.b" FROM t', X), ('SELECT "".b FROM t', X), ('SELECT "" FROM t', X),
      ('UPDATE t SET b = "".b', X), ('SELECT "t.b" FROM t AS x WHERE t."t.b" IS NULL', X),
      ("DELETE FROM t WHERE \"t.b\" = 'plain b'", R),
      ("UPDATE t SET \"a.b\" = 'new' WHERE \"t.b\" = 'dotted t.b'", R),
      ("UPDATE t SET \"t.b\" = \"a.b\", b = \"t.b\" WHERE t.\"t.b\" = 'a t.b'", R),
      ("UPDATE t SET b = t.\"a.b\", \"a.b\" = \"T\".\"t.b\" WHERE \"t.b\" IS NOT NULL", R),
      ("UPDATE t SET b = x.\"a.b\"", X), ("UPDATE t SET b = 'q' WHERE x.b = 'plain b'", X),
      ("DELETE FROM t WHERE \"t\".\"b.x\" = 'plain b'", X),
      ("UPDATE t SET t.b = 'q'", X),
      ("INSERT INTO t(\"t.b\", b) VALUES ('x1', 'y1')", R),
      ("INSERT INTO people(name, \"address.city\") VALUES ('eve', 'Oslo')", R),
      ('CREATE INDEX i1 ON t("t.b")', R), ('CREATE INDEX "p.city" ON people("address.city", name)', R),
      ("SELECT name FROM people WHERE \"address.city\" = 'Oslo' ORDER BY name", R),
      ("DELETE FROM people WHERE people.\"address.city\" = 'Rome'", R),
      ('CREATE TABLE "x.y"("x.y" INT, y TEXT)', R), ("INSERT INTO \"x.y\" VALUES (1, 'a'), (2, 'b')", R),
      ('SELECT "x.y"."x.y", "x.y".y, "x.y" FROM "x.y"', R),
      ("UPDATE \"x.y\" SET y = 'c' WHERE \"x.y\".\"x.y\" = 1", R),
      ('ALTER TABLE t ADD COLUMN "c.d" INT DEFAULT 5', R), ('SELECT "c.d", "t.b" FROM t', R),
      ('ALTER TABLE t RENAME COLUMN "a.b" TO "e.f"', R), ('SELECT "e.f" FROM t', R)], False),
    # Nor is "a.b" or "x b" a mention of b to the checks before a rename.
    ("a rename beside quoted names that hold the column's name",
     'CREATE TABLE t(b TEXT, "t.b" TEXT, "x b" INT, f INT CHECK (f <> 0)); CREATE TABLE u(k);'
     'CREATE VIEW v AS SELECT "t.b", "x b" FROM t; CREATE TABLE w(c, "u.k" CHECK ("u.k" > 0));',
     [("ALTER TABLE t RENAME COLUMN b TO c", R), ("ALTER TABLE u RENAME COLUMN k TO m", R),
      ("ALTER TABLE t RENAME COLUMN f TO h", R), ("ALTER TABLE t RENAME COLUMN \"t.b\" TO d", X)], False),
    # A word of a table's text equal to the column's name (a type, KEY of
    # PRIMARY KEY, the table's own name, a DEFAULT's bare word, a string)
    # is no mention; a real one (a CHECK, a generated column, a constraint's
    # list, an index's list and WHERE) follows the rename.
    ("renames the words of a table's text do not hold back",
     "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT); INSERT INTO settings VALUES ('k', 'v');"
     "CREATE TABLE kv(id INTEGER PRIMARY KEY, key TEXT, value TEXT, UNIQUE(value, 'key' COLLATE NOCASE));"
     "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT CHECK ('text' <> CAST(text AS text)));"
     "CREATE TABLE ev(id INTEGER PRIMARY KEY, date DATE, time TIME); CREATE TABLE tag(id INTEGER PRIMARY KEY, tag TEXT);"
     "CREATE TABLE f(id INTEGER PRIMARY KEY, data BLOB, blob INT DEFAULT blob); CREATE VIEW vt AS SELECT id FROM tag;"
     "CREATE TABLE k(a INT CHECK (a > 0 AND k.a < 99), b, PRIMARY KEY(\"b\", a),"
     " UNIQUE('a'), FOREIGN KEY(a) REFERENCES k(b)); INSERT INTO k VALUES (1, 2);"
     "CREATE INDEX ki ON k(a DESC, 'b') WHERE a > 0; CREATE INDEX ke ON kv(abs(id) + length(key), value);"
     "CREATE INDEX si ON settings(lower('key'), key COLLATE NOCASE) WHERE key <> 'key';",
     [("ALTER TABLE settings RENAME COLUMN key TO name", R), ("ALTER TABLE kv RENAME COLUMN key TO k", R),
      ("ALTER TABLE notes RENAME COLUMN text TO body", R), ("ALTER TABLE ev RENAME COLUMN date TO day", R),
      ("ALTER TABLE tag RENAME COLUMN tag TO name", R), ("ALTER TABLE f RENAME COLUMN blob TO b", R),
      ("SELECT name, value FROM settings", R), ("ALTER TABLE k RENAME COLUMN a TO z", R),
      ("ALTER TABLE k RENAME COLUMN b TO y", R), ("INSERT INTO k VALUES (0, 3)", X), ("INSERT INTO k VALUES (5, 3)", R),
      ("SELECT z, y FROM k WHERE z > 0 ORDER BY z", R)], False),
    # A view reads a renamed column through another view's "*" too, and a
    # trigger through either; sqlite3 refuses what would break them.
    ("renames beside views over * and triggers reading through them",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c); INSERT INTO t VALUES (1, 'x', 2);"
     "CREATE VIEW v1 AS SELECT * FROM t; CREATE VIEW v2 AS SELECT b FROM v1; CREATE VIEW v3(p, q, r) AS SELECT * FROM t;"
     "CREATE VIEW v4 AS SELECT q FROM v3; CREATE TABLE u(x); CREATE TABLE log(b, c);"
     "CREATE TRIGGER tr AFTER INSERT ON u BEGIN INSERT INTO log(b) SELECT c FROM v1; END;"
     "CREATE TABLE s(a INTEGER PRIMARY KEY, b); CREATE VIEW w1 AS SELECT s.* FROM s; CREATE VIEW w2 AS SELECT * FROM w1;"
     "CREATE TRIGGER ts AFTER INSERT ON u BEGIN INSERT INTO log VALUES ((SELECT b FROM w2), new.x); END;",
     [("ALTER TABLE t RENAME COLUMN b TO z", X), ("ALTER TABLE t RENAME COLUMN c TO d", X),
      ("ALTER TABLE t RENAME COLUMN a TO id", R),
      ("ALTER TABLE s RENAME COLUMN b TO z", X), ("ALTER TABLE s RENAME COLUMN a TO k", R),
      ("ALTER TABLE log RENAME COLUMN b TO e", X), ("ALTER TABLE log RENAME COLUMN c TO e", R)], False),
    # seed 600662: sqlite3 rounds a tie at the 15th digit its own way
    ("real to text at a 15th-digit tie", "CREATE TABLE t(a TEXT);",
     [("INSERT INTO t(a) VALUES (-2999999999999235.0), (2873081648399115.0), (6.630529420044765e+225)", R),
      ("SELECT a FROM t WHERE a < '3' AND length(a) = 21", R)], False),
]


def reproducer_steps(setup, statements, empty):
    steps = [("empty", [])] if empty else []
    if setup:
        steps.append(("setup", [(setup, False, False)]))
    for sql, expect in statements:
        # A tuple of statements runs in one call (a savepoint script).
        group = list(sql) if isinstance(sql, tuple) else [sql]
        steps.append(("test", [(s, s.upper().startswith(("SELECT", "WITH")), False) for s in group], expect))
    return steps


def run_reproducers(zdev, work):
    failed = 0
    for name, setup, statements, empty in REPRODUCERS:
        try:
            run_case(zdev, work, reproducer_steps(setup, statements, empty))
        except Failure as f:
            failed += 1
            print("%s: %s" % (name, f))
    print("%d reproducer groups, %d failed" % (len(REPRODUCERS), failed))
    return 1 if failed else 0


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__)
        return 2
    zdev, work = args[0], args[1]
    if len(args) > 2 and args[2] == "--reproducers":
        os.makedirs(work, exist_ok=True)
        return run_reproducers(zdev, work)
    opts = {"--first": "1", "--count": "10", "--steps": "40", "--seconds": "0", "--seeds": ""}
    keep_going = False
    wide = False
    i = 2
    while i < len(args):
        if args[i] == "--keep-going":
            keep_going = True
            i += 1
        elif args[i] == "--wide":
            wide = True
            i += 1
        elif args[i] in opts and i + 1 < len(args):
            opts[args[i]] = args[i + 1]
            i += 2
        else:
            print("unknown argument: %s" % args[i])
            return 2
    seeds = [int(s) for s in opts["--seeds"].split(",") if s] or list(
        range(int(opts["--first"]), int(opts["--first"]) + int(opts["--count"])))
    steps_per_case = int(opts["--steps"])
    seconds = float(opts["--seconds"])
    os.makedirs(work, exist_ok=True)
    started = time.time()
    counter = [0, 0]  # statements run, answers that agree only with sqlite3's plan without indexes
    failed = 0
    ran = 0
    for seed in seeds:
        if seconds and time.time() - started > seconds:
            break
        steps = (WideGen if wide else Gen)(seed).case(steps_per_case)
        ran += 1
        try:
            run_case(zdev, work, steps, counter)
        except Failure as f:
            failed += 1
            at = int(str(f).split(" at step ")[1].split(":")[0]) if " at step " in str(f) else len(steps) - 1
            small = shrink(zdev, work, steps[:at + 1] if at >= 0 else steps, f.kind)
            try:
                run_case(zdev, work, small)
                final = f
            except Failure as g:
                final = g
            print("seed %d: %s\n  minimal steps:\n%s\n" % (seed, final, "\n".join(
                "    " + l for l in script(small).splitlines())))
            sys.stdout.flush()
            if not keep_going:
                break
    print("%d cases, %d statements run, %d failed, %d answers or changes agreed only with sqlite3 without index or "
          "rowid searches, %.1f s" % (
        ran, counter[0], failed, counter[1], time.time() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
