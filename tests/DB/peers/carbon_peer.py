"""A Carbon receiver stand-in for the Graphite tests: takes plaintext lines
and pickle frames (a 4-byte big-endian length, then a pickle of
[(path, (timestamp, value)), ...]) on one port, and reads them with Python's
own pickle, apart from the code under test.

Prints the listening port on the first line, then for each connection, read
to its end, "line <path> <value>" per plaintext line or "pickle <path>
<repr of the value>" per pickled metric, followed by "now" when the
timestamp is within ten minutes of the current time. Exits after the number
of connections given as argument 1 (default 1).
"""
import pickle
import socket
import struct
import sys
import time


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def when(timestamp):
    return "now" if abs(float(timestamp) - time.time()) < 600 else "at %s" % timestamp


def report(data):
    if len(data) >= 6 and data[4:6] == b"\x80\x02":
        (size,) = struct.unpack(">I", data[:4])
        if size != len(data) - 4:
            say("pickle length %d for %d bytes" % (size, len(data) - 4))
            return
        for path, (timestamp, value) in pickle.loads(data[4:]):
            say("pickle %s %r %s" % (path.decode() if isinstance(path, bytes) else path, value, when(timestamp)))
        return
    for line in data.decode("utf-8", "replace").split("\n"):
        if line:
            path, value, timestamp = line.split(" ")
            say("line %s %s %s" % (path, value, when(timestamp)))


def main():
    connections = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(30)
    say(str(listener.getsockname()[1]))
    for _ in range(connections):
        sock, _ = listener.accept()
        sock.settimeout(30)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        sock.close()
        report(data)


main()
