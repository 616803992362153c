"""HTTP/2 frames for the engine tests, made and read by hyperframe and hpack.

build (default): every input line is a Python expression over the helpers
below; its frame (or bytes) is printed as one hex line. One HPACK encoder
serves the whole input, as a server's connection would.

parse: the input is the client's output as hex; one line per frame is printed:
"TYPE stream flags" and, for HEADERS/CONTINUATION ending a block, the decoded
fields as "name=value" (with "!" before never-indexed ones, long values as
their length), for DATA its length and, for others, the payload as hex. A
last line "TABLE names" lists the names in the decoder's dynamic table.
"""
import sys

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              PriorityFrame, PushPromiseFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

enc = hpack.Encoder()


def block(fields):
    return enc.encode(fields)


def H(stream, fields, flags=("END_HEADERS",), pad=0, raw=None):
    f = HeadersFrame(stream)
    f.data = raw if raw is not None else block(fields)
    f.flags = set(flags)
    if pad:
        f.flags.add("PADDED")
        f.pad_length = pad
    return f


def C(stream, raw, flags=("END_HEADERS",)):
    f = ContinuationFrame(stream)
    f.data = raw
    f.flags = set(flags)
    return f


def D(stream, data, flags=(), pad=0):
    f = DataFrame(stream)
    f.data = data
    f.flags = set(flags)
    if pad:
        f.flags.add("PADDED")
        f.pad_length = pad
    return f


def S(settings=None, ack=False):
    f = SettingsFrame(0, settings=settings or {})
    if ack:
        f.flags.add("ACK")
    return f


def PP(stream, promised, fields, flags=("END_HEADERS",)):
    f = PushPromiseFrame(stream)
    f.promised_stream_id = promised
    f.data = block(fields)
    f.flags = set(flags)
    return f


def RST(stream, code):
    return RstStreamFrame(stream, error_code=code)


def GA(last, code):
    return GoAwayFrame(0, last_stream_id=last, error_code=code)


def WU(stream, inc):
    return WindowUpdateFrame(stream, window_increment=inc)


def PING(data=b"12345678", ack=False):
    f = PingFrame(0)
    f.opaque_data = data
    if ack:
        f.flags.add("ACK")
    return f


def HDR(length, ftype, flags, stream):
    """A bare frame header (no payload)."""
    return length.to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big")


def build():
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        value = eval(line)  # the tests' own expressions
        data = value if isinstance(value, (bytes, bytearray)) else value.serialize()
        print(bytes(data).hex())


def parse():
    data = bytes.fromhex(sys.stdin.read().strip())
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    if data.startswith(preface):
        data = data[len(preface):]
    dec = hpack.Decoder()
    block_bytes = b""
    while data:
        frame, length = Frame.parse_frame_header(memoryview(data[:9]))
        frame.parse_body(memoryview(data[9:9 + length]))
        data = data[9 + length:]
        name = type(frame).__name__.replace("Frame", "").upper()
        flags = ",".join(sorted(frame.flags))
        out = "%s %d %s" % (name, frame.stream_id, flags or "-")
        if isinstance(frame, (HeadersFrame, ContinuationFrame)):
            block_bytes += frame.data
            if "END_HEADERS" in frame.flags:
                fields = dec.decode(block_bytes, raw=False)
                block_bytes = b""
                for f in fields:
                    bang = "!" if isinstance(f, hpack.NeverIndexedHeaderTuple) else ""
                    value = f[1] if len(f[1]) <= 64 else "<%d bytes>" % len(f[1])
                    out += " %s%s=%s" % (bang, f[0], value)
        elif isinstance(frame, DataFrame):
            out += " %d" % len(frame.data)
        elif isinstance(frame, WindowUpdateFrame):
            out += " %d" % frame.window_increment
        elif isinstance(frame, RstStreamFrame):
            out += " %d" % frame.error_code
        elif isinstance(frame, GoAwayFrame):
            out += " %d %d %s" % (frame.last_stream_id, frame.error_code, frame.additional_data.decode())
        elif isinstance(frame, SettingsFrame):
            out += " " + ",".join("%d:%d" % kv for kv in sorted(frame.settings.items()))
        elif isinstance(frame, PingFrame):
            out += " " + frame.opaque_data.hex()
        print(out.rstrip())
    names = sorted(set(n.decode() for n, _ in dec.header_table.dynamic_entries))
    print("TABLE " + ",".join(names))


if __name__ == "__main__":
    parse() if sys.argv[1:] == ["parse"] else build()
