/*
 * Holds the operator's web page as three string constants: markup, style and script. The markup
 * asks for the other two as /page.css and /page.js, and the script then fills it from the /api
 * paths. The three are tied by ids and class names, so renaming one means changing it in each
 * place. Both the login form and the station part start hidden, and the script shows one of them
 * once the station has answered. In the header figures the number must stay the first node, before
 * its small caption, because the script overwrites firstChild.
 */
#include "station/server/StationPage.h"

// Readable at a glance, 16 slots on a 1280x900 screen: a tile per slot, its short label large and
// the device path in small print, coloured by what the hands must do (blue: put a card in; green:
// take the written card out; red: take the failed card out to the rejects, its reason in one
// line; amber: the port's trouble; grey: nothing, a card is being written). The tab's title and
// icon count the failed and waiting slots, and a failed card can sound (off until the operator
// turns it on).
const char* const StationPageHtml = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvex station</title>
<link rel="stylesheet" href="/page.css">
<link id="icon" rel="icon">
</head>
<body>
<header>
  <div id="name">
    <h1>Korvex station</h1>
    <div id="image"></div>
  </div>
  <div class="figure" id="written">0<small>written</small></div>
  <div class="figure" id="failed">0<small>failed</small></div>
  <div class="figure" id="yield">&ndash;<small>yield</small></div>
  <div class="figure" id="rate" title="Over each slot's last 10 minutes or last 20 cards, from its second card on">&ndash;<small>cards per hour now</small></div>
  <div id="link">connecting</div>
</header>
<main>
  <form id="login" hidden>
    <h2>This station asks for its token</h2>
    <label for="token">Token</label>
    <input id="token" name="token" type="password" autocomplete="current-password" required>
    <button type="submit">Log in</button>
    <p id="loginError"></p>
  </form>
  <div id="station" hidden>
    <div id="tiles"></div>
    <div id="actions">
      <button id="next" type="button">Next card on every waiting port</button>
      <button id="stop" type="button">Stop the station</button>
      <button id="sound" type="button" aria-pressed="false">Sound on a failed card: off</button>
      <span id="said" role="status"></span>
    </div>
    <h2>Newest records</h2>
    <table>
      <thead><tr><th>#</th><th>time (UTC)</th><th>slot</th><th>card</th><th>number</th><th>result</th><th>reason</th><th>seconds</th></tr></thead>
      <tbody id="records"></tbody>
    </table>
  </div>
</main>
<script src="/page.js"></script>
</body>
</html>
)PAGE";

// The tile classes insert, remove, reject and trouble are the words the script's need() returns. A
// tile being written gets the class writing, which has no rule here, and so keeps the grey of
// .tile. The minimum heights of the device and detail lines hold a tile's size when those are
// short or empty, so the grid does not jump as phases change. The last rule is marked important so
// that the hidden attribute wins over any display value set above it.
const char* const StationPageStyle =
    R"STYLE(  :root { --green: #1e7d36; --red: #c62828; --blue: #1a56c4; --amber: #f2b200; --grey: #5f6368;
          --ink: #111; --paper: #f4f4f2; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 18px/1.3 system-ui, sans-serif; color: var(--ink); background: var(--paper); }
  header { display: flex; align-items: center; gap: 0.4em 1.8em; padding: 0.35em 0.7em;
           background: #222; color: #fff; }
  #name { min-width: 0; flex: 0 1 19em; }
  header h1 { font-size: 1.25em; margin: 0; white-space: nowrap; }
  #image { font-size: 0.7em; opacity: 0.8; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
  .figure { font-size: 1.45em; font-weight: 700; line-height: 1.1; white-space: nowrap; }
  .figure small { display: block; font-size: 0.45em; font-weight: 400; opacity: 0.8; }
  #link { margin-left: auto; font-size: 0.85em; padding: 0.2em 0.6em; border-radius: 1em; background: var(--grey); }
  #link.live { background: var(--green); }
  main { padding: 0.5em 0.7em; }
  #tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(16.5em, 1fr)); gap: 0.45em; }
  .tile { border-radius: 0.5em; padding: 0.35em 0.6em 0.4em; color: #fff; background: var(--grey);
          display: flex; flex-direction: column; gap: 0.1em; min-width: 0; }
  .tile.insert { background: var(--blue); }
  .tile.remove { background: var(--green); }
  /* Stripes beside the colour: a failed card stands out to eyes that do not tell red from green. */
  .tile.reject { background: repeating-linear-gradient(135deg, var(--red) 0 1.2em, #b11f1f 1.2em 2.4em); }
  .tile.trouble { background: var(--amber); color: var(--ink); }
  .tile > div { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
  .tile .label { font-size: 2em; font-weight: 800; line-height: 1.05; }
  /* The whole path in small print, in two lines at most: a by-path name differs at its end. */
  .tile .device { font-size: 0.64em; opacity: 0.9; line-height: 1.25; min-height: 2.5em;
                  white-space: normal; word-break: break-all; display: -webkit-box;
                  -webkit-box-orient: vertical; -webkit-line-clamp: 2; }
  .tile .phase { font-size: 1em; font-weight: 700; }
  .tile .detail { font-size: 0.85em; min-height: 1.3em; }
  .tile.insert .detail.failure { font-weight: 700; }
  .tile .bar { height: 0.4em; background: rgba(255,255,255,0.3); border-radius: 0.2em; margin: 0.1em 0; }
  .tile .bar div { height: 100%; background: #fff; border-radius: 0.2em; width: 0; }
  .tile .bottom { display: flex; align-items: center; gap: 0.5em; }
  .tile .counts { font-size: 0.8em; font-weight: 600; flex: 1 1 auto; min-width: 0;
                  overflow: hidden; text-overflow: ellipsis; }
  .tile button.again { font-size: 0.72em; padding: 0.2em 0.7em; background: rgba(255,255,255,0.92);
                       color: var(--ink); border-radius: 0.3em; flex: none; }
  #actions { margin: 0.6em 0; display: flex; gap: 0.8em; flex-wrap: wrap; align-items: center; }
  button { font: inherit; font-size: 1em; padding: 0.45em 1.1em; border-radius: 0.4em; border: 0; cursor: pointer; }
  #next { background: var(--blue); color: #fff; }
  #stop { background: #444; color: #fff; }
  #sound { background: #ddd; color: var(--ink); }
  #sound[aria-pressed="true"] { background: #333; color: #fff; }
  #said.refused { color: var(--red); font-weight: 600; }
  button:disabled { opacity: 0.5; cursor: default; }
  h2 { font-size: 1.1em; }
  table { border-collapse: collapse; width: 100%; font-size: 0.9em; background: #fff; }
  th, td { text-align: left; padding: 0.25em 0.5em; border-bottom: 1px solid #ddd; }
  td.failed { color: var(--red); font-weight: 600; }
  #login { max-width: 26em; margin: 4em auto; background: #fff; padding: 1.5em; border-radius: 0.6em; }
  #login input { font: inherit; width: 100%; padding: 0.4em; margin: 0.5em 0 1em; }
  [hidden] { display: none !important; }
)STYLE";

// start() asks for the station first: a 401 shows the login form, and a good login calls start()
// again. Otherwise showStation must run before loadRecords, as it sets `ended`, from which the
// first record to ask for is reckoned: with 50 cards ended and 20 shown, the list starts above 30.
// listen() comes last, and loads again on each open to fill gaps after a reconnect. Records may
// thus arrive twice, and addRecord drops those whose station_card it has. `failedSeen` starts as
// null so that old failures make no sound when the page loads.
const char* const StationPageScript = R"SCRIPT('use strict';
const $ = (id) => document.getElementById(id);
const shownRecords = 20;
const soundKey = 'korvex-station.sound';
const againShownMs = 15000;  // how long a tile says what became of its "write again"
let records = [];
let events = null;
let ended = 0;  // cards ended, as the station last said
let failedSeen = null;  // the station's failed cards when it was last shown (null: not yet)
const tiles = new Map();  // port -> the tile's elements
const againSaid = new Map();  // port -> {text, until}
let audio = null;
let iconKey = '';

function clock(seconds) {
  if (seconds === null || seconds === undefined) return '';
  const s = Math.round(seconds);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function running(phase) {
  return phase === 'greeting' || phase === 'erasing' || phase === 'writing';
}

function failedLast(port) {
  return Boolean(port.last) && port.last.status !== 'success';
}

function oneLine(text) {
  return String(text || '').replace(/\s+/g, ' ').trim();
}

// What the hands must do at a slot: insert (put a card in), remove (take the written card out),
// reject (take the failed card out to the rejects), trouble (the port's), writing (nothing).
function need(port) {
  const phase = port.phase || '';
  if (phase.startsWith('port trouble')) return 'trouble';
  if (phase.startsWith('failed')) return 'reject';
  if (phase.startsWith('empty') || phase === 'waiting for card') return 'insert';
  if (phase.startsWith('done')) {
    return failedLast(port) ? 'reject' : 'remove';
  }
  if (running(phase)) return 'writing';
  return failedLast(port) ? 'reject' : 'writing';
}

// The slot's words, as the terminal says them, and one line below them.
function words(port, what) {
  const last = port.last;
  const serial = (card) => (card && card.serial ? ' \u00b7 no. ' + card.serial : '');
  const lastText = last
      ? 'last: ' + oneLine(last.result + ' ' + (last.reason || '')) + ' (' +
            last.seconds.toFixed(1) + ' s)' + serial(last)
      : 'no card ended here yet';
  switch (what) {
    case 'writing': {
      let phase = port.phase;
      if (port.phase === 'erasing' || port.phase === 'writing') {
        phase += ' ' + Math.floor(port.percent) + '%';
      }
      if (port.seconds_left !== null && port.seconds_left !== undefined) {
        phase += ' ' + clock(port.seconds_left) + ' left';
      }
      return {phase, detail: port.serial ? 'no. ' + port.serial : '', failure: false};
    }
    case 'reject': {
      // The phase may carry the reason in brackets: it goes on the line below, whole.
      const bracket = port.phase.startsWith('failed') ? port.phase.indexOf(' (') : -1;
      const reason = last ? oneLine(last.result + ' ' + (last.reason || '')) + serial(last)
          : bracket >= 0 ? oneLine(port.phase.slice(bracket + 2, -1)) : '';
      return {phase: 'failed: take the card out', detail: reason, failure: true};
    }
    case 'trouble':  // port trouble: why
      return {phase: 'port trouble', detail: oneLine(port.phase.slice(port.phase.indexOf(':') + 1)),
              failure: true};
    case 'insert':
      // A failed card's reason stays until the next card starts.
      if (failedLast(port)) {
        return {phase: port.phase, detail: 'last card failed: ' + oneLine(last.result + ' ' +
                    (last.reason || '')) + serial(last), failure: true};
      }
      return {phase: port.phase, detail: lastText, failure: false};
    default:
      return {phase: port.phase, detail: lastText, failure: false};
  }
}

function shortName(port) {
  if (port.label) return port.label;
  const path = port.port.split(/[\\/]/);
  return path[path.length - 1] || port.port;
}

function makeTile(port) {
  const t = {root: element('section', 'tile')};
  t.root.dataset.port = port.port;
  t.label = element('div', 'label');
  t.device = element('div', 'device');
  t.phase = element('div', 'phase');
  t.detail = element('div', 'detail');
  t.bar = element('div', 'bar');
  t.fill = element('div');
  t.bar.appendChild(t.fill);
  const bottom = element('div', 'bottom');
  t.counts = element('span', 'counts');
  t.again = element('button', 'again', 'write again');
  t.again.type = 'button';
  t.again.addEventListener('click', () => writeAgain(port.port));
  bottom.append(t.counts, t.again);
  t.root.append(t.label, t.device, t.phase, t.detail, t.bar, bottom);
  return t;
}

function showTile(t, port) {
  const what = need(port);
  t.root.className = 'tile ' + what;
  t.root.dataset.need = what;
  t.label.textContent = shortName(port);
  t.label.title = port.port;
  t.counts.textContent = port.written + ' written \u00b7 ' + port.failed + ' failed';
  t.device.textContent = [port.port, port.adapter].filter(Boolean).join(' \u00b7 ');
  t.device.title = t.device.textContent;
  const said = words(port, what);
  const again = againSaid.get(port.port);
  if (again && again.until > Date.now()) {
    said.detail = again.text;
    said.failure = again.refused;
  }
  t.phase.textContent = said.phase;
  t.phase.title = port.phase;
  t.detail.textContent = said.detail;
  t.detail.title = said.detail;
  t.detail.classList.toggle('failure', said.failure);
  t.fill.style.width = (what === 'writing' ? port.percent : 0) + '%';
  t.bar.style.visibility = what === 'writing' ? 'visible' : 'hidden';
  t.again.disabled = what === 'writing';
}

function showTiles(ports) {
  const order = [];
  for (const port of ports) {
    let t = tiles.get(port.port);
    if (!t) {
      t = makeTile(port);
      tiles.set(port.port, t);
    }
    t.port = port;
    showTile(t, port);
    order.push(t.root);
  }
  for (const [name, t] of tiles) {
    if (!ports.some((p) => p.port === name)) tiles.delete(name);
  }
  const box = $('tiles');
  if (box.children.length !== order.length || order.some((e, i) => box.children[i] !== e)) {
    box.replaceChildren(...order);
  }
}

// The tab's icon: the failed slots' count on red, else the waiting slots' on blue, else amber
// for port trouble, else grey (every card being written).
function showIcon(failing, waiting, trouble) {
  const key = failing + '/' + waiting + '/' + trouble;
  if (key === iconKey) return;
  iconKey = key;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const g = canvas.getContext('2d');
  const [colour, count] = failing ? ['#c62828', failing] : waiting ? ['#1a56c4', waiting]
      : trouble ? ['#f2b200', trouble] : ['#5f6368', 0];
  g.fillStyle = colour;
  g.beginPath();
  g.roundRect(0, 0, 64, 64, 14);
  g.fill();
  if (count) {
    g.fillStyle = colour === '#f2b200' ? '#111' : '#fff';
    g.font = 'bold ' + (count > 99 ? 30 : count > 9 ? 40 : 52) + 'px sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(String(count), 32, 35);
  }
  $('icon').href = canvas.toDataURL('image/png');
}

function showStation(s) {
  ended = s.totals.written + s.totals.failed;
  $('written').firstChild.nodeValue = s.totals.written;
  $('failed').firstChild.nodeValue = s.totals.failed;
  $('yield').firstChild.nodeValue =
      s.totals.yield === null ? '\u2013' : (100 * s.totals.yield).toFixed(1) + '%';
  // 0 is no rate yet: no slot has ended a card after its first.
  $('rate').firstChild.nodeValue =
      s.totals.cards_per_hour > 0 ? s.totals.cards_per_hour.toFixed(1) : '\u2013';
  $('image').textContent = s.image.name + ' (' + s.image.bytes + ' bytes, SHA-256 ' +
      s.image.sha256.slice(0, 12) + '\u2026)';
  $('image').title = s.image.name + ', SHA-256 ' + s.image.sha256;
  showTiles(s.ports);
  // The tab says what the hands must do even behind another window.
  const needs = s.ports.map(need);
  const failing = needs.filter((n) => n === 'reject').length;
  const trouble = needs.filter((n) => n === 'trouble').length;
  const waiting = needs.filter((n) => n === 'insert' || n === 'remove').length;
  document.title = (failing ? failing + ' failed \u00b7 ' : '') +
      (trouble ? trouble + ' port trouble \u00b7 ' : '') +
      (waiting ? waiting + ' waiting \u00b7 ' : '') + 'Korvex station';
  showIcon(failing, waiting, trouble);
  if (failedSeen !== null && s.totals.failed > failedSeen) sound();
  failedSeen = s.totals.failed;
  $('next').disabled = s.ending;
  $('stop').disabled = s.ending;
  if (s.ending) say('The station ends once the running cards have ended.', false);
  else if (s.records) say(s.records, true);
}

function say(text, refused) {
  $('said').textContent = text;
  $('said').classList.toggle('refused', refused);
}

// The sound of a failed card: off until the operator turns it on, remembered in this browser.
function soundOn() {
  try {
    return localStorage.getItem(soundKey) === 'on';
  } catch (e) {
    return false;  // storage refused (a private window's policy): no sound
  }
}

function setSound(on) {
  try {
    localStorage.setItem(soundKey, on ? 'on' : 'off');
  } catch (e) {
    say('This browser keeps nothing for the page: the sound cannot be turned on.', true);
  }
}

function showSound() {
  const on = soundOn();
  const held = on && audio && audio.state === 'suspended';
  $('sound').setAttribute('aria-pressed', String(on));
  $('sound').textContent = 'Sound on a failed card: ' +
      (on ? (held ? 'on (click the page to let it sound)' : 'on') : 'off');
}

function wakeAudio() {
  if (!audio) audio = new AudioContext();
  if (audio.state === 'suspended') audio.resume().then(showSound, showSound);
}

function sound() {
  if (!soundOn()) return;
  wakeAudio();  // a browser may hold it until the page is clicked: the button says so
  const start = audio.currentTime;
  [880, 660].forEach((pitch, i) => {
    const tone = audio.createOscillator();
    const volume = audio.createGain();
    tone.frequency.value = pitch;
    volume.gain.setValueAtTime(0.3, start + 0.3 * i);
    volume.gain.exponentialRampToValueAtTime(0.001, start + 0.3 * i + 0.28);
    tone.connect(volume).connect(audio.destination);
    tone.start(start + 0.3 * i);
    tone.stop(start + 0.3 * i + 0.3);
  });
  showSound();
}

async function writeAgain(port) {
  const tile = tiles.get(port);
  const name = tile ? shortName(tile.port) : port;
  let text, refused;
  try {
    const answer = await fetch('/api/again', {
      method: 'POST', credentials: 'same-origin',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: 'port=' + encodeURIComponent(port)});
    const body = await answer.json().catch(() => ({}));
    refused = !answer.ok;
    text = refused ? 'write again refused: ' + (body.error || 'HTTP ' + answer.status)
                   : 'write again: asked';
  } catch (e) {
    refused = true;
    text = 'write again failed: the station did not answer';
  }
  againSaid.set(port, {text, refused, until: Date.now() + againShownMs});
  say(name + ': ' + text, refused);
  if (tile) showTile(tile, tile.port);
}

function addRecord(r) {
  if (records.some((known) => known.station_card === r.station_card)) return;
  records.push(r);
  records.sort((a, b) => b.station_card - a.station_card);
  records = records.slice(0, shownRecords);
  $('records').replaceChildren(...records.map((x) => {
    const row = element('tr');
    row.dataset.card = x.station_card;
    // A slot by its label where it has one; a card by its own number where it has one.
    const slot = x.label ? x.label + ' (' + x.port + ')' : x.port;
    const cells = [x.station_card, x.time.replace('T', ' ').replace('Z', ''), slot, x.port_card,
                   x.serial || '', x.result, x.reason, x.seconds.toFixed(1)];
    cells.forEach((c, i) => row.appendChild(
        element('td', i === 5 && x.status !== 'success' ? 'failed' : '', String(c))));
    return row;
  }));
}

// The records above `since` that the list shows: only the newest are asked for, a page at a
// time (cards ended so far: every station_card up to written + failed).
async function loadRecords(since) {
  since = Math.max(since, ended - shownRecords);
  for (let page = 0; page < 10; ++page) {
    const answer = await fetch('/api/records?since=' + since, {credentials: 'same-origin'});
    if (!answer.ok) return;
    const list = await answer.json();
    list.records.forEach(addRecord);
    if (!list.more || !list.records.length) return;
    since = list.records[list.records.length - 1].station_card;
  }
}

function listen() {
  if (events) events.close();
  events = new EventSource('/api/events');
  events.addEventListener('open', () => {
    $('link').textContent = 'live'; $('link').className = 'live';
    // After a reconnect the stream replays only the newest records: the list has the rest.
    loadRecords(records.length ? records[0].station_card : 0).catch(() => {});
  });
  events.addEventListener('error', () => {
    // EventSource tries again by itself; a closed station stays closed.
    $('link').textContent = 'reconnecting'; $('link').className = '';
  });
  events.addEventListener('station', (e) => showStation(JSON.parse(e.data)));
  events.addEventListener('record', (e) => addRecord(JSON.parse(e.data)));
}

async function ask(path) {
  try {
    const answer = await fetch(path, {method: 'POST', credentials: 'same-origin'});
    const body = await answer.json().catch(() => ({}));
    if (answer.ok) say('Asked: ' + body.asked, false);
    else say('Refused: ' + (body.error || 'HTTP ' + answer.status), true);
  } catch (e) {
    say('The station did not answer.', true);
  }
}

async function start() {
  const answer = await fetch('/api/station', {credentials: 'same-origin'});
  if (answer.status === 401) {
    $('login').hidden = false;
    $('station').hidden = true;
    return;
  }
  $('login').hidden = true;
  $('station').hidden = false;
  if (answer.ok) {
    const text = await answer.text();
    if (text) showStation(JSON.parse(text));
  }
  await loadRecords(0).catch(() => {});
  listen();
}

$('next').addEventListener('click', () => ask('/api/next'));
$('stop').addEventListener('click', () => ask('/api/stop'));
$('sound').addEventListener('click', () => {
  setSound(!soundOn());
  if (soundOn()) wakeAudio();  // a click lets a page sound
  showSound();
});
// A remembered "on" may need a click on the page before the browser lets it sound.
document.addEventListener('click', () => { if (soundOn() && audio) wakeAudio(); });
$('login').addEventListener('submit', async (e) => {
  e.preventDefault();
  const answer = await fetch('/api/login', {
    method: 'POST', credentials: 'same-origin',
    headers: {'Content-Type': 'application/x-www-form-urlencoded'},
    body: 'token=' + encodeURIComponent($('token').value)});
  if (answer.ok) {
    $('token').value = '';
    start();
  } else {
    $('loginError').textContent = 'That is not the station\'s token.';
  }
});
showSound();
showIcon(0, 0, 0);
start();
)SCRIPT";
