"""What the scripted peers share: the listener that prints its port and
serves each connection in a thread until SIGTERM, the failure list that
becomes the exit status, the log, and exact reads."""
import os
import signal
import socket
import sys
import threading

_failures = []
_lock = threading.Lock()


def fail(tag, why):
    with _lock:
        _failures.append(why)
    sys.stderr.write("%s: %s\n" % (tag, why))


def log(path, line):
    if path:
        with _lock, open(path, "a") as f:
            f.write(line + "\n")


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_forever(tag, serve):
    """Prints the port, then runs serve(conn) per connection; SIGTERM ends
    the process with 1 when any failure was recorded, else 0."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(1 if _failures else 0))
    print(listener.getsockname()[1], flush=True)

    def run(conn):
        try:
            serve(conn)
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception as e:  # a malformed request is the client's failure
            fail(tag, "exception: %r" % (e,))
        finally:
            conn.close()

    # SIGTERM must reach the main thread: a process-wide signal taken by a
    # connection's thread leaves the main thread blocked in accept(), and the
    # handler never runs. Connection threads start with it blocked (a new
    # thread inherits the mask of the thread that starts it).
    # accept() wakes every second: a SIGTERM whose handler could not run while
    # the main thread sat in the kernel (a wake-up lost to a signal mask
    # change) runs at the next turn instead of never.
    listener.settimeout(1.0)
    while True:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        try:
            threading.Thread(target=run, args=(conn,), daemon=True).start()
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
