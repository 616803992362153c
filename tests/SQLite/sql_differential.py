#!/usr/bin/python3
"""Differential tests of the SQL layer against the sqlite3 program.

usage: sql_differential.py ZDEV WORKDIR

1. Queries: a fixture database written by sqlite3 is queried by `zdev sql`
   and by `sqlite3 -json`; the rows must agree (as lists when the query has a
   total ORDER BY, else as multisets; numbers by value).
2. Change scripts: the same statements run on two copies, one through
   `zdev sql` and one through sqlite3; `sqldiff` must find no difference and
   our copy must pass PRAGMA integrity_check.
Prints every mismatch and exits 1 when there was one.
"""
import json
import math
import os
import random
import shutil
import sys

from sqlite_oracle import integrity_check, run_zdev, sqldiff, sqlite, sqlite_json

ZDEV, WORK = sys.argv[1], sys.argv[2]
failures = []


def zdev(db, statements):
    r = run_zdev(ZDEV, db, statements)
    lines = r.stdout.splitlines()
    if len(lines) != len(statements):
        raise RuntimeError("zdev printed %d lines for %d statements: %s %s" % (len(lines), len(statements), r.stdout, r.stderr))
    return [json.loads(line) for line in lines]


def same_value(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, int) and isinstance(b, int):
            return a == b
        return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)
    return a == b


def same_row(a, b):
    return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))


def row_key(row):
    # A sort key under which equal-by-value rows sort together.
    return [(0, "") if v is None else (1, float(v)) if isinstance(v, (int, float)) else (2, str(v)) for v in row]


def build_fixture(path):
    rnd = random.Random(20261216)
    names = ["ann", "Bob", "cat", "dan", "Eve", "fay", "gus", "hal", "ivy", "jo", "a_b", "50%", "o'neil", "", None]
    depts = ["eng", "ops", "sales", "hr", None]
    regions = ["north", "south", "east", "west", None]
    lines = [
        "CREATE TABLE emp(id INTEGER PRIMARY KEY, name TEXT, dept TEXT, salary REAL, age INT, mgr INT);",
        "CREATE TABLE dept(code TEXT, title TEXT, floor INT);",
        "CREATE TABLE sales(id INTEGER PRIMARY KEY, emp_id INT, amount REAL, qty INT, region TEXT);",
        "CREATE TABLE tiny(k INT, v TEXT);",
        "CREATE TABLE empty(a INT, b TEXT);",
        "CREATE INDEX emp_dept ON emp(dept);",
        "CREATE INDEX sales_emp ON sales(emp_id);",
        # A doubled quote inside a quoted name is one quote of the name.
        'CREATE TABLE "odd""name"(a INT, "a""b" TEXT, b INT, `c``d` TEXT);',
        "INSERT INTO \"odd\"\"name\" VALUES (1, 'two', 3, 'four'), (5, 'six', 7, 'eight');",
        "BEGIN;",
    ]

    def lit(v):
        if v is None:
            return "NULL"
        if isinstance(v, str):
            return "'" + v.replace("'", "''") + "'"
        return repr(v)

    for i in range(1, 121):
        salary = None if rnd.random() < 0.1 else round(rnd.uniform(1000, 9000), 2)
        age = None if rnd.random() < 0.1 else rnd.randint(20, 65)
        mgr = None if i < 5 else rnd.randint(1, 10)
        lines.append("INSERT INTO emp VALUES(%d,%s,%s,%s,%s,%s);" % (
            i, lit(rnd.choice(names)), lit(rnd.choice(depts)), lit(salary), lit(age), lit(mgr)))
    for code, title, floor in [("eng", "Engineering", 3), ("ops", "Operations", 1), ("sales", "Sales", 2),
                               ("legal", "Legal", None), ("eng", "Eng annex", 4)]:
        lines.append("INSERT INTO dept VALUES(%s,%s,%s);" % (lit(code), lit(title), lit(floor)))
    for i in range(1, 301):
        amount = None if rnd.random() < 0.05 else round(rnd.uniform(-50, 500), 3)
        emp = None if rnd.random() < 0.05 else rnd.randint(1, 130)
        lines.append("INSERT INTO sales VALUES(%d,%s,%s,%d,%s);" % (
            i, lit(emp), lit(amount), rnd.randint(0, 20), lit(rnd.choice(regions))))
    for k, v in [(1, "x"), (2, "y"), (2, "y"), (None, None), (3, "Z"), (-1, "")]:
        lines.append("INSERT INTO tiny VALUES(%s,%s);" % (lit(k), lit(v)))
    lines.append("COMMIT;")
    sqlite(path, "\n".join(lines))


# (query, ordered): ordered means the ORDER BY is total, so order must match.
QUERIES = [
    ("SELECT * FROM emp", True),
    ('SELECT "a""b" FROM "odd""name" ORDER BY a', True),
    ('SELECT `c``d`, "a""b" AS "x""y", q."b" FROM "odd""name" AS q WHERE "a""b" <> \'six\' ORDER BY a', True),
    ('SELECT * FROM "odd""name" WHERE `c``d` = \'eight\' ORDER BY a', True),
    ('WITH w AS (SELECT "a""b", a FROM "odd""name") SELECT * FROM w ORDER BY a', True),
    ("SELECT id, name FROM emp WHERE id = 17", True),
    ("SELECT id, name FROM emp WHERE id = 17.0", True),
    ("SELECT name, salary FROM emp WHERE dept = 'eng'", False),
    ("SELECT DISTINCT dept FROM emp", False),
    ("SELECT DISTINCT dept, age FROM emp", False),
    ("SELECT id FROM emp WHERE salary > 5000", True),
    ("SELECT id FROM emp WHERE salary >= 5000.5 AND age < 40", True),
    ("SELECT id FROM emp WHERE age <> 30 AND age != 31", True),
    ("SELECT id FROM emp WHERE age == 30 OR dept = 'ops' AND age > 50", True),
    ("SELECT id FROM emp WHERE name < 'dan'", True),
    ("SELECT id FROM emp WHERE name >= 'a' AND name <= 'z'", True),
    ("SELECT id, name FROM emp WHERE name LIKE 'a%'", True),
    ("SELECT id, name FROM emp WHERE name LIKE '%a%'", True),
    ("SELECT id, name FROM emp WHERE name LIKE '_o%'", True),
    ("SELECT id, name FROM emp WHERE name NOT LIKE '%n%'", True),
    ("SELECT id, name FROM emp WHERE name LIKE '50!%' ESCAPE '!'", True),
    ("SELECT id, name FROM emp WHERE name LIKE 'a!_b' ESCAPE '!'", True),
    ("SELECT id FROM emp WHERE age BETWEEN 30 AND 40", True),
    ("SELECT id FROM emp WHERE age NOT BETWEEN 30 AND 40", True),
    ("SELECT id FROM emp WHERE salary BETWEEN 2000.5 AND 4000", True),
    ("SELECT id FROM emp WHERE name BETWEEN 'b' AND 'e'", True),
    ("SELECT id FROM emp WHERE age IN (20, 30, 40, 50)", True),
    ("SELECT id FROM emp WHERE age NOT IN (20, 30, 40, 50)", True),
    ("SELECT id FROM emp WHERE dept IN ('eng', 'hr')", False),
    ("SELECT id FROM emp WHERE id IN (SELECT emp_id FROM sales WHERE qty > 18)", True),
    ("SELECT id FROM emp WHERE dept IN (SELECT code FROM dept WHERE floor > 1)", False),
    ("SELECT id FROM emp WHERE age > (SELECT avg(age) FROM emp)", True),
    ("SELECT id FROM emp WHERE age = (SELECT max(age) FROM emp)", True),
    ("SELECT id FROM emp WHERE dept IS NULL", True),
    ("SELECT id FROM emp WHERE salary IS NOT NULL AND age IS NULL", True),
    ("SELECT id, coalesce(salary, 0) AS s FROM emp", True),
    ("SELECT id, ifnull(name, dept) AS n FROM emp", True),
    ("SELECT id, coalesce(age, -1) AS a FROM emp ORDER BY a, id", True),
    ("SELECT e.name, d.title FROM emp e JOIN dept d ON e.dept = d.code", False),
    ("SELECT e.id, d.title FROM emp e INNER JOIN dept d ON d.code = e.dept WHERE d.floor > 1", False),
    ("SELECT e.id, d.title FROM emp e LEFT JOIN dept d ON e.dept = d.code", False),
    ("SELECT e.id, s.amount FROM emp e LEFT OUTER JOIN sales s ON s.emp_id = e.id AND s.qty > 15", False),
    ("SELECT t.k, e.a FROM tiny t CROSS JOIN empty e", False),
    ("SELECT e.id, s.id AS sid FROM emp e LEFT JOIN sales s ON s.emp_id = e.id WHERE s.id IS NULL", False),
    ("SELECT e.id, s.qty FROM emp e JOIN sales s ON s.emp_id = e.id WHERE e.age > 50 AND s.qty < 3", False),
    ("SELECT e.id, d.floor FROM emp e LEFT JOIN dept d ON d.code = e.dept WHERE e.salary > 8000 OR d.floor = 1", False),
    ("SELECT t.k, d.code FROM tiny t CROSS JOIN dept d", False),
    ("SELECT e.id, s.id AS sid, d.title FROM emp e JOIN sales s ON s.emp_id = e.id JOIN dept d ON d.code = e.dept", False),
    ("SELECT count(*) FROM emp", True),
    ("SELECT count(*) AS n, count(age) AS c, sum(age) AS s, avg(age) AS a, min(age) AS lo, max(age) AS hi FROM emp", True),
    ("SELECT sum(salary) AS s, avg(salary) AS a, min(salary) AS lo, max(salary) AS hi FROM emp", True),
    ("SELECT min(name) AS lo, max(name) AS hi FROM emp", True),
    ("SELECT count(DISTINCT dept) AS n FROM emp", True),
    ("SELECT count(DISTINCT age) AS n, sum(DISTINCT age) AS s FROM emp", True),
    ("SELECT count(*) AS n, sum(a) AS s FROM empty", True),
    ("SELECT count(DISTINCT a) AS n FROM empty", True),
    ("SELECT dept, count(*) AS n FROM emp GROUP BY dept", False),
    ("SELECT dept, count(*) AS n, sum(salary) AS s, avg(age) AS a FROM emp GROUP BY dept ORDER BY dept", True),
    ("SELECT dept, age, count(*) AS n FROM emp GROUP BY dept, age", False),
    ("SELECT dept, count(DISTINCT age) AS n FROM emp GROUP BY dept", False),
    ("SELECT dept, count(*) AS n FROM emp GROUP BY dept HAVING count(*) > 20", False),
    ("SELECT dept, max(salary) AS m FROM emp GROUP BY dept HAVING max(salary) >= 8000.5", False),
    ("SELECT region, sum(qty) AS q FROM sales GROUP BY region HAVING sum(qty) > 500 ORDER BY region DESC", True),
    ("SELECT region, count(*) AS n FROM sales GROUP BY region ORDER BY region LIMIT 2 OFFSET 1", True),
    ("SELECT e.dept, count(*) AS n FROM emp e JOIN sales s ON s.emp_id = e.id GROUP BY e.dept", False),
    ("SELECT id, name FROM emp ORDER BY name, id", True),
    ("SELECT id, name FROM emp ORDER BY name DESC, id DESC", True),
    ("SELECT id, age FROM emp ORDER BY age, id LIMIT 10", True),
    ("SELECT id, age FROM emp ORDER BY age DESC, id LIMIT 10 OFFSET 5", True),
    ("SELECT id, salary AS s FROM emp ORDER BY s DESC, id LIMIT 7", True),
    ("SELECT DISTINCT age FROM emp ORDER BY age", True),
    ("SELECT id FROM emp ORDER BY id LIMIT 5", True),
    ("SELECT id FROM emp ORDER BY id LIMIT 5 OFFSET 117", True),
    ("SELECT id FROM emp LIMIT 0", True),
    ("SELECT id, row_number() OVER (ORDER BY salary DESC, id) AS rn FROM emp", False),
    ("SELECT id, dept, rank() OVER (PARTITION BY dept ORDER BY age) AS r FROM emp", False),
    ("SELECT id, dept, dense_rank() OVER (PARTITION BY dept ORDER BY age DESC) AS r FROM emp", False),
    ("SELECT id, count(*) OVER (PARTITION BY dept) AS c FROM emp", False),
    ("SELECT id, sum(qty) OVER (PARTITION BY region ORDER BY qty) AS s FROM sales", False),
    ("SELECT id, sum(qty) OVER () AS s FROM sales", False),
    ("SELECT id, avg(amount) OVER (PARTITION BY region) AS a FROM sales", False),
    ("SELECT id, min(amount) OVER (PARTITION BY region ORDER BY id) AS lo, max(amount) OVER (PARTITION BY region ORDER BY id) AS hi FROM sales", False),
    ("SELECT id, row_number() OVER (PARTITION BY region ORDER BY amount, id) AS rn FROM sales ORDER BY rn, id", True),
    ("SELECT id, count(emp_id) OVER (ORDER BY region) AS c FROM sales", False),
    ("WITH x AS (SELECT id, dept FROM emp WHERE age > 40) SELECT dept, count(*) AS n FROM x GROUP BY dept", False),
    ("WITH x(i, d) AS (SELECT id, dept FROM emp), y AS (SELECT i FROM x WHERE d = 'eng') SELECT i FROM y", False),
    ("WITH big AS (SELECT emp_id, amount FROM sales WHERE amount > 400) SELECT e.name, b.amount FROM emp e JOIN big b ON b.emp_id = e.id", False),
    ("WITH c AS (SELECT count(*) AS n FROM sales) SELECT * FROM c", True),
    ("WITH x AS (SELECT id, age FROM emp) SELECT id, (SELECT max(age) FROM x) FROM x "
     "WHERE age > (SELECT avg(age) FROM x) AND id IN (SELECT id FROM x WHERE id < 60) ORDER BY id", True),
    ("SELECT k, v FROM tiny WHERE v = 'y'", False),
    ("SELECT DISTINCT k, v FROM tiny", False),
    ("SELECT k FROM tiny ORDER BY k DESC", False),
    ("SELECT id FROM sales WHERE amount < 0 AND region IS NOT NULL", True),
    ("SELECT id FROM sales WHERE emp_id = 7", True),
    ("SELECT id FROM sales WHERE emp_id = 7 OR emp_id = 8", True),
    ("SELECT id, dept FROM emp ORDER BY dept DESC, id", True),
    ("SELECT id, coalesce(salary,  0), IFNULL(name, 'none') FROM emp", True),
    ("SELECT id, row_number() OVER (ORDER BY id DESC) FROM emp", False),
    ("SELECT count(*), SUM( qty ), avg(amount) FROM sales", True),
    ("SELECT \"e\".\"name\", [dept] FROM emp \"e\" WHERE e.id < 5", True),
    ("SELECT id FROM emp WHERE age = '30'", True),
    ("SELECT id FROM emp WHERE age IN ('30', 40, ' 50 ')", True),
    ("SELECT id FROM emp WHERE age BETWEEN '30' AND '35'", True),
    ("SELECT id FROM emp WHERE salary > '8000.5'", True),
    ("SELECT id FROM emp WHERE id = '7'", True),
    ("SELECT id FROM sales WHERE emp_id = '7'", True),
    ("SELECT id FROM emp WHERE name = '50%'", True),
    ("SELECT id, mgr FROM emp ORDER BY mgr, id DESC LIMIT 12", True),
    ("SELECT DISTINCT mgr FROM emp ORDER BY mgr DESC", True),
    ("SELECT id FROM emp WHERE name LIKE '%'", True),
    ("SELECT id FROM emp WHERE name NOT LIKE '%'", True),
    ("SELECT id FROM emp WHERE name LIKE ''", True),
    ("SELECT id FROM sales WHERE amount IN (0.5, 100, -3.25) OR qty IN (19, 20)", True),
    ("SELECT id FROM sales WHERE amount BETWEEN -10 AND 10.5", True),
    ("SELECT id FROM sales WHERE region BETWEEN 'east' AND 'north'", True),
    ("SELECT id FROM sales WHERE region NOT BETWEEN 'east' AND 'north'", True),
    ("SELECT id FROM emp WHERE mgr = id", True),
    ("SELECT id FROM emp WHERE mgr < age AND salary >= 3000", True),
    ("SELECT mgr, count(*) AS n, min(name) AS lo FROM emp GROUP BY mgr", False),
    ("SELECT mgr, avg(salary) AS a FROM emp GROUP BY mgr HAVING avg(salary) > 5000.5", False),
    ("SELECT dept, min(age) AS a FROM emp GROUP BY dept HAVING min(age) < 25 ORDER BY dept DESC", True),
    ("SELECT region, count(DISTINCT emp_id) AS n, sum(DISTINCT qty) AS q FROM sales GROUP BY region", False),
    ("SELECT e.dept, count(s.id) AS n FROM emp e LEFT JOIN sales s ON s.emp_id = e.id GROUP BY e.dept", False),
    ("SELECT id, dept, row_number() OVER (PARTITION BY dept ORDER BY id) AS rn FROM emp ORDER BY dept, rn", True),
    ("SELECT id, rank() OVER (ORDER BY mgr DESC) AS r FROM emp", False),
    ("SELECT id, dense_rank() OVER (PARTITION BY mgr ORDER BY dept, age) AS r FROM emp", False),
    ("SELECT DISTINCT dept, count(*) OVER (PARTITION BY dept) AS n FROM emp", False),
    ("SELECT id, sum(amount) OVER (PARTITION BY emp_id ORDER BY id) AS running FROM sales WHERE emp_id < 20", False),
    ("SELECT id, name FROM emp WHERE id IN (SELECT DISTINCT mgr FROM emp) ORDER BY id", True),
    ("SELECT id FROM emp WHERE id NOT IN (SELECT DISTINCT mgr FROM emp WHERE mgr IS NOT NULL) AND id < 20", True),
    ("SELECT id FROM emp WHERE id NOT IN (SELECT DISTINCT mgr FROM emp) AND id < 20", True),
    ("SELECT (SELECT max(qty) FROM sales) AS m, id FROM emp WHERE id < 4", True),
    # Grouped and aggregate queries ordered by a result column: its alias, its
    # position or the aggregate repeated. Ties keep the order sqlite3 gives
    # them, so the rows are compared as lists even without a total order.
    ("SELECT dept, count(*) AS cnt, avg(age) AS avg_age FROM emp GROUP BY dept ORDER BY cnt DESC", True),
    ("SELECT dept, count(*) AS cnt FROM emp GROUP BY dept ORDER BY cnt", True),
    ("SELECT dept, count(*) AS cnt FROM emp GROUP BY dept ORDER BY count(*) DESC, dept", True),
    ("SELECT dept, count(*) AS cnt FROM emp GROUP BY dept ORDER BY 2 DESC, 1 DESC", True),
    ("SELECT age, count(*) FROM emp GROUP BY age ORDER BY count(*) DESC", True),
    ("SELECT age, count(*) FROM emp GROUP BY age ORDER BY 2", True),
    ("SELECT age, count(*) AS n FROM emp GROUP BY age ORDER BY n DESC, age DESC LIMIT 5 OFFSET 2", True),
    ("SELECT mgr, avg(salary) AS a FROM emp GROUP BY mgr ORDER BY a", True),
    ("SELECT mgr, avg(salary) AS a FROM emp GROUP BY mgr ORDER BY avg(salary) DESC", True),
    ("SELECT mgr, sum(salary) AS s, min(name) AS lo FROM emp GROUP BY mgr ORDER BY lo DESC, s", True),
    ("SELECT mgr, max(name) FROM emp GROUP BY mgr ORDER BY max(name), 1 DESC", True),
    ("SELECT v, sum(k) AS s FROM tiny GROUP BY v ORDER BY s", True),
    ("SELECT v, sum(k) AS s FROM tiny GROUP BY v ORDER BY s DESC", True),
    ("SELECT region, count(DISTINCT emp_id) AS n, sum(qty) AS q FROM sales GROUP BY region ORDER BY n DESC", True),
    ("SELECT region, count(DISTINCT emp_id) AS n FROM sales GROUP BY region ORDER BY count(DISTINCT emp_id), 1", True),
    ("SELECT dept, count(*) AS n FROM emp GROUP BY dept HAVING count(*) > 20 ORDER BY n DESC", True),
    ("SELECT dept, age, count(*) AS n FROM emp GROUP BY dept, age ORDER BY n DESC, 2, 1 LIMIT 10", True),
    ("SELECT dept, count(*) AS age FROM emp GROUP BY dept ORDER BY age, dept", True),
    ("SELECT e.dept, count(*) AS n FROM emp e JOIN sales s ON s.emp_id = e.id GROUP BY e.dept ORDER BY n", True),
    ("SELECT dept, count(*) AS n FROM emp GROUP BY dept ORDER BY 1", True),
    ("SELECT dept, count(*) AS n FROM emp GROUP BY dept ORDER BY n LIMIT 0", True),
    ("SELECT count(*) AS n, avg(age) AS a FROM emp ORDER BY n DESC", True),
    ("SELECT count(*) AS n, avg(age) AS a FROM emp ORDER BY 2", True),
    ("SELECT count(*) AS n, max(age) FROM emp WHERE age > 40 ORDER BY max(age)", True),
    ("SELECT count(DISTINCT dept) AS n FROM emp ORDER BY n", True),
    ("SELECT id, name FROM emp ORDER BY 2, 1 DESC", True),
    ("SELECT * FROM tiny ORDER BY 2 DESC, 1", True),
    ("SELECT DISTINCT dept FROM emp ORDER BY 1 DESC", True),
    ("SELECT id, coalesce(age, -1) AS a FROM emp ORDER BY 2, 1", True),
    ("SELECT id, row_number() OVER (ORDER BY salary, id) AS rn FROM emp ORDER BY 2 DESC LIMIT 5", True),
    ("SELECT e.id, s.amount FROM emp e JOIN sales s ON s.emp_id = e.id ORDER BY 2 DESC, 1 LIMIT 6", True),
    ("SELECT * FROM emp e JOIN dept d ON d.code = e.dept ORDER BY 8, 1 LIMIT 4", True),
]


def random_queries(count):
    """WHERE clauses of random conditions joined by AND and OR over emp. They
    keep to comparisons sqlite3 and we define alike: numbers against the
    numeric columns, texts against the text columns (a text that spells a
    number against a numeric column too), NULL only through IS [NOT] NULL."""
    rnd = random.Random(7)
    numeric = {"id": (1, 125), "salary": (900, 9100), "age": (18, 67), "mgr": (0, 11)}
    texts = ["ann", "Bob", "cat", "dan", "eng", "ops", "sales", "hr", "", "a_b", "z", "e"]

    def number(col):
        lo, hi = numeric[col]
        v = rnd.randint(lo, hi)
        r = rnd.random()
        if r < 0.2:
            return "%d.5" % v
        if r < 0.3:
            return "'%d'" % v
        return str(v)

    def condition():
        r = rnd.random()
        if r < 0.5:
            col = rnd.choice(list(numeric))
            kind = rnd.random()
            if kind < 0.55:
                return "%s %s %s" % (col, rnd.choice(["=", "==", "!=", "<>", "<", "<=", ">", ">="]), number(col))
            if kind < 0.75:
                a, b = sorted([rnd.randint(*numeric[col]), rnd.randint(*numeric[col])])
                return "%s %sBETWEEN %d AND %d" % (col, rnd.choice(["", "NOT "]), a, b)
            if kind < 0.9:
                vals = ", ".join(number(col) for _ in range(rnd.randint(1, 4)))
                return "%s %sIN (%s)" % (col, rnd.choice(["", "NOT "]), vals)
            return "%s IS %sNULL" % (col, rnd.choice(["", "NOT "]))
        col = rnd.choice(["name", "dept"])
        kind = rnd.random()
        if kind < 0.4:
            return "%s %s '%s'" % (col, rnd.choice(["=", "!=", "<", ">=", ">"]), rnd.choice(texts))
        if kind < 0.7:
            pat = rnd.choice(["a%", "%a%", "_o%", "%n", "%", "e__", "%s%"])
            return "%s %sLIKE '%s'" % (col, rnd.choice(["", "NOT "]), pat)
        if kind < 0.85:
            return "%s IN ('%s', '%s')" % (col, rnd.choice(texts), rnd.choice(texts))
        return "%s IS %sNULL" % (col, rnd.choice(["", "NOT "]))

    out = []
    for _ in range(count):
        where = condition()
        for _ in range(rnd.randint(0, 3)):
            where += rnd.choice([" AND ", " AND ", " OR "]) + condition()
        if rnd.random() < 0.35:
            # A total order (id last) with a window of rows.
            key = rnd.choice(["age", "salary", "name", "dept", "mgr"])
            tail = " ORDER BY %s%s, id%s LIMIT %d OFFSET %d" % (
                key, rnd.choice(["", " DESC"]), rnd.choice(["", " DESC"]), rnd.randint(0, 30), rnd.randint(0, 10))
            out.append(("SELECT id, %s FROM emp WHERE %s%s" % (key, where, tail), True))
            continue
        cols = rnd.choice(["id", "id, name, salary", "*", "DISTINCT dept", "count(*) AS n, sum(age) AS s"])
        out.append(("SELECT %s FROM emp WHERE %s" % (cols, where), False))
    return out


def random_grouped(count):
    rnd = random.Random(11)
    out = []
    for _ in range(count):
        g = rnd.choice(["dept", "mgr", "age", "name"])
        aggs = rnd.sample(["count(*) AS n", "count(age) AS c", "sum(age) AS s", "avg(salary) AS a",
                           "min(name) AS lo", "max(salary) AS hi", "count(DISTINCT dept) AS d"], rnd.randint(1, 3))
        q = "SELECT %s, %s FROM emp" % (g, ", ".join(aggs))
        if rnd.random() < 0.5:
            q += " WHERE age %s %d" % (rnd.choice(["<", ">", ">="]), rnd.randint(20, 60))
        q += " GROUP BY %s" % g
        if rnd.random() < 0.4:
            q += " HAVING %s %s %d" % (rnd.choice(["count(*)", "sum(age)", "max(age)", "avg(salary)"]),
                                       rnd.choice([">", "<=", "!="]), rnd.randint(1, 200))
        # By the key, or by the first aggregate (its alias or its position)
        # with the key breaking ties.
        alias = aggs[0].split(" AS ")[1]
        first = rnd.choice([g, g, alias, "2"])
        q += " ORDER BY %s%s" % (first, rnd.choice(["", " DESC"]))
        if first != g:
            q += ", %s%s" % (g, rnd.choice(["", " DESC"]))
        if rnd.random() < 0.3:
            q += " LIMIT %d OFFSET %d" % (rnd.randint(0, 5), rnd.randint(0, 3))
        out.append((q, True))
    return out


def random_windows(count):
    rnd = random.Random(13)
    out = []
    for _ in range(count):
        part = rnd.choice(["", "PARTITION BY dept ", "PARTITION BY mgr ", "PARTITION BY dept, mgr "])
        key = rnd.choice(["age", "salary", "name", "mgr"])
        fn = rnd.choice(["row_number()", "rank()", "dense_rank()", "count(*)", "sum(age)", "min(salary)",
                         "max(name)", "avg(age)", "count(salary)"])
        order = "ORDER BY %s%s" % (key, rnd.choice(["", " DESC"]))
        if fn == "row_number()" or rnd.random() < 0.5:
            order += ", id"  # a total order inside the partition
        q = "SELECT id, %s OVER (%s%s) AS w FROM emp" % (fn, part, order if rnd.random() < 0.9 else "")
        if "OVER (" + part + ")" in q and fn == "row_number()":
            q = q.replace("OVER (" + part + ")", "OVER (" + part + "ORDER BY id)")
        if rnd.random() < 0.3:
            q += " WHERE age > %d" % rnd.randint(20, 50)
        out.append((q, False))
    return out


def random_joins(count):
    rnd = random.Random(17)
    out = []
    for _ in range(count):
        kind = rnd.choice(["JOIN", "LEFT JOIN", "INNER JOIN", "LEFT OUTER JOIN"])
        on = "s.emp_id = e.id" if rnd.random() < 0.7 else "e.id = s.emp_id"
        if rnd.random() < 0.4:
            on += " AND s.qty %s %d" % (rnd.choice(["<", ">=", "!="]), rnd.randint(0, 20))
        q = "SELECT e.id, e.name, s.id AS sid, s.amount FROM emp e %s sales s ON %s" % (kind, on)
        if rnd.random() < 0.3:
            q += " LEFT JOIN dept d ON d.code = e.dept AND d.floor >= %d" % rnd.randint(1, 4)
            q = q.replace("SELECT e.id,", "SELECT d.title, e.id,")
        conds = []
        for _ in range(rnd.randint(0, 2)):
            conds.append(rnd.choice(["e.age > %d" % rnd.randint(20, 60), "s.amount < %d" % rnd.randint(0, 400),
                                     "s.region = '%s'" % rnd.choice(["north", "south", "east"]),
                                     "s.id IS NULL", "e.dept IN ('eng', 'ops')", "s.qty BETWEEN 3 AND 9"]))
        if conds:
            q += " WHERE " + rnd.choice([" AND ", " OR "]).join(conds)
        out.append((q, False))
    return out


def run_queries(db):
    queries = QUERIES + random_queries(150) + random_grouped(80) + random_windows(80) + random_joins(60)
    results = zdev(db, [q for q, _ in queries])
    for (query, ordered), ours in zip(queries, results):
        theirs = sqlite_json(db, query)
        if theirs is None:
            failures.append("sqlite3 refused: " + query)
            continue
        if isinstance(ours, dict):
            failures.append("zdev failed: %s -> %s" % (query, ours))
            continue
        a = [list(r.values()) for r in ours]
        b = [list(r.values()) for r in theirs]
        if not ordered:
            a.sort(key=row_key)
            b.sort(key=row_key)
        if len(a) != len(b) or not all(same_row(x, y) for x, y in zip(a, b)):
            failures.append("rows differ: %s\n  ours:   %s\n  sqlite: %s" % (query, a[:8], b[:8]))
        elif ours and theirs and list(ours[0].keys()) != list(theirs[0].keys()):
            failures.append("column names differ: %s: %s vs %s" % (query, list(ours[0].keys()), list(theirs[0].keys())))


SCRIPTS = [
    [
        'CREATE TABLE "x""y"("p""q" INTEGER PRIMARY KEY, `r``s` TEXT, "t" INT)',
        'INSERT INTO "x""y" VALUES (1, \'a\', 2)',
        'INSERT INTO "x""y"(`r``s`, "p""q") VALUES (\'b\', 5)',
        'UPDATE "x""y" SET `r``s` = \'c\' WHERE "p""q" = 5',
        'CREATE INDEX "i""j" ON "x""y"(`r``s`)',
        'ALTER TABLE "x""y" RENAME COLUMN "t" TO "u""v"',
        'DELETE FROM "x""y" WHERE "p""q" = 1',
    ],
    [
        "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, n INT, r REAL)",
        "INSERT INTO t VALUES (1, 'one', 1, 1.5), (2, 'two', 2, 2.5), (3, 'it''s', 3, -0.25)",
        "INSERT INTO t(name, n) VALUES ('auto', 10)",
        "INSERT INTO t VALUES (NULL, 'null id', NULL, 0.3)",
        "UPDATE t SET n = n + 1 WHERE id <= 2",
        "UPDATE t SET r = r * 2 WHERE r > 1",
        "UPDATE t SET name = 'x', n = 7 WHERE name LIKE 't%'",
        "DELETE FROM t WHERE id = 3",
        "CREATE INDEX t_name ON t(name)",
        "CREATE UNIQUE INDEX t_n ON t (n)",
        "INSERT INTO t VALUES (20, 'twenty', 20, 20.0)",
        "UPDATE t SET id = 30 WHERE id = 20",
        "ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'd'",
        "INSERT INTO t(id, name) VALUES (40, 'forty')",
        "ALTER TABLE t RENAME COLUMN extra TO more",
    ],
    [
        "CREATE TABLE a(k, v INT)",  # no affinity: 0 and '0' differ in sqlite3 too,
        "CREATE TABLE b(x INT)",
        "INSERT INTO a VALUES ('p', 1), ('q', 2), ('r', 3), ('0', 4), ('abc', 5)",
        "INSERT INTO b VALUES (1), (2)",
        "BEGIN",
        "DELETE FROM a WHERE v = 2",
        "SAVEPOINT s1",
        "INSERT INTO a VALUES ('s', 9)",
        "ROLLBACK TO s1",
        "RELEASE s1",
        "COMMIT",
        "DELETE FROM a WHERE k = 0",
        "UPDATE a SET v = v - 10 WHERE k IN ('p', 'r')",
        "DROP TABLE b",
        "ALTER TABLE a RENAME TO a2",
        "CREATE TABLE IF NOT EXISTS a2(z)",
        "DROP TABLE IF EXISTS nosuch",
    ],
    [
        "CREATE TABLE m(a TEXT, b INT, c REAL, d NUMERIC, e, f VARCHAR(8), g DOUBLE PRECISION)",
        "INSERT INTO m VALUES (2.5, '3.0e+2', '7', '3.0', '5', 100000000000000000000.0, 1)",
        "INSERT INTO m VALUES (7, 4.0, 5, 'x1', 2.0, 0.1, '2.5')",
        "INSERT INTO m VALUES (-0.00012, ' 12 ', ' 4.5', 123456789012345.6, NULL, 2.0, -0.0)",
        "INSERT INTO m(b) VALUES ('-9223372036854775808')",
        "INSERT INTO m(b, c) VALUES ('99999999999999999999', 3)",
        "UPDATE m SET a = b, f = c WHERE b < 100",
        "UPDATE m SET b = b * 2, c = c + 1 WHERE e IS NOT NULL",
        "UPDATE m SET d = 'seven' WHERE d = 3",
        "DELETE FROM m WHERE b = '300'",
    ],
]


def random_script(count):
    """Row changes on one table, kept to statements both engines apply whole
    (one row per INSERT, no arithmetic on NULL)."""
    rnd = random.Random(23)
    script = ["CREATE TABLE r(id INTEGER PRIMARY KEY, a INT NOT NULL, b TEXT, c REAL NOT NULL)",
              "CREATE INDEX r_a ON r(a)"]
    next_id = 1
    for _ in range(count):
        k = rnd.random()
        if k < 0.45:
            b = rnd.choice(["'x'", "'yy'", "'it''s'", "NULL", "'%d'" % rnd.randint(0, 9), "12", "3.5"])
            if rnd.random() < 0.5:
                script.append("INSERT INTO r VALUES (%d, %d, %s, %d.%d)" % (next_id, rnd.randint(-50, 50), b,
                                                                          rnd.randint(0, 99), rnd.randint(0, 9)))
                next_id += rnd.randint(1, 3)
            else:
                script.append("INSERT INTO r(a, b, c) VALUES (%d, %s, %d)" % (rnd.randint(-50, 50), b, rnd.randint(0, 9)))
                next_id += 1000  # automatic rowids run ahead of the explicit ones
        elif k < 0.75:
            sets = rnd.choice(["a = a + %d" % rnd.randint(1, 5), "a = a * -1", "c = c * 2", "b = 'up'",
                               "b = a", "a = %d, c = 1.25" % rnd.randint(0, 9), "c = c - 0.5"])
            where = rnd.choice(["a > %d" % rnd.randint(-40, 40), "id <= %d" % rnd.randint(1, 60),
                                "b LIKE 'y%'", "a IN (1, 2, 3, '4')", "c BETWEEN 1 AND 30", "b IS NULL"])
            script.append("UPDATE r SET %s WHERE %s" % (sets, where))
        else:
            where = rnd.choice(["a < %d" % rnd.randint(-50, 0), "id = %d" % rnd.randint(1, 60),
                                "b = 'x'", "c > %d.5" % rnd.randint(40, 99), "a NOT IN (0, 1)"])
            script.append("DELETE FROM r WHERE %s" % where)
    return script


def run_scripts():
    for n, script in enumerate(SCRIPTS + [random_script(80)]):
        ours = os.path.join(WORK, "ours%d.db" % n)
        theirs = os.path.join(WORK, "theirs%d.db" % n)
        for p in (ours, theirs):
            if os.path.exists(p):
                os.remove(p)
        sqlite(theirs, ";\n".join(script) + ";\n")
        results = zdev(ours, script)
        for stmt, res in zip(script, results):
            if "error" in res:
                failures.append("zdev failed: %s -> %s" % (stmt, res))
        check = integrity_check(ours)
        if check != "ok\n":
            failures.append("integrity_check of script %d: %s" % (n, check))
        diff = sqldiff(ours, theirs)
        if diff:
            failures.append("sqldiff of script %d:\n%s" % (n, diff))


def run_transactions():
    """Changes inside a transaction or savepoint reach the file only at COMMIT
    or at the release of the last savepoint."""
    db = os.path.join(WORK, "tx.db")
    if os.path.exists(db):
        os.remove(db)
    sqlite(db, "CREATE TABLE t(a INT); INSERT INTO t VALUES (1);")
    count = lambda: sqlite(db, "SELECT count(*) FROM t;").strip()
    zdev(db, ["BEGIN", "INSERT INTO t VALUES (2)", "SELECT a FROM t"])  # never committed
    if count() != "1":
        failures.append("an uncommitted transaction reached the file")
    zdev(db, ["SAVEPOINT a", "INSERT INTO t VALUES (3)", "SAVEPOINT b", "INSERT INTO t VALUES (4)", "RELEASE b"])
    if count() != "1":
        failures.append("a change under an open savepoint reached the file")
    res = zdev(db, ["BEGIN", "INSERT INTO t VALUES (5)", "INSERT INTO t VALUES (6)", "COMMIT"])
    if count() != "3" or res[-1] != {"changes": 0}:
        failures.append("COMMIT did not save: %s %s" % (count(), res))
    zdev(db, ["SAVEPOINT a", "DELETE FROM t WHERE a = 5", "RELEASE a"])
    if count() != "2":
        failures.append("releasing the last savepoint did not save")
    if integrity_check(db) != "ok\n":
        failures.append("integrity_check after transactions")
    res = zdev(db, ["SELECT a FROM nosuch", "SELECT a FROM t"])
    if "error" not in res[0] or res[1] != [{"a": 1}, {"a": 6}]:
        failures.append("error line or rows after it: %s" % res)


def run_values():
    """The JSON form of each kind of value."""
    db = os.path.join(WORK, "values.db")
    if os.path.exists(db):
        os.remove(db)
    sqlite(db, "CREATE TABLE v(x); INSERT INTO v VALUES (x'00ff10'), (1e300*1e300), (-1e300*1e300), (-0.0), "
               "(1e21), (0.1), (123456789012345678), (-9223372036854775808), ('a\"b\\c\n'), (NULL), (1.5e-7);")
    r = run_zdev(ZDEV, db, ["SELECT x FROM v"])
    expected = ('[{"x":{"hex":"00ff10"}},{"x":1e999},{"x":-1e999},{"x":0},{"x":1e+21},{"x":0.1},'
                '{"x":123456789012345678},{"x":-9223372036854775808},{"x":"a\\"b\\\\c\\n"},{"x":null},'
                '{"x":1.5e-7}]\n')
    if r.stdout != expected or r.returncode != 0:
        failures.append("value forms:\n  ours:     %s  expected: %s" % (r.stdout, expected))
    r = run_zdev(ZDEV, db, ["SELECT nosuch FROM v", "DELETE FROM v WHERE x IS NULL"])
    if r.returncode != 1 or r.stdout != '{"error":"query failed: no such column: nosuch"}\n{"changes":1}\n':
        failures.append("failure line and exit code: %d %s" % (r.returncode, r.stdout))


# WHERE and CHECK read one condition the same way: each expression is a
# WHERE clause on the rows of a table and the CHECK of a table of the same
# columns the rows are inserted into. sqlite3 (Python's module) answers both.
# Columns of every affinity, NULLs, numbers written as text and texts that
# spell numbers. CHECK evaluates BINARY comparisons only: the NOCASE column
# is compared in WHERE clauses alone.
CONDITION_COLUMNS = "t TEXT, i INT, r REAL, n NUMERIC, b, c TEXT COLLATE NOCASE, x BLOB"
CONDITION_ROWS = [
    ("'10'", "10", "10.0", "'10'", "'10'", "'abc'", "10"),
    ("'abc'", "-5", "2.5", "'x1'", "7", "'ABC'", "'1'"),
    ("'-5'", "0", "100.0", "3.0", "NULL", "'b'", "2"),
    ("'A_b'", "3", "NULL", "'0012'", "'a%'", "NULL", "NULL"),
    ("NULL", "NULL", "0.5", "NULL", "10", "'Abc '", "2.5"),
    ("'2.50'", "'7'", "'1e2'", "' 4 '", "2.5", "'10'", "'2.5'"),
    ("''", "9", "-0.0", "12", "'1e1'", "''", "' 1'"),
    ("'5'", "5", "5", "'5'", "5", "'a'", "1.0"),
    ("'1'", "'2.5'", "'1'", "'2.5'", "'1'", "'2'", "'1.0'"),
    ("'2.5'", "1", "1", "1", "1", "'1.0'", "1"),
]
CONDITIONS = [
    "t > 0", "t = 10", "t < 5", "i = '10'", "n < '10'", "n = 12.0", "r = 100", "b = 10", "b = '10'",
    "i BETWEEN '1' AND '5'", "t BETWEEN '1' AND '5'", "r NOT BETWEEN 0 AND 3", "b BETWEEN 2 AND 9",
    "i IN (1, '10', 2.5)", "t IN (10, 'abc')", "b IN (10, 7)", "i NOT IN (0, 3)", "n IN ('12', 4)",
    "t LIKE 'a%'", "t NOT LIKE '%b'", "r LIKE '100.0'", "i LIKE '1%'", "b LIKE 'a!%' ESCAPE '!'",
    "i IS NULL OR r > 5", "t IS NOT NULL AND i >= 3", "i = r", "r <= n", "t = b", "t = i", "b >= t", "r > t",
    "typeof(n) = 'integer'", "length(t) > 2 AND i < 5", "typeof(b) IN ('text', 'blob')",
    "r BETWEEN 2 AND 50 OR t IS NULL", "i < 0 OR n > 3 OR b = 'a%'",
    # BETWEEN under each column affinity: the bounds take it as >= and <=
    # would (a TEXT column compares 1 and 2.5 as '1' and '2.5').
    "t BETWEEN 1 AND 2.5", "t NOT BETWEEN 1 AND 2.5", "t BETWEEN 1.0 AND 5", "i BETWEEN 1 AND 2.5",
    "i NOT BETWEEN '2.5' AND '7'", "r BETWEEN 1 AND 2.5", "r NOT BETWEEN '1' AND '5'", "n BETWEEN 1 AND 2.5",
    "n NOT BETWEEN '1' AND '3.0'", "b BETWEEN 1 AND 2.5", "b NOT BETWEEN '1' AND '5'", "x BETWEEN 1 AND 2.5",
    "x NOT BETWEEN '1' AND '5'", "x BETWEEN 1.0 AND 1", "i BETWEEN 2.5 AND 1",
]
WHERE_ONLY_CONDITIONS = ["c = 'abc'", "c IN ('B', 'x')", "c BETWEEN 'a' AND 'B'", "c > t", "t = c", "c LIKE 'A%'",
                         "c = 10 OR c IS NULL", "c BETWEEN 1 AND 2.5", "c NOT BETWEEN 1 AND 10"]


def run_conditions():
    import sqlite3 as oracle
    theirs_path = os.path.join(WORK, "conditions-theirs.db")
    ours_path = os.path.join(WORK, "conditions-ours.db")
    for p in (theirs_path, ours_path):
        if os.path.exists(p):
            os.remove(p)
    db = oracle.connect(theirs_path, isolation_level=None)
    db.execute("CREATE TABLE w(id INTEGER PRIMARY KEY, %s)" % CONDITION_COLUMNS)
    for k, expr in enumerate(CONDITIONS):
        db.execute("CREATE TABLE c%d(%s, CHECK (%s))" % (k, CONDITION_COLUMNS, expr))
    rows = ["(%s)" % ", ".join(r) for r in CONDITION_ROWS]
    for n, row in enumerate(CONDITION_ROWS):
        db.execute("INSERT INTO w VALUES (%d, %s)" % (n + 1, ", ".join(row)))
    db.close()
    shutil.copyfile(theirs_path, ours_path)
    db = oracle.connect(theirs_path, isolation_level=None)
    wheres = CONDITIONS + WHERE_ONLY_CONDITIONS
    selects = ["SELECT id FROM w WHERE %s ORDER BY id" % e for e in wheres]
    inserts = ["INSERT INTO c%d VALUES %s" % (k, row) for k in range(len(CONDITIONS)) for row in rows]
    ours = zdev(ours_path, selects + inserts)
    for expr, select, got in zip(wheres, selects, ours):
        want = [{"id": r[0]} for r in db.execute(select)]
        if got != want:
            failures.append("WHERE %s\n  ours:   %s\n  sqlite: %s" % (expr, got, want))
    for statement, got in zip(inserts, ours[len(selects):]):
        try:
            db.execute(statement)
            want = "accepted"
        except oracle.IntegrityError as e:
            want = "refused: %s" % e
        error = got.get("error", "") if isinstance(got, dict) else ""
        if "CHECK constraint failed" in error:
            error = error[error.find("CHECK constraint failed"):]
        verdict = "refused: %s" % error if error else "accepted"
        if verdict != want:
            failures.append("CHECK %s\n  ours:   %s\n  sqlite: %s" % (statement, verdict, want))
    db.close()
    # A row our CHECK let through that sqlite3's would not reads as damage.
    if integrity_check(ours_path) != "ok\n":
        failures.append("integrity_check after the CHECK inserts")
    diff = sqldiff(ours_path, theirs_path)
    if diff:
        failures.append("sqldiff after the CHECK inserts:\n%s" % diff)


def main():
    os.makedirs(WORK, exist_ok=True)
    db = os.path.join(WORK, "fixture.db")
    if os.path.exists(db):
        os.remove(db)
    build_fixture(db)
    run_queries(db)
    run_scripts()
    run_transactions()
    run_values()
    run_conditions()
    for f in failures:
        print(f)
    print("%d queries, %d scripts, %d failures" % (len(QUERIES) + 370, len(SCRIPTS) + 1, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
