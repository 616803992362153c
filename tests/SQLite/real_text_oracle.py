#!/usr/bin/python3
"""Checks the engine's REAL-to-TEXT conversion against sqlite3's.

Usage: real_text_oracle.py FILE
FILE holds one line per double: its 16 hex digits (the IEEE bits) and the
engine's text for it, separated by a blank. Each is compared with
sqlite3's CAST(? AS TEXT); the first differences are printed and the exit
status is 1 when there is any.
"""
import sqlite3
import struct
import sys


def main():
    db = sqlite3.connect(":memory:")
    checked = 0
    differ = 0
    with open(sys.argv[1], encoding="ascii") as f:
        for line in f:
            bits, _, engine = line.rstrip("\n").partition(" ")
            value = struct.unpack("<d", struct.pack("<Q", int(bits, 16)))[0]
            want = db.execute("SELECT CAST(? AS TEXT)", (value,)).fetchone()[0]
            checked += 1
            if want != engine:
                differ += 1
                if differ <= 10:
                    print("%r (%s): sqlite3 %s, engine %s" % (value, bits, want, engine))
    print("%d doubles, %d differ (sqlite3 %s)" % (checked, differ, sqlite3.sqlite_version))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
