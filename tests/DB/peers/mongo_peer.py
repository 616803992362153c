"""A scripted MongoDB peer: OP_MSG framing by hand, documents by
python3-bson, SCRAM-SHA-256 server side by hashlib (RFC 5802/7677).

Prints its port, then serves connections until SIGTERM. Every command it
receives is logged (one name per line) to --log when given. Exit status 0
unless a request broke the protocol (bad frame, bad proof format, ...)."""
import argparse
import base64
import hashlib
import hmac
import os
import struct

import bson
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.son import SON

import peer_common

OPTS = CodecOptions(document_class=SON)


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--iterations", type=int, default=4096)
    p.add_argument("--docs", type=int, default=5)
    p.add_argument("--batch", type=int, default=2)
    p.add_argument("--done-early", action="store_true")
    p.add_argument("--bad-nonce", action="store_true")
    p.add_argument("--bad-signature", action="store_true")
    p.add_argument("--collections", type=int, default=3)
    p.add_argument("--log", default="")
    p.add_argument("--log-docs", action="store_true")
    # Every getMore answers an empty batch and keeps the cursor open.
    p.add_argument("--endless", action="store_true")
    # Refusals as a server words them: a unique index on "name" (an insert
    # of a name already stored gets a duplicate-key write error), a write
    # concern no replica set member can satisfy (writes are applied, the
    # reply says the concern failed), or a server that requires a login
    # for every command but ping.
    p.add_argument("--unique-name", action="store_true")
    p.add_argument("--write-concern-error", action="store_true")
    p.add_argument("--require-auth", action="store_true")
    return p.parse_args()


ARGS = parse_args()


def fail(why):
    peer_common.fail("mongo_peer", why)


def log(line):
    peer_common.log(ARGS.log, line)


recv_exact = peer_common.recv_exact
STORE = {"users": [SON([("_id", i), ("name", "user%d" % i)]) for i in range(ARGS.docs)]}


def send_reply(conn, request_id, doc):
    body = bson.encode(doc)
    msg = struct.pack("<iiiiI", 21 + len(body), 1000 + request_id, request_id, 2013, 0) + b"\x00" + body
    conn.sendall(msg)


class Scram:
    def __init__(self):
        self.salt = os.urandom(16)
        salted = hashlib.pbkdf2_hmac("sha256", ARGS.password.encode(), self.salt, ARGS.iterations)
        client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
        self.stored_key = hashlib.sha256(client_key).digest()
        self.server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()

    def first(self, payload):
        text = payload.decode()
        if not text.startswith("n,,"):
            fail("client-first without gs2 header n,,: " + text)
        self.client_first_bare = text[3:]
        attrs = dict(a.split("=", 1) for a in self.client_first_bare.split(","))
        if attrs.get("n") != ARGS.user:
            fail("unexpected user " + repr(attrs.get("n")))
        cnonce = attrs["r"]
        if len(cnonce) != 24:
            fail("client nonce of %d characters" % len(cnonce))
        snonce = ("X" if ARGS.bad_nonce else cnonce) + base64.b64encode(os.urandom(12)).decode()
        self.server_first = "r=%s,s=%s,i=%d" % (snonce, base64.b64encode(self.salt).decode(), ARGS.iterations)
        self.nonce = snonce
        return self.server_first.encode()

    def final(self, payload):
        text = payload.decode()
        attrs = dict(a.split("=", 1) for a in text.split(","))
        without_proof = text[: text.rindex(",p=")]
        if attrs.get("c") != "biws" or attrs.get("r") != self.nonce:
            fail("bad client-final " + text)
            return None
        auth_message = ",".join([self.client_first_bare, self.server_first, without_proof]).encode()
        signature = hmac.new(self.stored_key, auth_message, hashlib.sha256).digest()
        proof = base64.b64decode(attrs["p"])
        client_key = bytes(a ^ b for a, b in zip(proof, signature))
        if hashlib.sha256(client_key).digest() != self.stored_key:
            return None
        server_sig = hmac.new(self.server_key, auth_message, hashlib.sha256).digest()
        if ARGS.bad_signature:
            server_sig = bytes(32)
        return ("v=" + base64.b64encode(server_sig).decode()).encode()


def cursor_reply(docs, cursor_id, ns, first):
    key = "firstBatch" if first else "nextBatch"
    return SON([("cursor", SON([(key, docs), ("id", Int64(cursor_id)), ("ns", ns)])), ("ok", 1.0)])


def with_write_concern(reply):
    if ARGS.write_concern_error:
        reply["writeConcernError"] = SON([
            ("code", 100), ("codeName", "UnsatisfiableWriteConcern"), ("errmsg", "Not enough data-bearing nodes"),
            ("errInfo", SON([("writeConcern", SON([("w", 2), ("wtimeout", 0), ("provenance", "clientSupplied")]))]))])
    reply["ok"] = 1.0
    return reply


def serve(conn):
    scram = None
    cursors = {}
    next_cursor = [100]

    def open_cursor(docs, ns):
        first = docs[: ARGS.batch]
        rest = docs[ARGS.batch:]
        cid = 0
        if rest:
            cid = next_cursor[0]
            next_cursor[0] += 1
            cursors[cid] = rest
        return cursor_reply(first, cid, ns, True)

    while True:
        head = recv_exact(conn, 16)
        if head is None:
            return
        length, request_id, response_to, opcode = struct.unpack("<iiii", head)
        rest = recv_exact(conn, length - 16)
        if rest is None:
            fail("short message")
            return
        if opcode != 2013 or response_to != 0:
            fail("bad header opcode=%d responseTo=%d" % (opcode, response_to))
        flags = struct.unpack("<I", rest[:4])[0]
        if flags != 0 or rest[4] != 0:
            fail("bad flags or section kind")
        body = rest[5:]
        doc = bson.decode(body, codec_options=OPTS)
        if len(bson.encode(doc)) != len(body):
            fail("body document does not round-trip")
        name = next(iter(doc))
        if "$db" not in doc:
            fail("command without $db: " + name)
        log(name)
        db = doc.get("$db")
        if name in ("ping", "hello", "isMaster"):
            reply = SON([("ok", 1.0)])
        elif ARGS.require_auth and not name.startswith("sasl"):
            reply = SON([("ok", 0.0), ("errmsg", "command %s requires authentication" % name), ("code", 13),
                         ("codeName", "Unauthorized")])
        elif name == "saslStart":
            if doc.get("mechanism") != "SCRAM-SHA-256":
                fail("mechanism " + repr(doc.get("mechanism")))
            scram = Scram()
            out = scram.first(bytes(doc["payload"]))
            reply = SON([("conversationId", 1), ("done", False), ("payload", bson.Binary(out)), ("ok", 1.0)])
        elif name == "saslContinue":
            payload = bytes(doc["payload"])
            if not payload:
                reply = SON([("conversationId", 1), ("done", True), ("payload", bson.Binary(b"")), ("ok", 1.0)])
            else:
                out = scram.final(payload) if scram else None
                if out is None:
                    reply = SON([("ok", 0.0), ("errmsg", "Authentication failed."), ("code", 18)])
                else:
                    reply = SON([("conversationId", 1), ("done", ARGS.done_early), ("payload", bson.Binary(out)),
                                 ("ok", 1.0)])
        elif name == "find":
            docs = list(STORE.get(doc["find"], []))
            reply = open_cursor(docs, db + "." + doc["find"])
        elif name == "listCollections":
            names = [SON([("name", n), ("type", "collection")]) for n in ["users"] + ["c%d" % i for i in range(ARGS.collections - 1)]]
            reply = open_cursor(names, db + ".$cmd.listCollections")
        elif name == "getMore":
            cid = int(doc["getMore"])
            rest_docs = cursors.pop(cid, None)
            if ARGS.endless and rest_docs is not None:
                cursors[cid] = rest_docs
                reply = cursor_reply([], cid, db + "." + doc["collection"], False)
            elif rest_docs is None:
                reply = SON([("ok", 0.0), ("errmsg", "cursor id %d not found" % cid), ("code", 43)])
            else:
                batch = rest_docs[: ARGS.batch]
                left = rest_docs[ARGS.batch:]
                if left:
                    cursors[cid] = left
                reply = cursor_reply(batch, cid if left else 0, db + "." + doc["collection"], False)
        elif name == "killCursors":
            for cid in doc["cursors"]:
                cursors.pop(int(cid), None)
            reply = SON([("cursorsKilled", list(doc["cursors"])), ("ok", 1.0)])
        elif name == "insert":
            coll = STORE.setdefault(doc["insert"], [])
            errors = []
            stored = 0
            for i, d in enumerate(doc["documents"]):
                if ARGS.unique_name and any(c.get("name") == d.get("name") for c in coll):
                    errors.append(SON([("index", i), ("code", 11000), ("keyPattern", SON([("name", 1)])),
                                       ("keyValue", SON([("name", d.get("name"))])),
                                       ("errmsg", 'E11000 duplicate key error collection: %s.%s index: name_1 '
                                                  'dup key: { name: "%s" }' % (db, doc["insert"], d.get("name")))]))
                    break
                coll.append(d)
                stored += 1
                if ARGS.log_docs:
                    log("stored " + repr(list(d.items())))
            reply = SON([("n", stored)])
            if errors:
                reply["writeErrors"] = errors
            reply = with_write_concern(reply)
        elif name == "delete":
            coll = STORE.setdefault(doc["delete"], [])
            stmt = doc["deletes"][0]
            if stmt["q"]:
                fail("only the empty filter is scripted")
            n = len(coll) if stmt["limit"] == 0 else min(1, len(coll))
            del coll[:n]
            reply = with_write_concern(SON([("n", n)]))
        elif name == "count":
            reply = SON([("n", len(STORE.get(doc["count"], []))), ("ok", 1.0)])
        else:
            reply = SON([("ok", 0.0), ("errmsg", "no such command: '%s'" % name), ("code", 59)])
        send_reply(conn, request_id, reply)


if __name__ == "__main__":
    peer_common.serve_forever("mongo_peer", serve)
