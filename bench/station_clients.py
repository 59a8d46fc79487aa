#!/usr/bin/env python3
"""Clients for the station's server while a benchmark runs: IDLE connections that send nothing
(each opened again when the server closes it) and READERS of the event stream that read all the
time. station_clients.py PORT IDLE READERS; runs until killed, then prints what the readers got."""
import signal
import socket
import sys
import threading
import time

port, idle, readers = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
got = [0] * readers
stop = threading.Event()


def idle_client():
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                while not stop.is_set() and s.recv(1024):
                    pass  # the server closes an idle connection after its read timeout
        except OSError:
            time.sleep(0.1)


def reader(i):
    request = ("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode()
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(request)
                while not stop.is_set():
                    data = s.recv(65536)
                    if not data:
                        break
                    got[i] += data.count(b"\nevent: ") + data.startswith(b"event: ")
        except OSError:
            time.sleep(0.1)


threads = [threading.Thread(target=idle_client, daemon=True) for _ in range(idle)]
threads += [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(readers)]
for t in threads:
    t.start()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
while not stop.is_set():
    time.sleep(0.2)
print("events read per reader: min %d, max %d" % (min(got or [0]), max(got or [0])))
