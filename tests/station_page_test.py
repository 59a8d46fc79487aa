#!/usr/bin/env python3
"""The station's page in a real browser: headless Chromium, driven through ChromeDriver's
WebDriver protocol, during a four-port station of simulated cards (one paced at the line rate,
so slow). The page shows a tile per port; the tiles change as cards end, the counts come right
as cards are swapped, and both buttons act.

station_page_test.py WRITER CARDSIM [SCREENSHOT]   (exit 77: no Chromium or ChromeDriver here)
"""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Checks, WebDriver, skip_without_chromium  # noqa: E402

WRITER, CARDSIM = sys.argv[1], sys.argv[2]
SCREENSHOT = sys.argv[3] if len(sys.argv) > 3 else None
skip_without_chromium()
checks = Checks()
check, until = checks.check, checks.until


# What the page shows of each tile: its port, class, phase and counts.
TILES = """return Array.from(document.querySelectorAll('.tile')).map(t => ({
    port: t.dataset.port, cls: t.className,
    phase: t.querySelector('.phase').textContent,
    counts: t.querySelector('.counts').textContent}));"""


def main():
    work = tempfile.mkdtemp(prefix="kcw-page-")
    processes = []
    driver = None
    try:
        image = os.path.join(work, "image.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(60000))
        cards = []
        for n in range(4):
            args = [CARDSIM, "--image", image, "--erased-tail", "--keep-running"]
            if n == 0:
                args.append("--pace")  # at the line rate: about 6 s a card
            card = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
            processes.append(card)
            cards.append((card, card.stdout.readline().strip()))
        ports = [path for _, path in cards]
        log = os.path.join(work, "cards.jsonl")
        err = open(os.path.join(work, "err"), "w+")
        writer = subprocess.Popen(
            [WRITER, "--repeat", "--wait", "60", "--serve", "0", "--tail", "erased", "--log", log,
             image] + ports, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
        processes.append(writer)
        page = until(lambda: re.search(r"station's page: (http://127\.0\.0\.1:\d+/)",
                                       open(err.name).read()), 10, "the page's address is said")
        if not page:
            return
        url = page.group(1)

        driver = WebDriver(checks)
        driver.s("POST", "/url", {"url": url})

        def tiles():
            return {t["port"]: t for t in driver.run(TILES)}

        # A tile per port, in the order given; the quick cards written while the slow one writes.
        until(lambda: len(tiles()) == 4, 20, "four tiles")
        check([t["port"] for t in driver.run(TILES)] == ports, "the tiles in the ports' order")
        quick = ports[1:]
        shown = until(lambda: all(tiles()[p]["counts"] == "1 written · 0 failed" and
                                  "remove" in tiles()[p]["cls"] for p in quick) and tiles(),
                      30, "the three quick cards shown written (take out, 1 written)")
        if shown:
            slow = shown[ports[0]]
            check("writing" in slow["cls"],
                  "the slow card's tile grey while it is written: " + str(slow))
            check(slow["phase"].startswith(("erasing", "writing")),
                  "the slow card's phase: " + slow["phase"])
        # First cards only, each in place at the start: no rate yet.
        rate = "return document.getElementById('rate').firstChild.nodeValue"
        check(driver.run(rate) == "\u2013", "no rate from the first cards: " + driver.run(rate))
        # A card taken out and the next put in: its tile counts it.
        swapped_card, swapped = cards[1]
        swapped_card.send_signal(signal.SIGUSR1)
        until(lambda: tiles()[swapped]["phase"] == "empty: put the next card in", 20,
              "the taken out card's tile waits for the next card")
        swapped_card.send_signal(signal.SIGUSR2)
        until(lambda: tiles()[swapped]["counts"] == "2 written · 0 failed", 20,
              "the next card counted on its tile")
        until(lambda: float(driver.run(rate)) > 0, 20, "a rate once a port has its second card")
        # The first button: a card on every waiting port (the cards in place are written again).
        driver.click("#next")
        until(lambda: tiles()[ports[2]]["counts"] == "2 written · 0 failed" and
              tiles()[ports[3]]["counts"] == "2 written · 0 failed", 20,
              "next card on every waiting port: the cards in place written again")
        until(lambda: int(driver.run(
            "return document.getElementById('written').firstChild.nodeValue")) >= 5,
            20, "the totals count the cards")
        rows = driver.run("return document.querySelectorAll('#records tr').length")
        check(rows >= 5, "the newest records listed: %s rows" % rows)
        if SCREENSHOT:
            shot = driver.s("GET", "/screenshot")
            with open(SCREENSHOT, "wb") as f:
                f.write(base64.b64decode(shot))
        # The second button: the station ends once the running cards have ended.
        driver.click("#stop")
        until(lambda: writer.poll() is not None, 60, "stop the station: the writer ends")
        check(writer.returncode == 0, "the writer's exit status: %s" % writer.returncode)
        records = [json.loads(line) for line in open(log)]
        check(len(records) >= 7, "records in the log: %d" % len(records))
        check(all(r["result"] == "Successfully." for r in records), "every card written")
        check([r["station_card"] for r in records] == list(range(1, len(records) + 1)),
              "the station's running count")
    finally:
        if driver:
            driver.quit()
        for p in processes:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if checks.failures:
            print(open(os.path.join(work, "err")).read()[-3000:], file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)


main()
print("failures: %d" % len(checks.failures))
sys.exit(1 if checks.failures else 0)
