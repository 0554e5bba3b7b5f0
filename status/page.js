'use strict';
// Draws the station from its event stream. Text is set with textContent only: ports, serial
// numbers and reasons come from devices and must never be read as markup.

const STATE_TEXT = { passed: 'PASS', failed: 'FAIL', running: 'RUNNING', waiting: 'WAITING FOR BOARD',
                     offline: 'OFFLINE' };

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function percent(value) {
  return value === null || value === undefined ? '-' : (100 * value).toFixed(1) + ' %';
}

function tile(writer) {
  const t = element('article', 'tile ' + writer.state);
  t.dataset.port = writer.port;
  t.dataset.state = writer.state;
  t.appendChild(element('div', 'port', writer.port + (writer.writer ? ' \u00b7 ' + writer.writer : '')));
  t.appendChild(element('div', 'state', STATE_TEXT[writer.state] || writer.state.toUpperCase()));
  if (writer.state === 'running') {
    t.appendChild(element('div', 'detail', 'step ' + writer.step_index + ' of ' + writer.step_count +
                                           ': ' + writer.step));
    const bar = element('div', 'progress');
    const fill = element('div');
    fill.style.width = Math.round(100 * writer.progress) + '%';
    bar.appendChild(fill);
    t.appendChild(bar);
  }
  if (writer.reason) t.appendChild(element('div', 'detail reason', writer.reason));
  if (writer.chip_id) t.appendChild(element('div', 'detail chip', 'chip ' + writer.chip_id));
  if (writer.serial) t.appendChild(element('div', 'detail serial', 'serial ' + writer.serial));
  return t;
}

function failureRow(record) {
  const row = element('tr');
  row.appendChild(element('td', '', new Date(record.time).toLocaleTimeString()));
  row.appendChild(element('td', '', record.port));
  row.appendChild(element('td', '', record.chip_id));
  row.appendChild(element('td', '', record.failed_step));
  row.appendChild(element('td', 'reason', record.reason));
  return row;
}

function show(status) {
  document.getElementById('recipe').textContent = status.recipe ? 'Recipe ' + status.recipe : 'kvat station';
  document.getElementById('paused').hidden = !status.paused;
  document.getElementById('passed').textContent = status.counters.passed;
  document.getElementById('failed').textContent = status.counters.failed;
  document.getElementById('shift-yield').textContent = percent(status.shift.yield);
  document.getElementById('shift-counts').textContent =
    status.shift.passed + ' passed, ' + status.shift.failed + ' failed';
  document.getElementById('day-yield').textContent = percent(status.day.yield);
  document.getElementById('day-counts').textContent =
    status.day.passed + ' passed, ' + status.day.failed + ' failed';
  document.getElementById('tiles').replaceChildren(...status.writers.map(tile));
  document.getElementById('failures').replaceChildren(...status.failures.map(failureRow));
  document.body.dataset.version = status.version;
}

function connect() {
  const link = document.getElementById('link');
  const events = new EventSource('/api/events');
  events.addEventListener('status', (e) => {
    link.textContent = 'LIVE';
    link.classList.remove('lost');
    show(JSON.parse(e.data));
  });
  // EventSource connects again by itself; the page says so meanwhile.
  events.onerror = () => {
    link.textContent = 'CONNECTION LOST';
    link.classList.add('lost');
  };
}

document.addEventListener('DOMContentLoaded', connect);
