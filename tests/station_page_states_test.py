#!/usr/bin/env python3
"""The station's page in headless Chromium, shown 16 slots in every state a slot can be in,
from the station's own server given the state (station_page_fixture): what each tile says and
its colour by what the hands must do, the tab's title and icon, the rate, the sound on a failed
card, a failed card's reason kept until the next card starts, and the "write again" button's
request with what becomes of it. With --shot PNG, the page as it looks on 1280x900.

station_page_states_test.py FIXTURE [--shot PNG]   (exit 77: no Chromium or ChromeDriver here)
"""
import argparse
import base64
import copy
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Checks, WebDriver, skip_without_chromium  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument("fixture")
p.add_argument("--shot", help="the screenshot's file (PNG)")
a = p.parse_args()
skip_without_chromium()
checks = Checks()
check, until = checks.check, checks.until

GIVE_UP = ("Stopped while writing at 0x1F000 after 11 tries in 21.0 s. The card answered until "
           "then and fell silent: check its power and the cable, and that it is still in place. "
           "The card needs a new run.")
BY_PATH = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:%d.%d:1.0-port0"


def last(ok, seconds=6.6, serial=None):
    result = {"status": "success" if ok else "no_communication",
              "result": "Successfully." if ok else "No communication.",
              "reason": "" if ok else GIVE_UP, "seconds": seconds, "bytes_written": 65536,
              "resends": 0, "stray_bytes": 0, "image_sha256": "ab" * 32}
    if serial:
        result["serial"] = serial
    return result


# Each slot: label, phase, percent, seconds left, its last card, and what the page must make of
# it (the tile's class, its phase line, the start of its line below).
SLOTS = [
    ("A1", "writing", 41.0, 12, last(True), "writing", "writing 41% 0:12 left", "no. KX-000124"),
    ("A2", "erasing", 12.5, None, None, "writing", "erasing 12%", ""),
    ("A3", "greeting", 0, None, last(True), "writing", "greeting", ""),
    ("A4", "writing", 88.0, 2, last(False), "writing", "writing 88% 0:02 left", ""),
    ("B1", "empty: put the next card in", 0, None, last(True), "insert",
     "empty: put the next card in", "last: Successfully. (6.6 s)"),
    ("B2", "empty: put the next card in", 0, None, last(False), "insert",
     "empty: put the next card in", "last card failed: No communication. Stopped while writing"),
    ("B3", "waiting for card", 0, None, None, "insert", "waiting for card",
     "no card ended here yet"),
    ("B4", "done: take the card out", 0, None, last(True, 6.7, "KX-000123"), "remove",
     "done: take the card out", "last: Successfully. (6.7 s) · no. KX-000123"),
    ("C1", "done: take the card out", 0, None, last(True), "remove", "done: take the card out",
     "last: Successfully."),
    ("C2", "done: take the card out", 0, None, last(True), "remove", "done: take the card out",
     "last: Successfully."),
    ("", "done: take the card out", 0, None, last(True), "remove", "done: take the card out",
     "last: Successfully."),
    ("D1", "done: take the card out", 0, None, last(False, 21.0), "reject",
     "failed: take the card out", "No communication. Stopped while writing at 0x1F000"),
    ("D2", "failed: take the card out (No communication. " + GIVE_UP + ")", 0, None,
     last(False, 21.0), "reject", "failed: take the card out", "No communication. Stopped"),
    ("D3", "done: take the card out", 0, None, last(False, 3.2), "reject",
     "failed: take the card out", "No communication."),
    ("D4", "port trouble: device gone", 0, None, last(True), "trouble", "port trouble",
     "device gone"),
    ("E1", "port trouble: in use by another program (held by pid 4242)", 0, None, None,
     "trouble", "port trouble", "in use by another program (held by pid 4242)"),
]
EXPECTED_TITLE = "3 failed · 2 port trouble · 7 waiting · Korvex station"


def state(slots=SLOTS, rate=0, failed=4):
    ports = []
    for n, (label, phase, percent, left, end, *_) in enumerate(slots):
        # A port without a label is shown by its short name.
        path = BY_PATH % (1 + n // 4, 1 + n % 4) if label else "/dev/ttyUSB7"
        ports.append({"port": path, "label": label,
                      "device": "usb-serial", "adapter": "FTDI FT232R (A10K%03d)" % n,
                      "phase": phase, "percent": percent, "seconds_left": left,
                      "written": 12 - n % 3, "failed": n % 3, "last": end})
    ports[0]["serial"] = "KX-000124"
    return {"ports": ports,
            "totals": {"written": 160, "failed": failed, "cards_per_hour": rate, "yield": 0.976},
            "image": {"name": "/srv/images/korvex-fw-2.4.bin", "bytes": 65536,
                      "sha256": "ab" * 32},
            "ending": False, "records": ""}


TILES = """return Array.from(document.querySelectorAll('.tile')).map(t => {
    const s = getComputedStyle(t);
    const fits = (e) => e.scrollWidth <= e.clientWidth;
    const box = t.getBoundingClientRect();
    return {port: t.dataset.port, cls: t.className, need: t.dataset.need,
            label: t.querySelector('.label').textContent,
            labelPx: parseFloat(getComputedStyle(t.querySelector('.label')).fontSize),
            phase: t.querySelector('.phase').textContent,
            detail: t.querySelector('.detail').textContent,
            detailTitle: t.querySelector('.detail').title,
            device: t.querySelector('.device').textContent,
            again: !t.querySelector('button.again').disabled,
            labelFits: fits(t.querySelector('.label')), phaseFits: fits(t.querySelector('.phase')),
            detailLines: Math.round(t.querySelector('.detail').getBoundingClientRect().height /
                                    parseFloat(getComputedStyle(t.querySelector('.detail')).lineHeight)),
            colour: s.backgroundColor, image: s.backgroundImage, ink: s.color,
            bottom: box.bottom, right: box.right};
});"""

# The colour of each need: what the hands must do, not the last result.
COLOURS = {"insert": "rgb(26, 86, 196)", "remove": "rgb(30, 125, 54)",
           "trouble": "rgb(242, 178, 0)", "writing": "rgb(95, 99, 104)"}

# The requests the page makes to /api/again, and what the test answers for the station; every
# other request goes to the station's own server.
AGAIN_ANSWERS = """
window.againAsked = [];
window.againAnswers = arguments[0];
const realFetch = window.fetch.bind(window);
window.fetch = async (url, init) => {
  if (String(url) !== '/api/again') return realFetch(url, init);
  window.againAsked.push({method: init.method, body: init.body, type: init.headers['Content-Type'],
                          credentials: init.credentials});
  const answer = window.againAnswers.shift();
  if (answer === null) throw new TypeError('Failed to fetch');
  return new Response(JSON.stringify(answer.body), {status: answer.status,
                                                   headers: {'Content-Type': 'application/json'}});
};
"""

# Tones started on the page (the sound of a failed card), counted where the browser starts them.
COUNT_TONES = """
window.tones = 0;
const start = OscillatorNode.prototype.start;
OscillatorNode.prototype.start = function (...args) { window.tones += 1; return start.apply(this, args); };
"""


def main():
    fixture = subprocess.Popen([a.fixture], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    driver = None
    try:
        url = re.match(r"page: (\S+)", fixture.stdout.readline()).group(1)

        def publish(s):
            fixture.stdin.write("station " + json.dumps(s) + "\n")
            fixture.stdin.flush()

        publish(state())
        driver = WebDriver(checks)
        driver.viewport(1280, 900)
        driver.s("POST", "/url", {"url": url})
        ports = [port["port"] for port in state()["ports"]]
        tiles = until(lambda: (lambda t: len(t) == 16 and t)(driver.run(TILES)), 20,
                      "16 tiles")
        if not tiles:
            return
        check([t["port"] for t in tiles] == ports, "the tiles in the ports' order")
        for t, (label, _, _, _, _, need, phase, detail) in zip(tiles, SLOTS):
            name = label or t["port"].split("/")[-1]
            what = "%s (%s): " % (name, need)
            check(t["label"] == name, what + "the label " + t["label"])
            check(t["need"] == need and need in t["cls"].split(), what + "the class " + t["cls"])
            check(t["phase"] == phase, what + "the phase line " + t["phase"])
            check(t["detail"].startswith(detail) if detail else t["detail"] == "",
                  what + "the line below: " + t["detail"])
            check(t["device"].startswith(t["port"]), what + "the device path in small print")
            check(t["labelFits"] and t["phaseFits"], what + "the label and phase shown whole")
            check(t["detailLines"] == 1, what + "the line below in one line")
            check(t["labelPx"] >= 28, what + "a label readable from afar: %s px" % t["labelPx"])
            check(t["bottom"] <= 900 and t["right"] <= 1280,
                  what + "on the 1280x900 screen: %s" % t)
            check(t["again"] == (need != "writing"), what + "write again offered but while writing")
            if need == "reject":
                check("rgb(198, 40, 40)" in t["image"], what + "red: " + t["image"])
                check(t["detailTitle"].endswith("The card needs a new run."),
                      what + "the whole reason in the line's title")
            else:
                check(t["colour"] == COLOURS[need], what + "the colour " + t["colour"])
        check(len({t["colour"] + t["image"] for t in tiles}) == 5, "five colours, one per need")
        check(driver.run("return document.title") == EXPECTED_TITLE,
              "the title: " + driver.run("return document.title"))
        rate = "return document.getElementById('rate').firstChild.nodeValue"
        check(driver.run(rate) == "\u2013", "no rate shown before there is one")
        icon = "return document.getElementById('icon').href"
        first_icon = driver.run(icon)
        check(first_icon.startswith("data:image/png;base64,"), "the tab's icon drawn")

        # The newest records: a labelled slot's card with its own number, and one without either.
        record = {"time": "2027-01-02T10:00:00Z", "port": ports[0], "port_card": 3,
                  "result": "Successfully.", "status": "success", "reason": "", "seconds": 6.6}
        labelled = dict(record, station_card=2, label="A1", serial="1005")
        plain = dict(record, station_card=1, port="/dev/ttyUSB7", status="no_communication",
                     result="No communication.")
        for r in (plain, labelled):
            fixture.stdin.write("record %d %s\n" % (r["station_card"], json.dumps(r)))
        fixture.stdin.flush()
        rows = "return Array.from(document.querySelectorAll('#records tr')).map(" \
            "r => Array.from(r.cells).map(c => [c.textContent, c.className]))"
        shown = until(lambda: (lambda r: len(r) == 2 and r)(driver.run(rows)), 20, "two records")
        if shown:
            check([c[0] for c in shown[0][2:5]] == ["A1 (%s)" % ports[0], "3", "1005"],
                  "a record's slot by its label and its number: %s" % shown[0])
            check([c[0] for c in shown[1][2:5]] == ["/dev/ttyUSB7", "3", ""],
                  "a record without label or number: %s" % shown[1])
            check(shown[1][5] == ["No communication.", "failed"] and shown[0][5][1] == "",
                  "a failed card's result marked: %s" % [shown[0][5], shown[1][5]])

        if a.shot:
            with open(a.shot, "wb") as f:
                f.write(base64.b64decode(driver.s("GET", "/screenshot")))

        # The icon follows the counts, and the page's policy lets it through.
        driver.run("window.refused = []; document.addEventListener('securitypolicyviolation', "
                   "(e) => window.refused.push(e.violatedDirective + ' ' + e.blockedURI));")
        calm = copy.deepcopy(SLOTS)
        calm[11:14] = [calm[8]] * 3  # the failed cards taken out and written again
        publish(state(calm, rate=3137.2))
        until(lambda: driver.run("return document.title") ==
              "2 port trouble · 10 waiting · Korvex station", 10, "the title without failures")
        until(lambda: driver.run(rate) == "3137.2", 10, "the rate as the station says it")
        check(driver.run(icon) != first_icon, "the icon drawn again for the new counts")
        check(driver.run("return window.refused") == [], "the page's policy lets the icon in")

        # A failed card sounds only once the operator has turned the sound on, and the choice
        # is remembered by the browser.
        sound = "return [document.getElementById('sound').textContent, " \
                "document.getElementById('sound').getAttribute('aria-pressed')]"
        check(driver.run(sound) == ["Sound on a failed card: off", "false"], "the sound off at first")
        driver.run(COUNT_TONES)
        publish(state(failed=5))
        until(lambda: driver.run("return document.title").startswith("3 failed"), 10,
              "a failed card shown")
        check(driver.run("return window.tones") == 0, "no sound while it is off")
        driver.click("#sound")
        check(driver.run(sound) == ["Sound on a failed card: on", "true"], "the sound turned on")
        publish(state(failed=6))
        until(lambda: driver.run("return window.tones") == 2, 10, "a failed card sounds")
        publish(state(failed=6, rate=1.0))
        until(lambda: driver.run(rate) == "1.0", 10, "the next state shown")
        check(driver.run("return window.tones") == 2, "no sound without a new failed card")
        driver.s("POST", "/refresh", {})
        until(lambda: driver.run(sound)[1] == "true", 10, "the sound still on after a reload")
        driver.click("#sound")
        check(driver.run("return localStorage.getItem('korvex-station.sound')") == "off",
              "the sound turned off again")

        # A failed card's reason stays until the next card starts on its slot.
        d1 = ports[11]
        detail = "return document.querySelector('.tile[data-port=\"%s\"] .detail').textContent" % d1
        taken = copy.deepcopy(SLOTS)
        taken[11] = ("D1", "empty: put the next card in", 0, None, last(False, 21.0)) + (None,) * 3
        publish(state(taken))
        until(lambda: driver.run(detail).startswith("last card failed: No communication."), 10,
              "the failed card's reason kept once the card is taken out")
        taken[11] = ("D1", "writing", 3.0, 20, last(False, 21.0)) + (None,) * 3
        publish(state(taken))
        until(lambda: not driver.run(detail), 10, "the reason gone once the next card starts")

        # "write again": its request, and whatever the station answers shown on the tile and
        # below the tiles.
        publish(state())
        driver.run(AGAIN_ANSWERS, [
            {"status": 409, "body": {"error": "a card is being written on this port"}},
            None,
            {"status": 202, "body": {"asked": "again"}}])
        b4 = ports[7]
        tile = '.tile[data-port="%s"]' % b4
        said = "return [document.querySelector('%s .detail').textContent, " \
               "document.getElementById('said').textContent]" % tile
        for answer in ["write again refused: a card is being written on this port",
                       "write again failed: the station did not answer",
                       "write again: asked"]:
            driver.click(tile + " button.again")
            until(lambda: driver.run(said) == [answer, "B4: " + answer], 10,
                  "write again: " + answer)
        asked = driver.run("return window.againAsked")
        check(len(asked) == 3 and all(r == {"method": "POST", "type":
                                            "application/x-www-form-urlencoded",
                                            "credentials": "same-origin",
                                            "body": "port=" + b4.replace("/", "%2F")
                                                                .replace(":", "%3A")}
                                      for r in asked), "the requests: %s" % asked)
    finally:
        if driver:
            driver.quit()
        fixture.stdin.close()
        fixture.wait(10)


main()
print("failures: %d" % len(checks.failures))
sys.exit(1 if checks.failures else 0)
