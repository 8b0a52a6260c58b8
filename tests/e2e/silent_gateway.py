#!/usr/bin/env python3
"""Plays a running gateway that takes one take-over request and closes the
connection without answering.

Usage: silent_gateway.py SOCKET

Listens at SOCKET (in place of any file there), prints {"listening": true}
once it does, then, for the one connection it accepts, reads the request
line and prints {"request": LINE, "descriptors": COUNT}: COUNT is how many
descriptors the asking process holds while it waits for the answer. Then
closes and ends. Every wait is bounded by the caller, who kills this process.
"""
import json
import os
import socket
import struct
import sys


def print_json(value):
    print(json.dumps(value), flush=True)


def main():
    path = sys.argv[1]
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    print_json({"listening": True})
    channel, _ = listener.accept()
    request = b""
    while not request.endswith(b"\n") and (piece := channel.recv(1)):
        request += piece
    pid, _, _ = struct.unpack("3i", channel.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
    print_json({"request": request.decode("latin-1"), "descriptors": len(os.listdir(f"/proc/{pid}/fd"))})
    channel.close()


if __name__ == "__main__":
    main()
