// The records' page: it reads the server's JSON for the span and model
// chosen, draws the figures, and follows new records by asking the server
// whether anything changed (no connection is held between the questions).
// As a report it draws the figures written into it and follows nothing.
// Text from the records only ever goes into the page as text.
'use strict';

(function () {
  const REPORT = readReport();
  const WHITES = [[1, 'high'], [1, 'low'], [2, 'high'], [2, 'low']];
  const INK = '#1d2327', FAINT = '#5f6b73', GOOD = '#1b7f3b', BAD = '#b3261e', POINT = '#2f6ca3';
  const charts = new Map();
  let objectUrls = [];
  let config = { poll_ms: 5000, with_sim: false, ranges: [] };
  let mark = null;
  let busy = false, again = false;
  let spanEnds = null;
  let renders = 0;

  // The figures written into a report; null for the live page.
  function readReport() {
    const holder = document.getElementById('iic-report');
    return holder ? JSON.parse(holder.textContent) : null;
  }

  // An element holding text (never markup), with attributes.
  function element(tag, text, attributes) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    for (const [name, value] of Object.entries(attributes || {})) e.setAttribute(name, value);
    return e;
  }

  function byId(id) { return document.getElementById(id); }

  function count(n) { return n === null || n === undefined ? '-' : n.toLocaleString('en'); }
  function percent(f) { return f === null || f === undefined ? '-' : (100 * f).toFixed(1) + ' %'; }
  function fixed(digits) {
    return (v) => (v === null || v === undefined ? '-' : v.toFixed(digits));
  }
  // A time of the JSON (ISO 8601 with its zone) on the viewer's clock.
  function when(iso) {
    if (!iso) return '-';
    const t = new Date(iso);
    return t.getFullYear() >= 9999 ? 'on' : t.toLocaleString('en-GB');
  }

  function setStatus(text, trouble) {
    const status = byId('status');
    status.textContent = text;
    status.classList.toggle('trouble', !!trouble);
  }

  // The JSON of a path, or an error with the server's reason.
  async function getJson(path, params) {
    const query = new URLSearchParams(params || {}).toString();
    const response = await fetch(path + (query ? '?' + query : ''), { cache: 'no-store' });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(body.error || 'HTTP ' + response.status);
    return body;
  }

  // The span and model chosen, as the JSON's parameters.
  function chosenFilter() {
    const params = {};
    const range = byId('range').value;
    if (range === 'chosen') {
      const since = byId('since').value, until = byId('until').value;
      if (since) params.since = new Date(since).toISOString();
      if (until) params.until = new Date(until).toISOString();
    } else if (range && !REPORT) {
      params.range = range;
    }
    const model = byId('model').value;
    if (model) params.model = model;
    return params;
  }

  // Every figure of the span and model: from the server, or the report's.
  async function readView(filter) {
    if (REPORT) {
      const view = REPORT.views[filter.model || ''];
      return Object.assign({ models: { models: REPORT.models } }, view);
    }
    const span = Object.assign({}, filter);
    delete span.model;
    const asked = [
      getJson('/api/summary', filter), getJson('/api/days', filter),
      getJson('/api/readings', filter), getJson('/api/units', filter),
      getJson('/api/models', span),
    ].concat(WHITES.map(([c, l]) => getJson('/api/white', Object.assign({ colour: c, level: l }, filter))));
    const [summary, days, readings, units, models, ...whites] = await Promise.all(asked);
    const white = {};
    WHITES.forEach(([c, l], i) => { white[c + '-' + l] = whites[i]; });
    return { summary, days, readings, units, models, white };
  }

  // A CSV field, quoted where it must be; a text that a spreadsheet would
  // take for a formula is kept as text by an apostrophe before it.
  function csvField(value) {
    if (value === null || value === undefined) return '';
    if (typeof value === 'number') return String(value);
    let text = typeof value === 'object' ? JSON.stringify(value) : String(value);
    if (/^[=+\-@\t\r]/.test(text)) text = "'" + text;
    return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
  }

  // A link to the rows as CSV, made in the page.
  function csvLink(name, columns, rows) {
    const lines = [columns.map((c) => csvField(c.label)).join(',')];
    for (const row of rows) lines.push(columns.map((c) => csvField(row[c.key])).join(','));
    const url = URL.createObjectURL(new Blob([lines.join('\r\n') + '\r\n'], { type: 'text/csv' }));
    objectUrls.push(url);
    return element('a', 'CSV', { href: url, download: name + '.csv', class: 'csv' });
  }

  // A table of rows by columns, with its CSV beside it.
  function showTable(holderId, name, columns, rows) {
    const table = element('table');
    const head = table.createTHead().insertRow();
    for (const c of columns) head.appendChild(element('th', c.label, c.number ? { class: 'number' } : {}));
    const body = table.createTBody();
    for (const row of rows) {
      const tr = body.insertRow();
      for (const c of columns) {
        const value = row[c.key];
        const shown = c.show ? c.show(value, row) : typeof value === 'object' && value !== null
          ? JSON.stringify(value) : value;
        tr.appendChild(element('td', shown, c.number ? { class: 'number' } : c.cls ? { class: c.cls } : {}));
      }
    }
    if (rows.length === 0) body.insertRow().appendChild(element('td', 'none', { colspan: columns.length }));
    byId(holderId).replaceChildren(table, csvLink(name, columns, rows));
  }

  // A chart on a canvas, in place of the one drawn there before.
  function draw(canvasId, chart) {
    const old = charts.get(canvasId);
    if (old) old.destroy();
    chart.options = Object.assign({ animation: false, responsive: true, maintainAspectRatio: false },
      chart.options);
    charts.set(canvasId, new Chart(byId(canvasId), chart));
  }

  function showOverview(s) {
    byId('units').textContent = count(s.units);
    byId('passed').textContent = count(s.passed);
    byId('failed').textContent = count(s.failed);
    byId('first-pass-yield').textContent = percent(s.first_pass_yield);
    const model = s.model === null ? 'every model' : 'model ' + s.model;
    const sim = config.with_sim ? '; training jobs (the simulated monitor) included' : '';
    byId('span').textContent = s.label + ': ' + when(s.since) + ' to ' + when(s.until) + ', ' + model + sim;
  }

  const YIELD_COLUMNS = [
    { key: 'units', label: 'units', number: true, show: count },
    { key: 'passed', label: 'passed', number: true, show: count },
    { key: 'failed', label: 'failed', number: true, show: count },
    { key: 'first_pass_yield', label: 'first-pass yield', number: true, show: percent },
  ];

  function showStations(stations) {
    showTable('stations', 'stations', [{ key: 'station', label: 'station' }].concat(YIELD_COLUMNS), stations);
  }

  function showDays(days) {
    draw('days-chart', {
      type: 'bar',
      data: {
        labels: days.map((d) => d.day),
        datasets: [
          { label: 'passed', data: days.map((d) => d.passed), backgroundColor: GOOD, stack: 'units' },
          { label: 'failed', data: days.map((d) => d.failed), backgroundColor: BAD, stack: 'units' },
        ],
      },
      options: { scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, title: { display: true, text: 'units' } } } },
    });
    showTable('days', 'days', [{ key: 'day', label: 'day' }].concat(YIELD_COLUMNS), days);
  }

  // The failed jobs by result word as a Pareto chart: the bars, the most
  // frequent first, and the cumulative share.
  function showFailures(failures) {
    draw('pareto', {
      type: 'bar',
      data: {
        labels: failures.map((f) => f.result),
        datasets: [
          { label: 'failed jobs', data: failures.map((f) => f.jobs), backgroundColor: BAD, yAxisID: 'y', order: 2 },
          { type: 'line', label: 'cumulative share (%)', data: failures.map((f) => 100 * f.cumulative),
            borderColor: INK, backgroundColor: INK, yAxisID: 'share', order: 1 },
        ],
      },
      options: {
        scales: {
          y: { beginAtZero: true, title: { display: true, text: 'failed jobs' } },
          share: { position: 'right', min: 0, max: 100, grid: { drawOnChartArea: false } },
        },
      },
    });
    showTable('failures', 'failures', [
      { key: 'result', label: 'result' },
      { key: 'jobs', label: 'failed jobs', number: true, show: count },
      { key: 'cumulative', label: 'cumulative share', number: true, show: percent },
    ], failures);
  }

  // The cards of the white points, one per colour and level, made once.
  function makeWhiteCards() {
    const holder = element('div', null, { class: 'whites' });
    for (const [c, l] of WHITES) {
      const key = c + '-' + l;
      const card = element('article', null, { class: 'white', id: 'white-' + key });
      card.appendChild(element('h3', 'Colour ' + c + ', ' + l + ' level'));
      card.appendChild(element('p', null, { class: 'note', id: 'note-' + key }));
      const grid = element('div', null, { class: 'charts' });
      for (const [name, cls] of [['xy', 'chart plane'], ['ix', 'chart'], ['mrx', 'chart'], ['iy', 'chart'], ['mry', 'chart']]) {
        const box = element('div', null, { class: cls });
        box.appendChild(element('canvas', null, { id: name + '-' + key }));
        grid.appendChild(box);
      }
      card.appendChild(grid);
      card.appendChild(element('div', null, { class: 'table', id: 'spc-' + key }));
      card.appendChild(element('div', null, { class: 'table', id: 'points-' + key }));
      holder.appendChild(card);
    }
    byId('white').appendChild(holder);
  }

  // What a series' note says: nothing aligned, a sample, mixed aims.
  function whiteNote(w) {
    const notes = [];
    if (w.count === 0) notes.push('No unit of this span was aligned in this colour.');
    if (w.sampled) notes.push('An even sample: ' + count(w.drawn) + ' of ' + count(w.count) + ' units drawn.');
    if (w.mixed) {
      notes.push('This span mixes ' + w.aims.length + ' targets or tolerances (choose a model): ' +
        'the limits are of every point together, and capability is not given.');
    }
    return notes.join(' ');
  }

  // The points on the CIE 1931 x,y plane, with the target and the
  // tolerance's circle, on equal scales.
  function drawPlane(key, w) {
    const centre = w.target || [w.x.mean || 0.3, w.y.mean || 0.3];
    let half = Math.max(w.tolerance || 0, 0.002);
    for (const p of w.points) half = Math.max(half, Math.abs(p.x - centre[0]), Math.abs(p.y - centre[1]));
    // Bounds on round numbers, so that the ticks fall on them.
    half = Math.ceil(half * 1.15 * 1000) / 1000;
    const round = (v) => Math.round(v * 2000) / 2000;
    const datasets = [{
      label: 'units (' + (w.sampled ? count(w.drawn) + ' of ' + count(w.count) : count(w.count)) + ')',
      data: w.points.map((p) => ({ x: p.x, y: p.y, unit: p.unit })),
      backgroundColor: POINT, pointRadius: 2.5,
    }];
    if (w.target) {
      datasets.push({ label: 'target', data: [{ x: w.target[0], y: w.target[1] }], pointStyle: 'crossRot',
        pointRadius: 9, borderColor: INK, borderWidth: 2 });
    }
    if (w.target && w.tolerance) {
      const circle = [];
      for (let i = 0; i <= 96; ++i) {
        const a = (2 * Math.PI * i) / 96;
        circle.push({ x: w.target[0] + w.tolerance * Math.cos(a), y: w.target[1] + w.tolerance * Math.sin(a) });
      }
      // A curve through the points (a tension): drawn as a line in the
      // order of the points, never column by column.
      datasets.push({ label: 'tolerance', data: circle, showLine: true, pointRadius: 0, borderColor: BAD, borderWidth: 1.5,
        tension: 0.4 });
    }
    const axis = (name, c) => ({ min: round(c) - half, max: round(c) + half, title: { display: true, text: name + ' (CIE 1931)' } });
    draw('xy-' + key, {
      type: 'scatter',
      data: { datasets },
      options: {
        maintainAspectRatio: true, aspectRatio: 1,
        scales: { x: axis('x', centre[0]), y: axis('y', centre[1]) },
        plugins: {
          subtitle: { display: w.sampled, text: w.sampled ? 'a sample: ' + count(w.drawn) + ' of ' + count(w.count) + ' points drawn' : '' },
          tooltip: { callbacks: { label: (item) => (item.raw.unit || item.dataset.label) + ': ' + item.raw.x.toFixed(4) + ', ' + item.raw.y.toFixed(4) } },
        },
      },
    });
  }

  // A control chart: the values in order, the centre line and the limits;
  // points beyond a limit are marked.
  function drawControl(canvasId, title, labels, values, centre, upper, lower, sampled) {
    const n = values.length;
    const line = (label, v, dash) => ({ label, data: new Array(n).fill(v), borderColor: label === 'centre' ? INK : BAD,
      borderDash: dash, borderWidth: 1, pointRadius: 0 });
    const beyond = (v) => v !== null && ((upper !== null && v > upper) || (lower !== null && v < lower));
    const datasets = [{ label: title, data: values, borderColor: POINT, borderWidth: 1, pointRadius: n > 500 ? 0.8 : 2,
      pointBackgroundColor: values.map((v) => (beyond(v) ? BAD : POINT)), spanGaps: false }];
    if (centre !== null) datasets.push(line('centre', centre, []));
    if (upper !== null) datasets.push(line('UCL', upper, [4, 3]));
    if (lower !== null) datasets.push(line('LCL', lower, [4, 3]));
    draw(canvasId, {
      type: 'line',
      data: { labels, datasets },
      options: {
        plugins: { legend: { display: false }, title: { display: true, text: title },
          subtitle: { display: sampled, text: 'a sample of the series, in time order' } },
        scales: {
          x: { ticks: { display: false }, title: { display: true, text: 'units in time order' } },
          y: { ticks: { callback: (v) => Number(v).toFixed(4) } },
        },
      },
    });
  }

  // One colour and level: its note, plane, control charts, figures and
  // points.
  function showWhite(key, w) {
    const note = byId('note-' + key);
    note.textContent = whiteNote(w);
    note.classList.toggle('warn', w.mixed);
    drawPlane(key, w);
    const labels = w.points.map((p) => p.unit);
    for (const axis of ['x', 'y']) {
      const f = w[axis];
      drawControl('i' + axis + '-' + key, 'individuals, ' + axis, labels, w.points.map((p) => p[axis]),
        f.mean, f.ucl, f.lcl, w.sampled);
      drawControl('mr' + axis + '-' + key, 'moving range, ' + axis, labels, w.points.map((p) => p['mr_' + axis]),
        f.mr_mean, f.mr_ucl, null, w.sampled);
    }
    const row = (figure, field, show) => ({ figure, x: w.x[field], y: w.y[field], show });
    const rows = [
      { figure: 'points', x: w.count, y: w.count },
      { figure: 'target', x: w.target ? w.target[0] : null, y: w.target ? w.target[1] : null },
      { figure: 'tolerance', x: w.tolerance, y: w.tolerance },
      row('mean', 'mean'), row('UCL', 'ucl'), row('LCL', 'lcl'),
      row('mean moving range', 'mr_mean'), row('moving range UCL', 'mr_ucl'), row('Cp', 'cp'), row('Cpk', 'cpk'),
    ];
    const digits = (v, r) => (r.figure === 'points' ? count(v) : r.figure.startsWith('Cp') ? fixed(2)(v) : fixed(4)(v));
    showTable('spc-' + key, 'white-' + key + '-figures', [
      { key: 'figure', label: 'figure' },
      { key: 'x', label: 'x', number: true, show: digits },
      { key: 'y', label: 'y', number: true, show: digits },
    ], rows);
    const pointsCsv = [{ key: 'unit', label: 'unit' }, { key: 'serial', label: 'serial' }, { key: 'x', label: 'x' },
      { key: 'y', label: 'y' }, { key: 'time', label: 'time' }, { key: 'station', label: 'station' }];
    const link = csvLink('white-' + key + '-points', pointsCsv, w.points);
    link.textContent = 'CSV of the ' + count(w.points.length) + ' points drawn';
    byId('points-' + key).replaceChildren(link);
  }

  function showReadings(r) {
    byId('readings-note').textContent = r.units === 0 ? 'No unit of this span was aligned.'
      : count(r.units) + ' units aligned, ' + fixed(1)(r.mean) + ' readings each on average, ' + count(r.max) + ' at most.';
    draw('readings-chart', {
      type: 'bar',
      data: { labels: r.histogram.map((h) => h.readings),
        datasets: [{ label: 'units', data: r.histogram.map((h) => h.units), backgroundColor: POINT }] },
      options: { plugins: { legend: { display: false } },
        scales: { x: { title: { display: true, text: 'readings per unit' } }, y: { beginAtZero: true, title: { display: true, text: 'units' } } } },
    });
    showTable('readings', 'readings', [
      { key: 'readings', label: 'readings', number: true },
      { key: 'units', label: 'units', number: true, show: count },
    ], r.histogram);
  }

  // The units of the span, offered to the history's search box.
  function showUnits(units) {
    byId('units-list').replaceChildren(...units.units.map((u) => element('option', null, { value: u })));
  }

  // The models of the span in the model list, the chosen one kept.
  function showModels(models) {
    const select = byId('model');
    const chosen = select.value;
    const names = models.models.slice();
    if (chosen && !names.includes(chosen)) names.push(chosen);
    select.replaceChildren(new Option('every model', ''), ...names.map((m) => new Option(m, m)));
    select.value = chosen;
  }

  function render(view) {
    for (const url of objectUrls) URL.revokeObjectURL(url);
    objectUrls = [];
    showOverview(view.summary);
    showStations(view.summary.stations);
    showDays(view.days.days);
    showFailures(view.summary.failures);
    for (const [c, l] of WHITES) showWhite(c + '-' + l, view.white[c + '-' + l]);
    showReadings(view.readings);
    showUnits(view.units);
    showModels(view.models);
    // A day or a shift under way is read again when it ends.
    const until = new Date(view.summary.until).getTime();
    spanEnds = view.summary.range && until > Date.now() ? until : null;
    document.body.dataset.renders = String(++renders);
  }

  // Reads and draws the figures again; a change asked for meanwhile is
  // read once this one is drawn.
  async function refresh() {
    if (busy) { again = true; return; }
    busy = true;
    try {
      render(await readView(chosenFilter()));
      if (REPORT) setStatus('A report of ' + REPORT.label + ', written ' + when(REPORT.generated) + ': it does not follow new records.');
      else setStatus('Following new records: read at ' + new Date().toLocaleTimeString('en-GB') + '.');
    } catch (e) {
      setStatus('The figures could not be read: ' + e.message, true);
      throw e;
    } finally {
      busy = false;
    }
    if (again) { again = false; await refresh(); }
  }

  // Asks whether anything changed since the figures were read (or the span
  // of a shift or a day ended), and reads them again when so.
  async function poll() {
    try {
      const changes = await getJson('/api/changes', mark === null ? {} : { after: mark });
      if (changes.changed || (spanEnds !== null && Date.now() >= spanEnds)) {
        await refresh();
        mark = changes.mark;
      } else {
        setStatus('Following new records: checked at ' + new Date().toLocaleTimeString('en-GB') + '.');
      }
    } catch (e) {
      setStatus('The server could not be reached (' + e.message + '): trying again.', true);
    }
    setTimeout(poll, pollInterval());
  }

  // The interval of the polls: the server's, or ?poll=MS in the page's address.
  function pollInterval() {
    const asked = Number(new URLSearchParams(window.location.search).get('poll'));
    return asked >= 200 && asked <= 600000 ? asked : config.poll_ms;
  }

  async function showHistory(unit) {
    const note = byId('history-note');
    if (!/^[A-Z]{3}[0-9A-Fa-f]{4}\/[1-9][0-9]*$/.test(unit)) {
      note.textContent = 'A unit is MMMPPPP/SERIAL: the manufacturer\'s three letters, the product code in four hexadecimal digits and the serial (DTR1795/12).';
      return;
    }
    let records;
    if (REPORT) {
      records = REPORT.histories[unit];
      if (!records) { note.textContent = 'Not in this report, which holds the units of its span.'; return; }
    } else {
      try {
        records = (await getJson('/api/unit/' + unit.split('/').map(encodeURIComponent).join('/'))).records;
      } catch (e) { note.textContent = 'The history could not be read: ' + e.message; return; }
    }
    note.textContent = records.length === 0 ? 'No records of ' + unit + '.' : records.length + ' records of ' + unit + ', oldest first.';
    showTable('history', 'history-' + unit.replace('/', '-'), [
      { key: 'time', label: 'time', show: when }, { key: 'station', label: 'station' }, { key: 'user', label: 'user' },
      { key: 'model', label: 'model' }, { key: 'job', label: 'job' }, { key: 'result', label: 'result' },
      { key: 'status', label: 'status', number: true }, { key: 'errno', label: 'errno' },
      { key: 'details', label: 'details', cls: 'details' },
    ], records);
  }

  // The span list: the server's spans and a chosen one; in a report, its
  // own span alone.
  function showRanges() {
    const select = byId('range');
    if (REPORT) {
      select.replaceChildren(new Option(REPORT.label, ''));
      select.disabled = true;
      return;
    }
    select.replaceChildren(...config.ranges.map((r) => new Option(r.label, r.name)), new Option('a chosen span', 'chosen'));
  }

  // A local time as a datetime-local input takes it.
  function inputTime(t) {
    const local = new Date(t.getTime() - t.getTimezoneOffset() * 60000);
    return local.toISOString().slice(0, 19);
  }

  function listen() {
    byId('range').addEventListener('change', () => {
      const chosen = byId('range').value === 'chosen';
      byId('chosen').hidden = !chosen;
      if (chosen && !byId('since').value) {
        const now = new Date();
        byId('since').value = inputTime(new Date(now.getFullYear(), now.getMonth(), now.getDate()));
        byId('until').value = inputTime(now);
      }
      refresh().catch(() => {});
    });
    byId('model').addEventListener('change', () => refresh().catch(() => {}));
    byId('filter').addEventListener('submit', (e) => { e.preventDefault(); refresh().catch(() => {}); });
    byId('search').addEventListener('submit', (e) => { e.preventDefault(); showHistory(byId('unit').value.trim()); });
  }

  async function start() {
    Chart.defaults.font.family = 'system-ui, sans-serif';
    Chart.defaults.color = FAINT;
    makeWhiteCards();
    listen();
    if (REPORT) {
      config = REPORT.config;
      showRanges();
      if (REPORT.models_left_out > 0) {
        byId('span').after(element('p', 'This report has views of the first ' + REPORT.models.length + ' models; ' +
          REPORT.models_left_out + ' more are in its whole-span figures only.', { class: 'note' }));
      }
      await refresh();
      return;
    }
    try {
      config = await getJson('/api/config');
    } catch (e) {
      setStatus('The server could not be reached (' + e.message + ').', true);
    }
    showRanges();
    // The mark first: a record that comes while the figures are read is
    // seen by the first poll.
    try {
      mark = (await getJson('/api/changes')).mark;
    } catch (e) {
      mark = null;
    }
    await refresh().catch(() => {});
    setTimeout(poll, pollInterval());
  }

  start();
})();
