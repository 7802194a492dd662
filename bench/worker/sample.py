#!/usr/bin/env python3
"""Samples a process every INTERVAL seconds until it gets SIGTERM (or the
process is gone), then prints the peaks seen:

    sample.py PID [INTERVAL]

    peak threads, peak direct children (executors running at once), peak
    VmRSS, and VmHWM as the kernel counts it.

Children are found by scanning /proc for processes whose parent is PID: this
kernel has no /proc/PID/task/TID/children."""
import os
import signal
import sys
import time


def status(pid: int) -> dict:
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return fields


def children(pid: int) -> int:
    n = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                # The parent is the second field after the name, which may hold spaces.
                if int(f.read().rpartition(")")[2].split()[1]) == pid:
                    n += 1
        except (OSError, IndexError, ValueError):
            continue  # gone while we looked
    return n


def main() -> None:
    pid = int(sys.argv[1])
    interval = float(sys.argv[2]) if len(sys.argv) > 2 else 0.25
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    peak_threads = peak_children = peak_rss = hwm = 0
    while not stopping:
        try:
            s = status(pid)
        except OSError:
            break
        peak_threads = max(peak_threads, int(s["Threads"]))
        peak_rss = max(peak_rss, int(s["VmRSS"]))
        hwm = int(s["VmHWM"])
        peak_children = max(peak_children, children(pid))
        time.sleep(interval)
    print(f"  peak threads: {peak_threads}, peak executors at once: {peak_children}")
    print(f"  peak VmRSS sampled: {peak_rss / 1024:.1f} MiB, VmHWM: {hwm / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
