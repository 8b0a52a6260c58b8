#!/usr/bin/env python3
"""Runs a command and stays the "child subreaper" of everything it starts.

A process whose parent ends is handed to its nearest subreaper ancestor, so
the end of each process the command leaves behind (a gateway that goes on in
a session of its own, a launch script whose gateway has ended) is seen here,
with its exit status, which no other process could learn.

Usage: subreaper.py COMMAND [ARGUMENT...]

Writes JSON lines to descriptor 3: first {"started": PID} for the command,
then {"pid": PID, "code": CODE, "signal": SIGNAL, "ms": MS} for each process
that ends (CODE or SIGNAL null), MS being the milliseconds since the command
started. Ends once no process is left.
"""
import ctypes
import json
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"subreaper: prctl: {os.strerror(ctypes.get_errno())}")
    os.set_inheritable(3, False)
    report = os.fdopen(3, "w", buffering=1)
    start = time.monotonic()
    # Python ignores SIGPIPE; the command gets the default action back.
    command = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ, setsigdef=(signal.SIGPIPE,))
    report.write(json.dumps({"started": command}) + "\n")
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            return
        ms = round((time.monotonic() - start) * 1000, 1)
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else None
        ended_by = os.WTERMSIG(status) if os.WIFSIGNALED(status) else None
        report.write(json.dumps({"pid": pid, "code": code, "signal": ended_by, "ms": ms}) + "\n")


if __name__ == "__main__":
    main()
