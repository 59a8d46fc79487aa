#!/usr/bin/env python3
"""Clients for the station's server while its cards run: the ordinary ones of a benchmark and
the attacks of a hostile network, each on 127.0.0.1 alone, and a legitimate client that asks for
the station's state all along and times each answer.

  station_clients.py PORT IDLE READERS     IDLE connections that send nothing (opened again
                                           when the server closes them) and READERS of the event
                                           stream; until killed (SIGTERM), then what they read
  station_clients.py PORT --attack NAME    one attack of ATTACKS, with the legitimate client,
                                           until killed; then the legitimate client's answers
  station_clients.py --servers SECONDS COMMAND...
                                           every attack for SECONDS against a server that
                                           COMMAND starts afresh each time (printing its port)
  station_clients.py --table WRITER CARDSIM COUNT KIB CAP
                                           every attack against a station of COUNT paced
                                           cards of KIB KiB, as a table; an attack is stopped
                                           once the writer's memory passes CAP MiB

Also a module: tests/station_attack_test.py runs every attack of ATTACKS against a station."""
import gzip
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def request(port, method, path, headers=(), body=b"", sized=True):
    """A request as bytes, with this server's Host and, when `sized`, the body's length."""
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % port]
    lines += ["%s: %s" % h for h in headers]
    if sized and (body or method == "POST"):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def connect(port, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def held(stop, port, send_first, then=None, pause=0.5, read=False):
    """A connection that sends `send_first`, then `then` (bytes) every `pause` seconds, reading
    nothing unless `read`; opened again whenever the server ends it, until `stop`."""
    while not stop.is_set():
        try:
            with connect(port) as s:
                if send_first:
                    s.sendall(send_first)
                while not stop.is_set():
                    if then:
                        s.sendall(then)
                    if read:
                        s.settimeout(pause)
                        try:
                            if not s.recv(65536):
                                break
                        except socket.timeout:
                            pass
                    else:
                        stop.wait(pause)
        except OSError:
            stop.wait(0.05)


def flood(stop, port, data, chunk=65536):
    """Sends `data` (a request's start) then bytes without end, as fast as the server takes
    them, on connection after connection."""
    filler = b"a" * chunk
    while not stop.is_set():
        try:
            with connect(port) as s:
                s.sendall(data)
                while not stop.is_set():
                    s.sendall(filler)
        except OSError:
            stop.wait(0.05)


def many(count, target, *args):
    """`count` threads of `target(stop, *args)`; the event that stops them."""
    stop = threading.Event()
    for _ in range(count):
        threading.Thread(target=target, args=(stop,) + args, daemon=True).start()
    return stop


def compressed_login(port):
    """Logins whose body is 4 KiB of gzip that inflates to 4 MiB, 64 at a time."""
    body = gzip.compress(b"\0" * (4 << 20), 9)[:4096]
    data = request(port, "POST", "/api/login",
                   [("Origin", "http://127.0.0.1:%d" % port), ("Content-Encoding", "gzip"),
                    ("Content-Type", "application/x-www-form-urlencoded")], body)
    return many(64, held, port, data, None, 0.2, True)


def ranges(port):
    """/page.js asked for in 1,300 ranges (an 8 KiB request), on 67 connections that read
    nothing of the answer."""
    spec = "bytes=" + ",".join("%d-%d" % (i, i) for i in range(1300))
    data = request(port, "GET", "/page.js", [("Range", spec[:8000])])
    return many(67, held, port, data, None, 5)


def header_lines(port):
    """Six requests of 10^5 header lines each, and never an end."""
    lines = b"".join(b"X-%d: a\r\n" % i for i in range(100000))
    data = b"GET /api/station HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port + lines
    return many(6, held, port, data, b"X-more: a\r\n", 0.1)


def long_line(port):
    """A request line of 10 MiB (and more) with no end, on four connections."""
    return many(4, flood, port, b"GET /" + b"a" * (10 << 20))


def chunked_body(port):
    """Chunked logins of ever more chunks, on eight connections."""
    data = request(port, "POST", "/api/login",
                   [("Origin", "http://127.0.0.1:%d" % port), ("Transfer-Encoding", "chunked")],
                   sized=False) + b"10000\r\n"
    return many(8, flood, port, data)


def unsized_body(port):
    """Logins with a body but no length, sent without end, on eight connections."""
    data = request(port, "POST", "/api/login", [("Origin", "http://127.0.0.1:%d" % port)],
                   sized=False)
    return many(8, flood, port, data)


def trickling(port):
    """400 connections, each sending a header a byte every half second."""
    return many(400, held, port, b"GET /api/station HTTP/1.1\r\nX-Slow: ", b"a", 0.5)


def silent_streams(port):
    """100 readers of the event stream that read nothing."""
    return many(100, held, port, request(port, "GET", "/api/events"), None, 5)


def records_flood(port):
    """16 clients asking for every record, again and again."""
    return many(16, held, port, request(port, "GET", "/api/records?since=0"), None, 0.01, True)


# The attacks of a hostile network on the station's server, by name.
ATTACKS = {
    "compressed login": compressed_login,
    "ranges": ranges,
    "10^5 header lines": header_lines,
    "a 10 MiB line": long_line,
    "chunked body": chunked_body,
    "unsized body": unsized_body,
    "400 trickling connections": trickling,
    "100 event streams that never read": silent_streams,
    "records flood": records_flood,
}


def memory(pid, key="VmRSS"):
    """The process's resident memory now (VmRSS) or at its peak (VmHWM), in MiB; 0 once gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


class Station:
    """korvex-write --repeat --serve 0 on `count` simulated cards paced at the line rate, each
    with an image of `kib` KiB, each written once (a card answers on after its end, so that its
    pseudo-terminal stays: one gone, whose number another program then took, would count as a
    card plugged in again); `port` the server's. With `cap` (MiB) a
    watcher stops the attack given to watch() once the writer's memory passes it, so that a
    server that cannot bound it does not take the machine down."""

    def __init__(self, writer, cardsim, count=2, kib=64, env=None):
        self.dir = tempfile.mkdtemp(prefix="kcw-station-")
        self.image = os.path.join(self.dir, "image.bin")
        with open(self.image, "wb") as f:
            f.write(os.urandom(kib * 1024))
        self.cards, ports = [], []
        for i in range(count):
            out = open(os.path.join(self.dir, "card%d" % i), "w+")
            self.cards.append(subprocess.Popen(
                [cardsim, "--image", self.image, "--erased-tail", "--pace", "--keep-running"],
                stdout=out,
                stderr=subprocess.STDOUT))
            while True:  # the card's first line names its pseudo-terminal
                out.seek(0)
                line = out.readline().strip()
                if line:
                    break
                time.sleep(0.05)
            ports.append(line)
        self.log = os.path.join(self.dir, "cards.jsonl")
        self.err = open(os.path.join(self.dir, "err"), "w+")
        self.count = count
        self.writer = subprocess.Popen(
            [writer, "--repeat", "--quiet", "--serve", "0", "--tail", "erased", "--log", self.log,
             self.image] + ports, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=self.err, env=env)
        self.port = 0
        deadline = time.monotonic() + 60
        while not self.port and time.monotonic() < deadline:
            self.err.seek(0)
            text = self.err.read()
            if "127.0.0.1:" in text:
                self.port = int(text.split("127.0.0.1:")[1].split("/")[0])
            elif self.writer.poll() is not None:
                break
            else:
                time.sleep(0.05)
        self.peak = 0
        self.capped = False

    def records(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def watch(self, stop_attack, cap=None, seconds=300):
        """Until every card is recorded (or `seconds` pass, or the writer is gone): the writer's
        peak memory, and the attack stopped past `cap`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.writer.poll() is None:
            self.peak = max(self.peak, memory(self.writer.pid))
            if cap and self.peak > cap and not self.capped:
                self.capped = True
                stop_attack.set()
            if len(self.records()) >= self.count:
                break
            time.sleep(0.05)
        self.peak = max(self.peak, memory(self.writer.pid, "VmHWM"))

    def finish(self):
        """Ends the station (q) and its cards; the writer's exit status."""
        try:
            self.writer.stdin.write(b"q\n")
            self.writer.stdin.close()
        except OSError:
            pass
        try:
            status = self.writer.wait(60)
        except subprocess.TimeoutExpired:
            self.writer.kill()
            status = self.writer.wait()
        for card in self.cards:
            card.terminate()
            card.wait()
        return status


def whole(answer):
    """Whether `answer` holds its head and as much body as its Content-Length says (a server
    may keep the connection open after it)."""
    head, blank, body = answer.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n")[1:] if blank else []:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False


class Legitimate:
    """A client that asks for /api/station and for the event stream, in turn, every `every`
    seconds and times each answer: a thread until stop(); `answers` the seconds each took (None:
    no answer within `timeout`), `statuses` their status (0: none, or not the stream's first
    event)."""

    def __init__(self, port, every=0.25, timeout=10, stream=True):
        self.port, self.every, self.timeout = port, every, timeout
        # The station's state, and the page's own event stream up to its first event, in turn.
        self.asks = [("/api/station", None)]
        if stream:
            self.asks.append(("/api/events", b"\nevent: station\n"))
        self.answers = []
        self.statuses = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def ask(self, path, until):
        """Seconds until the answer to GET `path` came (whole, or up to `until`) and its
        status; (None, 0) when none came within the timeout."""
        started = time.monotonic()
        try:
            with connect(self.port, self.timeout) as s:
                s.sendall(request(self.port, "GET", path))
                got = b""
                while not (until and until in got) and not whole(got):
                    data = s.recv(65536)
                    if not data:
                        break
                    got += data
            status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else 0
            if until and until not in got:
                status = 0
            return time.monotonic() - started, status
        except (OSError, ValueError, IndexError):
            return None, 0

    def run(self):
        while not self.stopping.is_set():
            seconds, status = self.ask(*self.asks[len(self.answers) % len(self.asks)])
            self.answers.append(seconds)
            self.statuses.append(status)
            self.stopping.wait(self.every)

    def stop(self):
        self.stopping.set()
        self.thread.join()

    def summary(self):
        took = [a for a, s in zip(self.answers, self.statuses) if a is not None and s == 200]
        within = sum(1 for a in took if a <= 1.0)
        slowest = "%.3f s" % max(took) if took else "-"
        return "%d of %d answered within 1 s (slowest %s)" % (within, len(self.answers), slowest)


def idle_and_readers(port, idle, readers):
    got = [0] * readers
    stop = threading.Event()

    def reader(i):
        data = request(port, "GET", "/api/events")
        while not stop.is_set():
            try:
                with connect(port) as s:
                    s.sendall(data)
                    while not stop.is_set():
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got[i] += chunk.count(b"\nevent: ") + chunk.startswith(b"event: ")
            except OSError:
                stop.wait(0.1)

    threads = [threading.Thread(target=held, args=(stop, port, b"", None, 30, True), daemon=True)
               for _ in range(idle)]
    threads += [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(readers)]
    for t in threads:
        t.start()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.is_set():
        time.sleep(0.2)
    print("events read per reader: min %d, max %d" % (min(got or [0]), max(got or [0])))


def attacked(writer, cardsim, name, count, kib, cap=None, env=None):
    """One station of `count` paced cards under the attack `name` (None: none) with the
    legitimate client: (station, legitimate client, the writer's exit status)."""
    station = Station(writer, cardsim, count, kib, env)
    if not station.port:
        station.finish()
        raise RuntimeError("the station did not start: " + open(station.err.name).read())
    legitimate = Legitimate(station.port)
    stop = ATTACKS[name](station.port) if name else threading.Event()
    station.watch(stop, cap)
    stop.set()
    legitimate.stop()
    return station, legitimate, station.finish()


def table(writer, cardsim, count, kib, cap):
    """Every attack in turn, after a quiet station: the writer's peak memory, the legitimate
    client's answers, the cards' times against the quiet run's, the records."""
    quiet, _, _ = attacked(writer, cardsim, None, count, kib)
    alone = [r["seconds"] for r in quiet.records()]
    print("%d paced cards of %d KiB; quiet: peak %.0f MiB, cards %s s" % (
        count, kib, quiet.peak, " ".join("%.2f" % t for t in alone)))
    print("| attack | writer's peak memory | legitimate client | cards' times | records |")
    print("|---|---|---|---|---|")
    for name in ATTACKS:
        station, legitimate, status = attacked(writer, cardsim, name, count, kib, cap)
        records = station.records()
        times = [r["seconds"] for r in records]
        worst = max(times) / (sum(alone) / len(alone)) if times and alone else 0
        written = sum(1 for r in records if r["result"] == "Successfully.")
        memory_text = "%.0f MiB%s" % (station.peak, " (attack stopped at the cap)" if station.capped else "")
        if status not in (0, None) and status < 0:
            memory_text += ", writer killed by signal %d" % -status
        print("| %s | %s | %s | %s (slowest %.3fx) | %d of %d written |" % (
            name, memory_text, legitimate.summary(), " ".join("%.2f" % t for t in times), worst,
            written, count), flush=True)


def server_table(seconds, command):
    """Every attack for `seconds` against a server of its own, started afresh by `command`
    (which prints its port first): its peak memory and the legitimate client's answers to
    /api/station, so that a library can be tried without a station."""
    print("| attack | server's peak memory | legitimate client |")
    print("|---|---|---|")
    for name in ATTACKS:
        server = subprocess.Popen(command, stdout=subprocess.PIPE)
        port = int(server.stdout.readline())
        quiet = memory(server.pid)
        legitimate = Legitimate(port, stream=False)  # a probe has no event stream
        stop = ATTACKS[name](port)
        peak, deadline = quiet, time.monotonic() + seconds
        while time.monotonic() < deadline and peak < 1024:
            peak = max(peak, memory(server.pid))
            time.sleep(0.05)
        stop.set()
        legitimate.stop()
        server.kill()
        server.wait()
        print("| %s | %.0f MiB (quiet %.0f) | %s |" % (name, peak, quiet, legitimate.summary()),
              flush=True)


def main():
    if sys.argv[1] == "--servers":
        return server_table(float(sys.argv[2]), sys.argv[3:])
    if sys.argv[1] == "--table":
        return table(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]),
                     float(sys.argv[6]))
    port = int(sys.argv[1])
    if sys.argv[2] != "--attack":
        return idle_and_readers(port, int(sys.argv[2]), int(sys.argv[3]))
    ended = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: ended.set())
    legitimate = Legitimate(port)
    stop = ATTACKS[sys.argv[3]](port)
    while not ended.is_set():
        ended.wait(0.2)
    stop.set()
    legitimate.stop()
    print(legitimate.summary())


if __name__ == "__main__":
    main()
