#!/usr/bin/env bash
# pika on the publishes of bench_amqp: 50 times a connection, confirm mode,
# one publish awaited to its Basic.Ack and the close, against the lab's
# RabbitMQ (tools/peers/lab.sh start rabbitmq; source its env). The figure
# our client's per-publish time is held against.
set -euo pipefail
: "${ZULVAR_LAB_RABBITMQ_PORT:?start the lab first}"
/usr/bin/python3 - "$ZULVAR_LAB_RABBITMQ_PORT" <<'PY'
import sys
import time

import pika

params = pika.ConnectionParameters("127.0.0.1", int(sys.argv[1]), "/", pika.PlainCredentials("guest", "guest"))
best = None
for _ in range(3):
    start = time.monotonic()
    for _ in range(50):
        conn = pika.BlockingConnection(params)
        channel = conn.channel()
        channel.confirm_delivery()
        channel.basic_publish("", "bench_amqp_unrouted", b"hello",
                              pika.BasicProperties(content_type="text/plain"))
        conn.close()
    took = time.monotonic() - start
    best = took if best is None else min(best, took)
print("pika, 50 publishes (connect, confirm mode, publish, close): best of 3 %.0f ms, %.2f ms per publish"
      % (best * 1000, best * 1000 / 50))
PY
