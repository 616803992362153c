"""Byte relay shared by the scripted TLS proxies in this folder."""
import select


def relay(a, b, turn=None):
    """Copies bytes both ways between sockets a and b until either side
    closes or resets, or 30 seconds pass with nothing to copy. turn, when
    given, is called before a's first bytes and before the first bytes a
    sends after b has sent some: each call is one turn of a, which waited
    for b's answer before it went on."""
    socks = [a, b]
    last = b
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
            if s is a and last is b and turn:
                turn()
            last = s
            (b if s is a else a).sendall(data)
