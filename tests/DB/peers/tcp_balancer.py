"""A round-robin TCP balancer: each connection it accepts goes to the next
of the --to ports on 127.0.0.1 in turn, its bytes relayed both ways
unchanged, as a balancer in front of several database servers does.

Prints its port, serves until SIGTERM. Logs "<n> -> <port>" per connection
to --log, and "<n> turn" each time the client sends again after the
server's answer (logged before those bytes go on, so a request whose answer
came has all its turns logged)."""
import argparse
import itertools
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

import peer_common  # noqa: E402
from tcp_relay import relay  # noqa: E402

P = argparse.ArgumentParser()
P.add_argument("--to", type=int, action="append", required=True)
P.add_argument("--log", default="")
ARGS = P.parse_args()

_turns = itertools.count()
_lock = threading.Lock()


def serve(conn):
    with _lock:
        n = next(_turns)
    port = ARGS.to[n % len(ARGS.to)]
    peer_common.log(ARGS.log, "%d -> %d" % (n, port))
    with socket.create_connection(("127.0.0.1", port), timeout=10) as server:
        server.settimeout(None)
        relay(conn, server, lambda: peer_common.log(ARGS.log, "%d turn" % n))


peer_common.serve_forever("tcp_balancer", serve)
