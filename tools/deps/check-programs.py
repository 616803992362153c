#!/usr/bin/python3
"""Fails when a program the tests, the peer lab or the scripts call is not
installed by tools/deps/apt-packages.txt.

A program a test calls that some developer installed by hand makes the tests
pass on that machine and fail on a fresh one. This reads the places that call
programs (test sources, test scripts, the lab's server files, make.sh and the
benchmark scripts), keeps every word standing where a command stands, and
asks which Debian package owns the program of that name on this machine. Each
such package must be listed in apt-packages.txt, be pulled in by one that is,
or be part of every Debian system (Essential or Priority: required).

Exit 0 when all is well; 1 with one line per program that is missing or whose
package is not installed by the list. Run by `make.sh test` after it installs
the packages.
"""
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIST = os.path.join(ROOT, "tools", "deps", "apt-packages.txt")

# Where a command stands: the first word of a string literal in C++ or
# Python, a word after a shell pipe, `$(`, `&&`, `;` or `exec`, the first word
# of a shell line, and the first element of a Python argument list.
CPP_LITERAL = re.compile(r'"(?:/usr/bin/|/usr/sbin/)?([a-z][a-z0-9_.+-]{1,40})(?: [-\'"/$<>|]| 2>|", "-)')
REQUIRE_MACRO = re.compile(r'ZTEST_REQUIRE_PROGRAM\("([a-z][a-z0-9_.+-]{1,40})"')
AFTER_SHELL_OP = re.compile(r'(?:\||\$\(|&&|;|\bexec|\btimeout\s+\d+)\s+(?:/usr/bin/|/usr/sbin/)?([a-z][a-z0-9_.+-]{1,40})\b')
SHELL_LINE = re.compile(r'^\s*(?:/usr/bin/|/usr/sbin/)?([a-z][a-z0-9_.+-]{1,40})\s', re.M)
STRING_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"|\'((?:[^\'\\\n]|\\.)*)\'')
PY_ARGV = re.compile(r'\[\s*["\'](?:/usr/bin/|/usr/sbin/)?([a-z][a-z0-9_.+-]{1,40})["\']')

# Shell words that are not programs.
NOT_PROGRAMS = {"if", "then", "else", "elif", "fi", "for", "do", "done", "while", "case", "esac", "in",
                "function", "local", "return", "export", "source", "set", "shift", "trap", "read",
                "declare", "unset", "eval", "exit", "break", "continue", "wait", "cd", "echo", "printf",
                "true", "false", "test", "exec", "until", "select", "let", "type", "command", "builtin",
                "alias", "ulimit", "umask", "hash", "kill", "pwd", "time",
                # Python source inside C++ literals ("import json")
                "import", "from", "print", "with", "def", "class", "assert", "lambda", "not", "and", "or",
                # word endings a test glues to words ("ed ", "ly ")
                "ed", "ly"}


def sources():
    roots = [("tests", (".cpp", ".h", ".py", ".sh")), ("tools/peers", (".sh",)), ("bench", (".py", ".sh")),
             ("tools", (".sh", ".py"))]
    seen = set()
    for sub, exts in roots:
        for d, _, files in os.walk(os.path.join(ROOT, sub)):
            if "/corpus" in d:
                continue
            for f in files:
                p = os.path.join(d, f)
                if f.endswith(exts) and p not in seen:
                    seen.add(p)
                    yield p
    yield os.path.join(ROOT, "make.sh")
    yield os.path.join(ROOT, ".ci", "run")


def words(path):
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return set()
    found = set(PY_ARGV.findall(text))
    if path.endswith((".cpp", ".h", ".py")):
        # Shell operators count only inside string literals: `; file` in C++
        # is a statement, in a command string a program.
        literals = "\n".join(a or b for a, b in STRING_LITERAL.findall(text))
        found |= set(AFTER_SHELL_OP.findall(literals))
        found |= set(CPP_LITERAL.findall(text)) | set(REQUIRE_MACRO.findall(text))
    else:
        found |= set(AFTER_SHELL_OP.findall(text)) | set(SHELL_LINE.findall(text))
    return {w for w in found if w not in NOT_PROGRAMS}


def program_path(word):
    for d in ("/usr/bin", "/usr/sbin", "/bin", "/sbin"):
        p = os.path.join(d, word)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def owner(path):
    name = os.path.basename(path)
    # With merged /usr, dpkg knows a program under the folder its package
    # names, which may be /bin or /usr/bin.
    for p in (path, os.path.realpath(path), "/bin/" + name, "/usr/bin/" + name, "/sbin/" + name,
              "/usr/sbin/" + name):
        r = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        if r.returncode == 0 and r.stdout:
            # "pkg1, pkg2: /path" (diversions print other lines first)
            line = [l for l in r.stdout.splitlines() if ": /" in l][-1]
            return line.split(":")[0].split(",")[0].strip()
    return None


def listed_packages():
    pkgs = []
    for line in open(LIST, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if line and not line.startswith("["):
            pkgs.extend(line.split())
    return pkgs


def closure(pkgs):
    """Every package the listed ones pull in (Depends and PreDepends)."""
    r = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                        "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", "--installed"] + pkgs,
                       capture_output=True, text=True)
    got = set(pkgs)
    for line in r.stdout.splitlines():
        line = line.strip()
        m = re.match(r"^(?:\|)?(?:Pre)?Depends:\s*<?([^>\s:]+)", line)
        if m:
            got.add(m.group(1))
        elif line and not line.startswith(("|", "Depends", "PreDepends")) and " " not in line:
            got.add(line.split(":")[0])
    return got


def base_system(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Essential} ${Priority}", pkg], capture_output=True, text=True)
    fields = r.stdout.split()
    return "yes" in fields[:1] or "required" in fields


def main():
    calls = {}
    for src in sources():
        for w in words(src):
            calls.setdefault(w, os.path.relpath(src, ROOT))
    pkgs = listed_packages()
    have = closure(pkgs)
    problems = []
    for w in sorted(calls):
        path = program_path(w)
        if path is None:
            # A word that names no program here is either not a program or a
            # missing one; only the second matters, and only for names the
            # list promises.
            continue
        pkg = owner(path)
        if pkg is None:
            problems.append(f"{w} ({calls[w]}): {path} belongs to no Debian package (installed by hand?)")
        elif pkg not in have and pkg not in INSTALLED_BY_MAKE and not base_system(pkg):
            problems.append(f"{w} ({calls[w]}): package {pkg} is not in tools/deps/apt-packages.txt")
    # Programs the list is known to provide must really be on PATH.
    for prog, pkg in REQUIRED_PROGRAMS:
        if shutil.which(prog) is None and program_path(prog) is None:
            problems.append(f"{prog}: not installed (package {pkg})")
    for p in problems:
        print("check-programs: " + p)
    return 1 if problems else 0


# Packages make.sh installs itself, only where the machine lacks the program:
# Debian's npm conflicts with the node builds that bundle their own, so it
# cannot be in the list that is always installed.
INSTALLED_BY_MAKE = {"npm"}

# Programs the tests and the lab call by name that must exist after the
# install step, with the package that brings each.
REQUIRED_PROGRAMS = [
    ("curl", "curl"), ("zstd", "zstd"), ("brotli", "brotli"), ("gzip", "gzip"), ("sqlite3", "sqlite3"),
    ("sqldiff", "sqlite3-tools"), ("openssl", "openssl"), ("tshark", "tshark"), ("xvfb-run", "xvfb"),
    ("psql", "postgresql"), ("mariadb", "mariadb-client"), ("redis-cli", "redis-tools"), ("node", "nodejs"),
    ("xxhsum", "xxhash"), ("lldb", "lldb"), ("valgrind", "valgrind"), ("npm", "npm"),
]

if __name__ == "__main__":
    sys.exit(main())
