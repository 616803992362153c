"""Byte relay shared by the scripted TLS proxies in this folder."""
import select


def relay(a, b):
    """Copies bytes both ways between sockets a and b until either side
    closes or resets, or 30 seconds pass with nothing to copy."""
    socks = [a, b]
    while True:
        ready, _, _ = select.select(socks, [], [], 30)
        if not ready:
            return
        for s in ready:
            try:
                data = s.recv(65536)
            except ConnectionError:
                return
            if not data:
                return
            (b if s is a else a).sendall(data)
