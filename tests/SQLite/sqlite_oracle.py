"""The sqlite3 and sqldiff programs, and `zdev sql`, as the differential
scripts run them (sql_differential.py, edit_differential.py)."""
import json
import subprocess


def run_sqlite(db, sql):
    """sqlite3 on a database with the SQL on its standard input."""
    return subprocess.run(["sqlite3", db], input=sql, capture_output=True, text=True)


def sqlite(db, sql):
    """What sqlite3 prints; a script sqlite3 refuses stops the run."""
    r = run_sqlite(db, sql)
    if r.returncode != 0:
        raise RuntimeError("sqlite3 failed: %s\n%s" % (sql[:200], r.stderr))
    return r.stdout


def sqlite_json(db, query):
    """The rows of a query as `sqlite3 -json` gives them; None when sqlite3
    refuses the query."""
    r = subprocess.run(["sqlite3", "-json", db, query], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    out = r.stdout.strip()
    return json.loads(out) if out else []


def integrity_check(db):
    """"ok\\n" when PRAGMA integrity_check finds nothing."""
    return sqlite(db, "PRAGMA integrity_check;")


def sqldiff(a, b):
    """"" when sqldiff finds both databases the same, else what it said."""
    r = subprocess.run(["sqldiff", a, b], capture_output=True, text=True)
    if r.returncode == 0 and not r.stdout.strip():
        return ""
    return (r.stdout + r.stderr) or "sqldiff exited with %d" % r.returncode


def run_zdev(zdev, db, statements):
    """`zdev sql` on a database, one answer line per statement."""
    return subprocess.run([zdev, "sql", db] + list(statements), capture_output=True, text=True)
