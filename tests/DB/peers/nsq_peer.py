"""An nsqd stand-in for the ZNSQ tests, from the NSQ TCP protocol V2 bytes:
the magic, PUB, SUB, RDY, FIN, NOP and CLS commands, response, error and
message frames, and a heartbeat before a connection's first delivered
message (which the client must answer with NOP).

Published bodies wait in one queue, and a subscribed connection is sent
messages as nsqd sends them: while its ready count (RDY) is above the number
of its messages in flight, so finishing one lets the next go out unless RDY 0
came first. When a connection closes, its messages still in flight go back to
the front of the queue, and the peer says how many there were.

Prints the listening port on the first line, then one line per command, and
exits when the client closed the last of the connections it serves in turn
(argument 1, default 1). Publishing to the topic "deny"
is answered with an error frame.
"""
import socket
import struct
import sys
import time

MESSAGE_ID = b"0123456789abcdef"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def frame(kind, data):
    return struct.pack(">ii", len(data) + 4, kind) + data


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:  # a client that closes with CLOSE_WAIT unread
            return False
        if not chunk:
            return False
        self.buf += chunk
        return True

    def exact(self, n):
        while len(self.buf) < n:
            if not self.fill():
                return None
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def line(self):
        while b"\n" not in self.buf:
            if not self.fill():
                return None
        i = self.buf.index(b"\n")
        out, self.buf = self.buf[:i], self.buf[i + 1:]
        return out


def main():
    connections = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(30)
    say(str(listener.getsockname()[1]))
    state = {"queue": [], "sent": 0}
    for _ in range(connections):
        sock, _ = listener.accept()
        sock.settimeout(30)
        serve(sock, state)


def message_id(n):
    return MESSAGE_ID if n == 0 else b"%016d" % n


class Session:
    def __init__(self, sock, c, state):
        self.sock, self.c, self.state = sock, c, state
        self.ready = 0
        self.in_flight = {}  # id -> body
        self.beat = False

    def deliver(self):
        queue = self.state["queue"]
        while self.ready > len(self.in_flight) and queue:
            if not self.beat:
                self.beat = True
                self.sock.sendall(frame(0, b"_heartbeat_"))
                nop = self.c.line()
                say("after heartbeat: %s" % (nop.decode() if nop is not None else "closed"))
            body = queue.pop(0)
            mid = message_id(self.state["sent"])
            self.state["sent"] += 1
            self.in_flight[mid] = body
            say("MSG %s" % mid.decode())
            self.sock.sendall(frame(2, struct.pack(">qh", time.time_ns(), 1) + mid + body))

    def closed(self):
        say("in flight at close: %d, queued: %d" % (len(self.in_flight), len(self.state["queue"])))
        self.state["queue"][0:0] = list(self.in_flight.values())
        say("closed")


def serve(sock, state):
    c = Conn(sock)
    magic = c.exact(4)
    say("magic=%r" % magic)
    session = Session(sock, c, state)
    while True:
        line = c.line()
        if line is None:
            session.closed()
            return
        words = line.split(b" ")
        cmd = words[0]
        if cmd == b"PUB":
            (size,) = struct.unpack(">i", c.exact(4))
            body = c.exact(size)
            say("PUB topic=%s size=%d body=%s" % (words[1].decode(), size, body.hex()))
            if words[1] == b"deny":
                sock.sendall(frame(1, b"E_PUB_FAILED PUB failed"))
            else:
                state["queue"].append(body)
                sock.sendall(frame(0, b"OK"))
        elif cmd == b"SUB":
            say("SUB topic=%s channel=%s words=%d" % (words[1].decode(), words[2].decode(), len(words)))
            sock.sendall(frame(0, b"OK"))
        elif cmd == b"RDY":
            say("RDY %s" % words[1].decode())
            session.ready = int(words[1])
            session.deliver()
        elif cmd == b"FIN":
            say("FIN %s" % line[4:].decode())
            session.in_flight.pop(line[4:], None)
            session.deliver()
        elif cmd == b"NOP":
            say("NOP")
        elif cmd == b"CLS":
            say("CLS")
            sock.sendall(frame(0, b"CLOSE_WAIT"))
        else:
            say("unknown %r" % line)
            sock.sendall(frame(1, b"E_INVALID invalid command"))


main()
