#!/usr/bin/env python3
"""A client of the running instance's launch socket, for the tests.

  idle SOCKET COUNT SECONDS
      Opens COUNT connections that send nothing, prints
      "connected C refused R" once all are tried, then waits up to SECONDS
      for the instance to close them and prints "open K" (those it kept).
  send SOCKET SECONDS MESSAGE...
      Sends the messages, each ended by a line end, in one write, and prints
      one answer line per message (or "<closed>", "<timeout>").
  long SOCKET BYTES SECONDS
      Sends one launch message whose argument holds BYTES letters, and
      prints the answer line as "send" does.
"""

import json
import resource
import selectors
import socket
import sys
import time


def connect(path, seconds):
    # A full backlog answers EAGAIN at once; a launch tries again, so do we.
    deadline = time.monotonic() + seconds
    while True:
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.settimeout(seconds)
        try:
            client.connect(path)
            return client
        except BlockingIOError:
            client.close()
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.01)
        except OSError:
            client.close()
            raise


def idle(path, count, seconds):
    # More connections than the instance may hold need descriptors here too.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    clients, refused = [], 0
    for _ in range(count):
        try:
            clients.append(connect(path, 30))
        except OSError:
            refused += 1
    print(f"connected {len(clients)} refused {refused}", flush=True)
    selector = selectors.DefaultSelector()
    for client in clients:
        client.setblocking(False)
        selector.register(client, selectors.EVENT_READ)
    open_ = len(clients)
    deadline = time.monotonic() + seconds
    while open_ > 0 and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=max(0.0, deadline - time.monotonic())):
            try:
                data = key.fileobj.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                open_ -= 1
    print(f"open {open_}", flush=True)


def answers(client, wanted, seconds):
    client.settimeout(seconds)
    got = b""
    lines = []
    deadline = time.monotonic() + seconds
    while len(lines) < wanted:
        if time.monotonic() >= deadline:
            lines.append("<timeout>")
            break
        try:
            part = client.recv(4096)
        except socket.timeout:
            lines.append("<timeout>")
            break
        except OSError:
            part = b""
        if not part:
            lines.append("<closed>")
            break
        got += part
        while b"\n" in got and len(lines) < wanted:
            line, got = got.split(b"\n", 1)
            lines.append(line.decode("utf-8", "replace"))
    for line in lines:
        print(line, flush=True)


def send(path, seconds, messages):
    client = connect(path, seconds)
    try:
        client.sendall(b"".join(m.encode() + b"\n" for m in messages))
    except OSError:
        print("<closed>", flush=True)
        return
    answers(client, len(messages), seconds)


def main(argv):
    mode, path = argv[1], argv[2]
    if mode == "idle":
        idle(path, int(argv[3]), float(argv[4]))
    elif mode == "send":
        send(path, float(argv[3]), argv[4:])
    elif mode == "long":
        message = json.dumps({"args": ["quorvella", "x" * int(argv[3])], "cwd": "/"})
        send(path, float(argv[4]), [message])
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main(sys.argv)
