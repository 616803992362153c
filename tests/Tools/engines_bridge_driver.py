#!/usr/bin/python3
"""Drives `zdev bridge` one request at a time: each request is sent only after
the answer to the one before has arrived, so requests that depend on each
other (BEGIN, INSERT, ROLLBACK) run in order even though the bridge answers
from two worker threads. The bridge delivers worker answers when it reads its
next line, so while waiting the driver sends a cheap request (id 0) whose
answers it drops.

usage: engines_bridge_driver.py ZDEV REQUESTS_FILE  (answers on stdout)
"""
import json
import os
import select
import subprocess
import sys
import time

FILLER = b'{"t":"req","id":0,"m":"db.categories"}\n'
TIMEOUT_S = 30


def main():
    zdev, requests = sys.argv[1], sys.argv[2]
    proc = subprocess.Popen([zdev, "bridge"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out_fd = proc.stdout.fileno()
    buffered = b""

    def next_line(deadline):
        nonlocal buffered
        while b"\n" not in buffered:
            if time.monotonic() > deadline:
                return None
            ready, _, _ = select.select([out_fd], [], [], 0.02)
            if ready:
                chunk = os.read(out_fd, 65536)
                if not chunk:
                    return None
                buffered += chunk
            else:
                proc.stdin.write(FILLER)
                proc.stdin.flush()
        line, buffered = buffered.split(b"\n", 1)
        return line

    with open(requests, "rb") as f:
        for raw in f:
            raw = raw.strip()
            if not raw:
                continue
            want = json.loads(raw)["id"]
            proc.stdin.write(raw + b"\n")
            proc.stdin.flush()
            deadline = time.monotonic() + TIMEOUT_S
            while True:
                line = next_line(deadline)
                if line is None:
                    print("driver: no answer to request %s" % want, file=sys.stderr)
                    proc.kill()
                    return 1
                if json.loads(line).get("id") == want:
                    sys.stdout.buffer.write(line + b"\n")
                    sys.stdout.flush()
                    break
    proc.stdin.close()
    proc.stdout.read()
    return proc.wait()


if __name__ == "__main__":
    sys.exit(main())
