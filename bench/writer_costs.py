#!/usr/bin/env python3
"""writer_costs.py OUT.json COMMAND...: runs a korvex-write and measures what it costs.

Every 0.2 s it reads the writer's own CPU (/proc/PID/stat: user + system, without its children)
and, every second, the proportional set size of each of its card processes
(/proc/PID/smaps_rollup, Pss); the most each card process had is kept. At the end: the wall
time, the writer's own CPU (its last sample), the CPU of the writer with every card process
(getrusage of the writer, which waits for them), and the card processes' largest PSS.
The writer's standard output goes to OUT.json's sibling OUT.stdout. STOP_AFTER=SECONDS sends the
writer SIGINT that long after its start (a ramp card takes 52 minutes)."""
import json
import os
import resource
import signal
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def own_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    out, command = sys.argv[1], sys.argv[2:]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(out + ".stdout", "w") as stdout:
        writer = subprocess.Popen(command, stdout=stdout)
        parent_cpu = 0.0
        pss = {}
        next_pss = start + 1.0
        stop_at = start + float(os.environ.get("STOP_AFTER", "inf"))
        while writer.poll() is None:
            if time.monotonic() >= stop_at:
                writer.send_signal(signal.SIGINT)
                stop_at = float("inf")
            try:
                parent_cpu = own_cpu(writer.pid)
            except OSError:
                pass
            now = time.monotonic()
            if now >= next_pss:
                next_pss = now + 1.0
                for child in children(writer.pid):
                    kib = pss_kib(child)
                    if kib is not None:
                        pss[child] = max(pss.get(child, 0), kib)
            time.sleep(0.2)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    total = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    json.dump({"status": writer.returncode, "wall": wall, "parent_cpu": parent_cpu,
               "total_cpu": total, "card_pss_kib": sorted(pss.values())}, open(out, "w"))
    sys.exit(writer.returncode)


main()
