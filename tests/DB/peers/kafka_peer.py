"""A Kafka broker stand-in for the ZKafka tests, built on python3-kafka's
protocol classes: every request is decoded with the library's request schema
(and must use up its bytes exactly), every response is the library's encoding.
Produced record batches are parsed with the library's DefaultRecordBatch and
their CRC is checked twice: by the library and by python3-crc32c.

Prints the listening port on the first line, then one line per request, and
exits when the client closed the last of the connections it serves in turn
(argument 2, default 1); argument 1 is the ApiVersions error code to answer.

Topics that steer the answers: "refused" (produce error 3), "empty" (fetch of
an empty partition, record set of size -1 is not expressible here: size 0),
anything else works normally.
"""
import io
import socket
import struct
import sys

import crc32c
from kafka.protocol.admin import ApiVersionRequest_v0, ApiVersionResponse_v0
from kafka.protocol.fetch import FetchRequest_v4, FetchResponse_v4
from kafka.protocol.metadata import MetadataRequest_v0, MetadataResponse_v0
from kafka.protocol.offset import OffsetRequest_v1, OffsetResponse_v1
from kafka.protocol.produce import ProduceRequest_v3, ProduceResponse_v3
from kafka.protocol.types import Int16, Int32, String
from kafka.record.default_records import DefaultRecordBatch

import peer_common

REQUESTS = {18: ApiVersionRequest_v0, 3: MetadataRequest_v0, 2: OffsetRequest_v1, 1: FetchRequest_v4,
            0: ProduceRequest_v3}
VERSIONS = {18: 0, 3: 0, 2: 1, 1: 4, 0: 3}

read_exact = peer_common.recv_exact


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    api_error = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(30)
    say(str(listener.getsockname()[1]))
    batches = {}
    for _ in range(connections):
        conn, _ = listener.accept()
        conn.settimeout(30)
        serve(conn, api_error, batches)


def serve(conn, api_error, batches):
    while True:
        head = read_exact(conn, 4)
        if head is None:
            say("closed")
            return
        (size,) = struct.unpack(">i", head)
        frame = read_exact(conn, size)
        buf = io.BytesIO(frame)
        api_key = Int16.decode(buf)
        api_version = Int16.decode(buf)
        correlation = Int32.decode(buf)
        client_id = String("utf-8").decode(buf)
        request = REQUESTS[api_key].SCHEMA.decode(buf)
        leftover = len(frame) - buf.tell()
        say("request api=%d version=%d ok_version=%d correlation=%d client=%s leftover=%d" % (
            api_key, api_version, int(api_version == VERSIONS[api_key]), correlation, client_id, leftover))
        if api_key == 18:
            response = ApiVersionResponse_v0(error_code=api_error, api_versions=[(0, 0, 3), (1, 0, 4)])
        elif api_key == 3:
            topics = request[0]
            say("metadata topics=%s" % ",".join(topics))
            response = MetadataResponse_v0(brokers=[(1, "127.0.0.1", 9092)],
                                           topics=[(0, t, [(0, 0, 1, [1], [1])]) for t in topics])
        elif api_key == 2:
            replica, topics = request
            topic, parts = topics[0]
            partition, timestamp = parts[0]
            say("offsets replica=%d topic=%s partition=%d timestamp=%d" % (replica, topic, partition, timestamp))
            response = OffsetResponse_v1(topics=[(topic, [(partition, 0, -1, len(batches.get(topic, [])))])])
        elif api_key == 1:
            replica, max_wait, min_bytes, max_bytes, isolation, topics = request
            topic, parts = topics[0]
            partition, offset, part_max = parts[0]
            say("fetch replica=%d wait=%d min=%d max=%d isolation=%d topic=%s partition=%d offset=%d part_max=%d" % (
                replica, max_wait, min_bytes, max_bytes, isolation, topic, partition, offset, part_max))
            records = b"".join(batches.get(topic, []))
            response = FetchResponse_v4(throttle_time_ms=0, topics=[(topic, [(
                partition, 0, len(batches.get(topic, [])), -1, [], records)])])
        else:
            transactional_id, acks, timeout, topics = request
            topic, parts = topics[0]
            partition, records = parts[0]
            batch = DefaultRecordBatch(records)
            crc_lib = batch.validate_crc()
            crc_field = struct.unpack(">I", records[17:21])[0]
            independent = crc32c.crc32c(records[21:]) == crc_field
            values = [(r.key, r.value, r.timestamp, r.offset, list(r.headers)) for r in batch]
            say("produce txn=%s acks=%d timeout=%d topic=%s partition=%d magic=%d crc_lib=%d crc_independent=%d "
                "records=%d key=%s value=%s headers=%d first_ts=%d attrs=%d" % (
                    transactional_id, acks, timeout, topic, partition, batch.magic, int(crc_lib),
                    int(independent), len(values), values[0][0], values[0][1].hex(), len(values[0][4]),
                    batch.first_timestamp, batch.attributes))
            error = 3 if topic == "refused" else 0
            if not error:
                batches.setdefault(topic, []).append(records)
            response = ProduceResponse_v3(topics=[(topic, [(partition, error, 0, -1)])], throttle_time_ms=0)
        body = response.encode()
        conn.sendall(struct.pack(">ii", len(body) + 4, correlation) + body)


main()
