# The flood benchmark's readers at Python speed, all on loopback:
#   python3 bench/flood_readers.py --port P [--pollers 50] [--poll-ms 100]
#       [--check-ms 50] [--stop-file PATH] [--seconds 600]
# Pollers (threads in a few processes at nice 10) fetch /api/script_output on
# keep-alive connections, each starting a request every poll-ms (or as soon as
# its previous answer is in) and reading the whole answer, a MiB at a time.
# One checker, in a process of its own at normal priority, asks
# /api/check_backend on a fresh connection every check-ms. Stops once
# stop-file exists or after the seconds. Prints the same two lines as
# bench_flood_load: "checks N failures F p50_ms A p99_ms B max_ms C" and
# "polls N poll_failures F poll_mib M".
import argparse
import http.client
import multiprocessing
import os
import threading
import time


def stopping(args, started):
    return os.path.exists(args.stop_file) or time.monotonic() - started > args.seconds


def poller(args, started, totals, lock):
    polls = failures = received = 0
    connection = None
    while not stopping(args, started):
        began = time.monotonic()
        try:
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=60)
            connection.request("GET", "/api/script_output")
            answer = connection.getresponse()
            while True:
                piece = answer.read(1 << 20)
                if not piece:
                    break
                received += len(piece)
            polls += 1
            if answer.status != 200 or answer.will_close:
                connection.close()
                connection = None
        except (OSError, http.client.HTTPException):
            failures += 1
            if connection is not None:
                connection.close()
            connection = None
        rest = args.poll_ms / 1000 - (time.monotonic() - began)
        if rest > 0:
            time.sleep(rest)
    with lock:
        totals[0] += polls
        totals[1] += failures
        totals[2] += received


def poller_group(args, count, started, results):
    os.nice(10)
    totals = [0, 0, 0]
    lock = threading.Lock()
    threads = [threading.Thread(target=poller, args=(args, started, totals, lock)) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put(tuple(totals))


def checker(args, started, results):
    times = []
    failures = 0
    while not stopping(args, started):
        began = time.monotonic()
        try:
            connection = http.client.HTTPConnection("127.0.0.1", args.port, timeout=10)
            connection.request("GET", "/api/check_backend")
            answer = connection.getresponse()
            answer.read()
            connection.close()
            times.append((time.monotonic() - began) * 1000)
        except (OSError, http.client.HTTPException):
            failures += 1
        rest = args.check_ms / 1000 - (time.monotonic() - began)
        if rest > 0:
            time.sleep(rest)
    results.put((times, failures))


def percentile(sorted_times, fraction):
    if not sorted_times:
        return 0.0
    return sorted_times[min(len(sorted_times) - 1, int(fraction * len(sorted_times)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pollers", type=int, default=50)
    parser.add_argument("--poll-ms", type=int, default=100)
    parser.add_argument("--check-ms", type=int, default=50)
    parser.add_argument("--stop-file", default="/nonexistent")
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()
    started = time.monotonic()
    results = multiprocessing.Queue()
    groups = []
    remaining = args.pollers
    while remaining > 0:
        count = min(10, remaining)
        remaining -= count
        groups.append(multiprocessing.Process(target=poller_group, args=(args, count, started, results)))
    check = multiprocessing.Process(target=checker, args=(args, started, results))
    for process in groups + [check]:
        process.start()
    polls = poll_failures = received = 0
    times, failures = [], 0
    for _ in range(len(groups) + 1):
        result = results.get()
        if len(result) == 2:
            times, failures = result
        else:
            polls += result[0]
            poll_failures += result[1]
            received += result[2]
    for process in groups + [check]:
        process.join()
    times.sort()
    print("checks %d failures %d p50_ms %.1f p99_ms %.1f max_ms %.1f" %
          (len(times) + failures, failures, percentile(times, 0.5), percentile(times, 0.99),
           times[-1] if times else 0.0))
    print("polls %d poll_failures %d poll_mib %.0f" % (polls, poll_failures, received / 1048576))


if __name__ == "__main__":
    main()
