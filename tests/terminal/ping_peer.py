#!/usr/bin/python3
"""The far end of a line answered by a rule: waits for "go", sends COUNT
lines "ping <n>" PERIOD seconds apart (on fd 3, the line), and reads the
replies "pong <n>" as they come. Prints the order of the replies and the
time from each ping's last byte written to its reply's last byte read."""
import json
import os
import select
import sys
import threading
import time

FD = 3


def main():
    count = int(sys.argv[1])
    period = float(sys.argv[2])
    buf = b""
    while b"go\n" not in buf:
        r, _, _ = select.select([FD], [], [], 30)
        if not r:
            print(json.dumps({"error": "no go"}))
            return 1
        buf += os.read(FD, 256)

    sent = [0.0] * count
    got = []

    def reader():
        rest = b""
        while len(got) < count:
            r, _, _ = select.select([FD], [], [], 10)
            if not r:
                return
            rest += os.read(FD, 4096)
            now = time.perf_counter()
            while b"\n" in rest:
                line, rest = rest.split(b"\n", 1)
                line = line.rstrip(b"\r")
                if line.startswith(b"pong "):
                    got.append((int(line[5:]), now))

    th = threading.Thread(target=reader)
    th.start()
    start = time.perf_counter()
    for i in range(count):
        due = start + i * period
        while True:
            left = due - time.perf_counter()
            if left <= 0:
                break
            if left > 0.0005:
                time.sleep(left - 0.0004)
        os.write(FD, b"ping %d\n" % i)
        sent[i] = time.perf_counter()
    th.join()
    lat = sorted(t - sent[i] for i, t in got if 0 <= i < count)
    report = {"order": [i for i, _ in got], "sent": count}
    if lat:
        report["median_ms"] = lat[len(lat) // 2] * 1000
        report["p99_ms"] = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
