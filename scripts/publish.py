#!/usr/bin/python3
"""Publishes messages with an AMQP timestamp, for the quickstart and for trying things out.

    scripts/publish.py URL QUEUE [--count N] [--every SECONDS] [--fail-every K] [--body TEXT]

Each message goes to the default exchange with QUEUE as the routing key, carries the time
of publication in its `timestamp` property (so the exporter can observe
skelvar_message_duration_seconds) and is confirmed by the broker before the next one goes
out. Message i (from 1) has the body "TEXT i exit=0"; with --fail-every K every K-th one
says "exit=1" or "exit=2" instead, which examples/worker.sh turns into its exit code when
WORKER_EXIT_FROM_BODY=1. --count 0 publishes until interrupted.

amqp-publish (amqp-tools) cannot set a timestamp, so this uses pika (Debian package
python3-pika). Publishing is mandatory and confirmed: a message that no queue takes, or
that the broker refuses, is an error, not a silent loss.
"""
import argparse
import sys
import time

import pika
import pika.exceptions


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
        connection = pika.BlockingConnection(pika.URLParameters(options.url))
        channel = connection.channel()
        channel.confirm_delivery()
        i = 0
        while options.count == 0 or i < options.count:
            i += 1
            code = 0
            if options.fail_every > 0 and i % options.fail_every == 0:
                code = 1 if (i // options.fail_every) % 2 else 2
            body = ("%s %d exit=%d" % (options.body, i, code)).encode()
            properties = pika.BasicProperties(content_type="text/plain",
                                              timestamp=int(time.time()))
            channel.basic_publish("", options.queue, body, properties, mandatory=True)
            if options.every > 0 and (options.count == 0 or i < options.count):
                # Sleeps while answering the broker's heartbeats.
                connection.sleep(options.every)
        connection.close()
    except KeyboardInterrupt:
        return 0
    except pika.exceptions.UnroutableError:
        print("publish.py: no queue %r took the message" % options.queue, file=sys.stderr)
        return 1
    except (pika.exceptions.AMQPError, OSError) as error:
        print("publish.py: %r" % (error,), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
