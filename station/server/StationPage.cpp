#include "station/server/StationPage.h"

// Readable from two metres: large type, a tile per port coloured by what the hands must do
// (green: take the written card out; red: take the failed card out; blue: put the next card in;
// grey: nothing, a card is being written).
const char* const StationPageHtml = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvex station</title>
<link rel="stylesheet" href="/page.css">
</head>
<body>
<header>
  <h1>Korvex station</h1>
  <div class="figure" id="written">0<small>written</small></div>
  <div class="figure" id="failed">0<small>failed</small></div>
  <div class="figure" id="yield">&ndash;<small>yield</small></div>
  <div class="figure" id="rate">0.0<small>cards per hour</small></div>
  <div id="image"></div>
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
      <span id="said"></span>
    </div>
    <h2>Newest records</h2>
    <table>
      <thead><tr><th>#</th><th>time (UTC)</th><th>port</th><th>card</th><th>result</th><th>reason</th><th>seconds</th></tr></thead>
      <tbody id="records"></tbody>
    </table>
  </div>
</main>
<script src="/page.js"></script>
</body>
</html>
)PAGE";

const char* const StationPageStyle = R"STYLE(  :root { --green: #1f8a3b; --red: #c62828; --blue: #1a56c4; --grey: #5f6368; --ink: #111; --paper: #f4f4f2; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 18px/1.35 system-ui, sans-serif; color: var(--ink); background: var(--paper); }
  header { display: flex; flex-wrap: wrap; align-items: center; gap: 0.5em 2em; padding: 0.6em 1em;
           background: #222; color: #fff; }
  header h1 { font-size: 1.4em; margin: 0; }
  .figure { font-size: 1.6em; font-weight: 700; }
  .figure small { display: block; font-size: 0.45em; font-weight: 400; opacity: 0.8; }
  #link { margin-left: auto; font-size: 0.9em; padding: 0.2em 0.6em; border-radius: 1em; background: var(--grey); }
  #link.live { background: var(--green); }
  main { padding: 1em; }
  #tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(14em, 1fr)); gap: 0.6em; }
  .tile { border-radius: 0.6em; padding: 0.5em 0.8em; color: #fff; background: var(--grey); overflow: hidden; }
  .tile.success { background: var(--green); }
  .tile.failed { background: var(--red); }
  .tile.empty { background: var(--blue); }
  .tile .port { font-size: 1.3em; font-weight: 700; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
  .tile .adapter { opacity: 0.85; font-size: 0.7em; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; min-height: 1.2em; }
  .tile .phase { font-size: 0.95em; font-weight: 700; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
  .tile .last, .tile .left, .tile .counts { font-size: 0.8em; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
  .tile .bar { height: 0.6em; background: rgba(255,255,255,0.3); border-radius: 0.3em; margin: 0.3em 0; }
  .tile .bar div { height: 100%; background: #fff; border-radius: 0.3em; width: 0; }
  .tile .last { font-size: 0.95em; }
  .tile .counts { font-size: 1.1em; font-weight: 600; margin-top: 0.3em; }
  #actions { margin: 1em 0; display: flex; gap: 1em; flex-wrap: wrap; }
  button { font: inherit; font-size: 1.1em; padding: 0.5em 1.2em; border-radius: 0.4em; border: 0; cursor: pointer; }
  #next { background: #1a56c4; color: #fff; }
  #stop { background: #444; color: #fff; }
  button:disabled { opacity: 0.5; cursor: default; }
  table { border-collapse: collapse; width: 100%; font-size: 0.9em; background: #fff; }
  th, td { text-align: left; padding: 0.25em 0.5em; border-bottom: 1px solid #ddd; }
  td.failed { color: var(--red); font-weight: 600; }
  #login { max-width: 26em; margin: 4em auto; background: #fff; padding: 1.5em; border-radius: 0.6em; }
  #login input { font: inherit; width: 100%; padding: 0.4em; margin: 0.5em 0 1em; }
  [hidden] { display: none !important; }
)STYLE";

const char* const StationPageScript = R"SCRIPT('use strict';
const $ = (id) => document.getElementById(id);
const shownRecords = 20;
let records = [];
let events = null;
let ended = 0;  // cards ended, as the station last said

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

function tile(port) {
  const t = element('section', 'tile');
  t.dataset.port = port.port;
  // Coloured by what the hands must do: nothing while a card is written; a card to take out
  // (written, or failed: its reason until the next card starts); a card to put in.
  const failed = port.last && port.last.status !== 'success';
  const empty = port.phase === 'empty: put the next card in';
  if (empty) t.classList.add('empty');
  else if (port.last && !running(port.phase)) t.classList.add(failed ? 'failed' : 'success');
  // A short name on the tile: a long device path goes below it in small print.
  const path = port.port.split('/');
  t.appendChild(element('div', 'port', path[path.length - 1]));
  t.title = port.port;
  t.appendChild(element('div', 'adapter', [port.port.includes('/') ? port.port : '', port.adapter || '']
      .filter(Boolean).join(' · ')));
  let phase = port.phase;
  if (running(port.phase) && port.phase !== 'greeting') {
    phase += ' ' + Math.floor(port.percent) + '%';
    if (port.seconds_left !== null) phase += ' ' + clock(port.seconds_left) + ' left';
  } else if (failed && !empty) {
    phase = 'failed: take the card out (' + (port.last.reason || port.last.result) + ')';
  }
  t.appendChild(element('div', 'phase', phase));
  const bar = element('div', 'bar');
  const fill = element('div');
  fill.style.width = (running(port.phase) ? port.percent : 0) + '%';
  bar.appendChild(fill);
  t.appendChild(bar);
  const last = port.last
      ? 'last: ' + port.last.result + (port.last.reason ? ' ' + port.last.reason : '') +
            ' (' + port.last.seconds.toFixed(1) + ' s)'
      : 'no card ended here yet';
  t.appendChild(element('div', 'last', last));
  t.appendChild(element('div', 'counts', port.written + ' written, ' + port.failed + ' failed'));
  return t;
}

function showStation(s) {
  ended = s.totals.written + s.totals.failed;
  $('written').firstChild.nodeValue = s.totals.written;
  $('failed').firstChild.nodeValue = s.totals.failed;
  $('yield').firstChild.nodeValue =
      s.totals.yield === null ? '\u2013' : (100 * s.totals.yield).toFixed(1) + '%';
  $('rate').firstChild.nodeValue = s.totals.cards_per_hour.toFixed(1);
  $('image').textContent = s.image.name + ' (' + s.image.bytes + ' bytes, SHA-256 ' +
      s.image.sha256.slice(0, 12) + '\u2026)';
  $('tiles').replaceChildren(...s.ports.map(tile));
  // The tab says what the hands must do even behind another window.
  const failing = s.ports.filter((p) => p.last && p.last.status !== 'success' &&
      !running(p.phase) && p.phase !== 'empty: put the next card in').length;
  const waiting = s.ports.filter((p) => p.phase === 'empty: put the next card in').length;
  document.title = (failing ? failing + ' failed · ' : '') + (waiting ? waiting + ' waiting · ' : '') +
      'Korvex station';
  $('next').disabled = s.ending;
  $('stop').disabled = s.ending;
  if (s.ending) $('said').textContent = 'The station ends once the running cards have ended.';
  else if (s.records) $('said').textContent = s.records;
}

function addRecord(r) {
  if (records.some((known) => known.station_card === r.station_card)) return;
  records.push(r);
  records.sort((a, b) => b.station_card - a.station_card);
  records = records.slice(0, shownRecords);
  $('records').replaceChildren(...records.map((x) => {
    const row = element('tr');
    row.dataset.card = x.station_card;
    const cells = [x.station_card, x.time.replace('T', ' ').replace('Z', ''), x.port, x.port_card,
                   x.result, x.reason, x.seconds.toFixed(1)];
    cells.forEach((c, i) => row.appendChild(
        element('td', i === 4 && x.status !== 'success' ? 'failed' : '', String(c))));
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
  const answer = await fetch(path, {method: 'POST', credentials: 'same-origin'});
  const body = await answer.json().catch(() => ({}));
  $('said').textContent = answer.ok ? 'Asked: ' + body.asked : 'Refused: ' + (body.error || answer.status);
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
start();
)SCRIPT";
