#!/usr/bin/env python3
"""Publishes messages with an AMQP timestamp, for the quickstart and for trying things out.

    scripts/publish.py URL QUEUE [--count N] [--every SECONDS] [--fail-every K] [--body TEXT]

Each message goes to the default exchange with QUEUE as the routing key, carries the time
of publication in its `timestamp` property (so the exporter can observe
skelvar_message_duration_seconds) and is confirmed by the broker before the next one goes
out. Message i (from 1) has the body "TEXT i exit=0"; with --fail-every K every K-th one
says "exit=1" or "exit=2" instead, which examples/worker.sh turns into its exit code when
WORKER_EXIT_FROM_BODY=1. --count 0 publishes until interrupted.

amqp-publish (amqp-tools) cannot set a timestamp, and the quickstart must also run from an
installed package without the build tree, so this speaks AMQP 0-9-1 with the standard
library only: PLAIN login, one channel, publisher confirms, mandatory publishing (a message
that no queue takes is an error, not a silent loss).
"""
import argparse
import socket
import struct
import sys
import time
import urllib.parse

FRAME_METHOD, FRAME_HEADER, FRAME_BODY, FRAME_HEARTBEAT = 1, 2, 3, 8
FRAME_END = b"\xce"


class AmqpError(Exception):
    pass


def shortstr(text):
    data = text.encode()
    if len(data) > 255:
        raise AmqpError("short string too long: %r" % text)
    return struct.pack("B", len(data)) + data


def longstr(data):
    return struct.pack(">I", len(data)) + data


class Connection:
    def __init__(self, url, timeout=30):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "amqp":
            raise AmqpError("only amqp:// URLs are supported, not %r" % url)
        user = urllib.parse.unquote(parts.username or "guest")
        password = urllib.parse.unquote(parts.password or "guest")
        # An empty path and "/" both mean the default virtual host.
        vhost = urllib.parse.unquote(parts.path[1:]) if len(parts.path) > 1 else "/"
        self.sock = socket.create_connection((parts.hostname or "localhost", parts.port or 5672),
                                             timeout=timeout)
        self.buffer = b""
        self.sock.sendall(b"AMQP\x00\x00\x09\x01")
        self.expect(0, 10, 10)  # connection.start
        response = b"\x00" + user.encode() + b"\x00" + password.encode()
        self.method(0, 10, 11, struct.pack(">I", 0) + shortstr("PLAIN") + longstr(response)
                    + shortstr("en_US"))
        tune = self.expect(0, 10, 30)
        channel_max, frame_max, _ = struct.unpack(">HIH", tune[:8])
        self.frame_max = frame_max or 131072
        # No heartbeats: a publisher that sleeps between messages would otherwise need a
        # thread to send them.
        self.method(0, 10, 31, struct.pack(">HIH", channel_max, self.frame_max, 0))
        self.method(0, 10, 40, shortstr(vhost) + shortstr("") + b"\x00")
        self.expect(0, 10, 41)
        self.method(1, 20, 10, shortstr(""))
        self.expect(1, 20, 11)
        self.method(1, 85, 10, b"\x00")  # confirm.select
        self.expect(1, 85, 11)
        self.delivery_tag = 0

    def send_frame(self, kind, channel, payload):
        self.sock.sendall(struct.pack(">BHI", kind, channel, len(payload)) + payload + FRAME_END)

    def method(self, channel, class_id, method_id, args=b""):
        self.send_frame(FRAME_METHOD, channel, struct.pack(">HH", class_id, method_id) + args)

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AmqpError("the broker closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_frame(self):
        while True:
            kind, channel, size = struct.unpack(">BHI", self.read_exact(7))
            payload = self.read_exact(size)
            if self.read_exact(1) != FRAME_END:
                raise AmqpError("malformed frame from the broker")
            if kind != FRAME_HEARTBEAT:
                return kind, channel, payload

    def read_method(self):
        """The next method frame (content frames are skipped); a close is an error."""
        while True:
            kind, channel, payload = self.read_frame()
            if kind != FRAME_METHOD:
                continue
            class_id, method_id = struct.unpack(">HH", payload[:4])
            args = payload[4:]
            if (class_id, method_id) in ((10, 50), (20, 40)):
                code = struct.unpack(">H", args[:2])[0]
                text = args[3:3 + args[2]].decode(errors="replace")
                what = "connection" if class_id == 10 else "channel"
                raise AmqpError("the broker closed the %s: %d %s" % (what, code, text))
            return channel, class_id, method_id, args

    def expect(self, channel, class_id, method_id):
        got_channel, got_class, got_method, args = self.read_method()
        if (got_channel, got_class, got_method) != (channel, class_id, method_id):
            raise AmqpError("unexpected method %d.%d on channel %d" % (got_class, got_method, got_channel))
        return args

    def publish(self, routing_key, body, content_type="text/plain"):
        """Publishes to the default exchange and waits for the broker's confirmation."""
        self.method(1, 60, 40, struct.pack(">H", 0) + shortstr("") + shortstr(routing_key) + b"\x01")
        # Property flags: content-type (bit 15) and timestamp (bit 6), in that order.
        properties = struct.pack(">H", 0x8000 | 0x0040) + shortstr(content_type) + struct.pack(
            ">Q", int(time.time()))
        self.send_frame(FRAME_HEADER, 1, struct.pack(">HHQ", 60, 0, len(body)) + properties)
        step = self.frame_max - 8
        for at in range(0, len(body), step):
            self.send_frame(FRAME_BODY, 1, body[at:at + step])
        self.delivery_tag += 1
        returned = None
        while True:
            _, class_id, method_id, args = self.read_method()
            if (class_id, method_id) == (60, 50):  # basic.return: no queue took it
                code = struct.unpack(">H", args[:2])[0]
                returned = "%d %s" % (code, args[3:3 + args[2]].decode(errors="replace"))
            elif (class_id, method_id) in ((60, 80), (60, 120)):  # basic.ack, basic.nack
                tag = struct.unpack(">Q", args[:8])[0]
                if tag >= self.delivery_tag:
                    break
        if returned:
            raise AmqpError("no queue %r took the message (%s)" % (routing_key, returned))
        if method_id == 120:
            raise AmqpError("the broker refused the message")

    def close(self):
        try:
            self.method(0, 10, 50, struct.pack(">H", 200) + shortstr("") + struct.pack(">HH", 0, 0))
            self.expect(0, 10, 51)
        except (AmqpError, OSError):
            pass
        self.sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url")
    parser.add_argument("queue")
    parser.add_argument("--count", type=int, default=1, help="messages to publish; 0: no end")
    parser.add_argument("--every", type=float, default=0.0, help="seconds between messages")
    parser.add_argument("--fail-every", type=int, default=0,
                        help="every K-th message asks the worker to fail")
    parser.add_argument("--body", default="message")
    options = parser.parse_args()
    try:
        connection = Connection(options.url)
        i = 0
        while options.count == 0 or i < options.count:
            i += 1
            code = 0
            if options.fail_every > 0 and i % options.fail_every == 0:
                code = 1 if (i // options.fail_every) % 2 else 2
            connection.publish(options.queue, ("%s %d exit=%d" % (options.body, i, code)).encode())
            if options.every > 0 and (options.count == 0 or i < options.count):
                time.sleep(options.every)
        connection.close()
    except KeyboardInterrupt:
        return 0
    except (AmqpError, OSError) as error:
        print("publish.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
