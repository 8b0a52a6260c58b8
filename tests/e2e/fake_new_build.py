#!/usr/bin/env python3
"""Plays a new gateway that fails its take-over at a chosen step.

Talks to the running gateway's take-over socket as a new build does, and
stops where STEP says:

  close-at-once   connects and closes without a word
  request LINE    sends LINE (a request the running gateway must refuse) and
                  prints its answer as {"answer": TEXT, "reset": BOOLEAN}
                  once the running gateway closes the connection
  exit            takes the answer with its descriptors, then exits
  bad-started     takes the answer, says something other than "started",
                  and prints what comes back as {"answer": TEXT, "reset":
                  BOOLEAN} once the running gateway closes the connection
  wait            takes the answer, then waits to be killed

Usage: fake_new_build.py SOCKET STEP [LINE]

After taking the answer it prints one JSON line: {"header": TEXT,
"descriptors": COUNT, "log": TEXT, "pendingLine": TEXT, "heldStderr": TEXT},
the last three read from the state descriptor (latin-1) as the header lays
them out. Every wait is bounded by the caller, who kills this process.
"""
import json
import os
import signal
import socket
import sys


def print_json(value):
    print(json.dumps(value), flush=True)


def read_to_end(channel):
    """What the running gateway says until it closes the connection, and
    whether the close was a reset (it left bytes sent to it unread)."""
    received = b""
    try:
        while piece := channel.recv(4096):
            received += piece
    except ConnectionResetError:
        return {"answer": received.decode("latin-1"), "reset": True}
    return {"answer": received.decode("latin-1"), "reset": False}


def take_answer(channel):
    data, descriptors, _, _ = socket.recv_fds(channel, 4096, 8)
    header = data.decode("latin-1")
    fields = dict(line.split(" ", 1) for line in header.splitlines() if " " in line)
    roles = fields.get("descriptors", "").split()
    state = descriptors[roles.index("state")]
    sizes = [int(fields[name]) for name in ("log", "pending-line", "held-stderr")]
    carried = os.pread(state, sum(sizes), 0).decode("latin-1")
    print_json({
        "header": header,
        "descriptors": len(descriptors),
        "log": carried[:sizes[0]],
        "pendingLine": carried[sizes[0]:sizes[0] + sizes[1]],
        "heldStderr": carried[sizes[0] + sizes[1]:],
    })


def main():
    path, step = sys.argv[1], sys.argv[2]
    channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    channel.connect(path)
    if step == "close-at-once":
        return
    if step == "request":
        channel.sendall(sys.argv[3].encode("latin-1"))
        print_json(read_to_end(channel))
        return
    channel.sendall(b"take-over 1\n")
    take_answer(channel)
    if step == "exit":
        return
    if step == "bad-started":
        channel.sendall(b"starting\n")
        print_json(read_to_end(channel))
        return
    if step == "wait":
        # The descriptors stay open until this process is killed.
        while True:
            signal.pause()
    sys.exit(f"fake_new_build.py: unknown step {step}")


if __name__ == "__main__":
    main()
