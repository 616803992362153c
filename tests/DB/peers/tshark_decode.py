"""Wraps a client's byte stream in a capture file (one TCP connection from
127.0.0.1:40000 to the given port, in segments of at most 1000 bytes with
true sequence numbers, AMQP's protocol header in a segment of its own) and has tshark's dissector decode it.

Usage: tshark_decode.py PORT DISSECTOR HEXFILE
Prints every decoded line of the protocol's tree that names a method or
request, then "errors=N" with N the count of malformed packets and expert
errors, and the offending lines.
"""
import os
import struct
import subprocess
import sys
import tempfile


def packet(seq, ack, flags, payload, src_port, dst_port):
    tcp = struct.pack(">HHIIBBHHH", src_port, dst_port, seq, ack, 5 << 4, flags, 65535, 0, 0)
    total = 20 + len(tcp) + len(payload)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 1, 0, 64, 6, 0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    eth = b"\x00" * 12 + b"\x08\x00"
    return eth + ip + tcp + payload


def main():
    port, dissector, hexfile = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    stream = bytes.fromhex(open(hexfile).read().strip())
    frames = []
    seq, peer_seq = 1000, 5000
    frames.append(packet(seq, 0, 0x02, b"", 40000, port))
    frames.append(packet(peer_seq, seq + 1, 0x12, b"", port, 40000))
    seq += 1
    peer_seq += 1
    frames.append(packet(seq, peer_seq, 0x10, b"", 40000, port))
    # A client sends AMQP's protocol header on its own, and the amqp
    # dissector reads a segment that begins with it as the header alone.
    start = 8 if stream.startswith(b"AMQP") else 0
    pieces = [stream[:start]] if start else []
    pieces += [stream[i:i + 1000] for i in range(start, len(stream), 1000)]
    for chunk in pieces:
        frames.append(packet(seq, peer_seq, 0x18, chunk, 40000, port))
        seq += len(chunk)
    fd, path = tempfile.mkstemp(suffix=".pcap")
    with os.fdopen(fd, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for n, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000 + n, 0, len(frame), len(frame)))
            f.write(frame)
    out = subprocess.run(["tshark", "-r", path, "-d", "tcp.port==%d,%s" % (port, dissector), "-V",
                          "-o", "tcp.desegment_tcp_streams:TRUE"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    os.unlink(path)
    bad = [l.strip() for l in out.splitlines()
           if "Malformed" in l or "[Expert Info (Error" in l or "Exception occurred" in l]
    for line in out.splitlines():
        s = line.strip()
        if s.startswith("Type:") or s.startswith("Method:") or s.startswith("API Key:") or s.startswith("Class:"):
            print(s)
    print("errors=%d" % len(bad))
    for line in bad:
        print(line)


main()
