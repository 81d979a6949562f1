// Ostrel's dashboard: a single page over the JSON API. Every text that comes
// from the server (mail, summaries, errors) is put into the page as text,
// never as markup.

const $ = (sel, root = document) => root.querySelector(sel);

// ---------------------------------------------------------------- DOM helper
// h('div', {class: 'x', onclick: fn}, child, 'text', ...) builds elements; strings become text nodes.
function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}
const svgNS = 'http://www.w3.org/2000/svg';
function s(tag, attrs = {}, ...children) {
  const el = document.createElementNS(svgNS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  for (const c of children) el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return el;
}

// ---------------------------------------------------------------- API
const offline = $('#offline');
async function api(path, opts = {}) {
  const init = { method: opts.method || 'GET', headers: {} };
  if (opts.json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(opts.json);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    offline.classList.add('show');
    scheduleReconnect();
    throw new Error('server unreachable');
  }
  offline.classList.remove('show');
  const type = res.headers.get('Content-Type') || '';
  const data = type.includes('application/json') ? await res.json() : await res.text();
  if (!res.ok) {
    const detail = data && data.detail;
    const text = Array.isArray(detail) ? detail.map((d) => `${(d.loc || []).join('.')}: ${d.msg}`).join('; ')
      : (detail || `HTTP ${res.status}`);
    throw new Error(text);
  }
  return data;
}
let reconnectTimer = null;
function scheduleReconnect() {
  if (reconnectTimer) return;
  reconnectTimer = setTimeout(async () => {
    reconnectTimer = null;
    try { await fetch('/api/accounts'); offline.classList.remove('show'); render(); } catch { scheduleReconnect(); }
  }, 3000);
}

// ---------------------------------------------------------------- toast
let toastTimer = null;
function toast(text, action) {
  const box = $('#toast');
  $('#toast-text').textContent = text;
  const btn = $('#toast-action');
  btn.hidden = !action;
  btn.onclick = action ? () => { hideToast(); action.run(); } : null;
  if (action) btn.textContent = action.label;
  box.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, action ? 6000 : 4000);
}
function hideToast() { $('#toast').classList.remove('show'); }

// ---------------------------------------------------------------- theme
function applyTheme(theme) {
  if (theme) document.documentElement.dataset.theme = theme; else delete document.documentElement.dataset.theme;
}
applyTheme(localStorage.getItem('ostrel.theme'));
$('#theme').addEventListener('click', () => {
  const dark = document.documentElement.dataset.theme
    ? document.documentElement.dataset.theme === 'dark'
    : matchMedia('(prefers-color-scheme: dark)').matches;
  const next = dark ? 'light' : 'dark';
  localStorage.setItem('ostrel.theme', next);
  applyTheme(next);
});

// ---------------------------------------------------------------- formatting
function age(dateUtc) {
  if (!dateUtc) return '';
  const t = Date.parse(dateUtc);
  if (Number.isNaN(t)) return dateUtc.slice(0, 10);
  const mins = Math.round((Date.now() - t) / 60000);
  if (mins < 60) return `${Math.max(mins, 0)} min`;
  if (mins < 60 * 24) return `${Math.round(mins / 60)} h`;
  const days = Math.round(mins / 1440);
  return days < 60 ? `${days} d` : dateUtc.slice(0, 10);
}
const who = (r) => r.from_name || r.from_addr || '(unknown sender)';

// ---------------------------------------------------------------- views
const view = $('#view');
function page(title, ...content) {
  document.title = `${title} · Ostrel`;
  view.replaceChildren(h('h1', { tabindex: '-1' }, title), ...content.flat());
  $('h1', view).focus();
}

// Keyboard list state of the current view.
let list = { rows: [], index: -1, el: null };
function selectRow(i) {
  if (!list.rows.length) return;
  list.index = Math.max(0, Math.min(i, list.rows.length - 1));
  list.rows.forEach((r, n) => r.setAttribute('aria-selected', n === list.index ? 'true' : 'false'));
  const row = list.rows[list.index];
  list.el.setAttribute('aria-activedescendant', row.id);
  row.scrollIntoView({ block: 'nearest' });
}

// Display names of the accounts, for the rows.
let accountNames = new Map();
const accountLabel = (name) => accountNames.get(name) || name || '';

function messageRows(items, opts = {}) {
  const box = h('div', { class: 'list', role: 'listbox', 'aria-label': opts.label || 'Messages', tabindex: '0' });
  if (!items.length) {
    box.append(h('div', { class: 'empty' }, opts.empty || 'Nothing here.'));
    list = { rows: [], index: -1, el: box };
    return box;
  }
  const frag = document.createDocumentFragment();
  const rows = items.map((r, i) => {
    const chips = [];
    if (r.importance >= 3) chips.push(h('span', { class: 'chip', title: 'Importance from the model' }, `importance ${r.importance}`));
    if (r.needs_reply) chips.push(h('span', { class: 'chip' }, 'needs reply'));
    if (r.category) chips.push(h('span', { class: 'chip' }, r.category));
    if (r.dups) chips.push(h('span', { class: 'chip', title: 'Copies in other accounts' }, `+${r.dups} copies`));
    if (r.has_attach) chips.push(h('span', { class: 'chip', title: 'Attachments' }, '📎'));
    const row = h('div', { class: 'row', role: 'option', id: `row-${r.id}`, 'aria-selected': 'false',
      onclick: () => selectRow(i) },
      h('div', {}, h('div', { class: 'who' }, who(r)), h('div', { class: 'sum' }, accountLabel(r.account))),
      h('div', {}, h('div', { class: 'subj' }, r.subject || '(no subject)'),
        h('div', { class: 'sum' }, chips, r.summary || '')),
      h('div', { class: 'when', title: r.date_utc || '' }, age(r.date_utc)));
    frag.append(row);
    return row;
  });
  box.append(frag);
  list = { rows, index: -1, el: box };
  return box;
}

async function homeView() {
  const [accounts, overview, queue, maxAge] = await Promise.all([
    api('/api/accounts'), api('/api/overview'), api('/api/attention'), api('/api/attention/max_age')]);
  accountNames = new Map(accounts.map((a) => [a.name, a.display || a.name]));
  const counts = new Map(overview.accounts.map((a) => [a.account, a]));
  const strip = h('div', { class: 'strip', 'aria-label': 'Accounts' }, accounts.map((a) => {
    const c = counts.get(a.name) || { unread: 0, needs_reply: 0, total: 0 };
    return h('div', { class: 'card' }, h('div', { class: 'muted' }, a.display || a.name),
      h('b', {}, String(c.unread)), ' unread · ', String(c.needs_reply), ' to answer');
  }));
  if (!accounts.length) strip.append(h('div', { class: 'card' }, 'No accounts yet.'));
  const select = h('select', { id: 'max-age', 'aria-label': 'Show mail of the last' },
    [7, 14, 30, 60, 0].map((d) => h('option', { value: d, selected: d === maxAge.days }, d ? `${d} days` : 'All')));
  if (![7, 14, 30, 60, 0].includes(maxAge.days)) select.prepend(h('option', { value: maxAge.days, selected: true }, `${maxAge.days} days`));
  select.addEventListener('change', async () => {
    try {
      await api('/api/attention/max_age', { method: 'POST', json: { days: Number(select.value) } });
      render();
    } catch (e) { toast(`Could not save: ${e.message}`); }
  });
  page('Needs attention', strip,
    h('div', { class: 'bar' }, h('label', { for: 'max-age' }, 'Show mail of the last'), select,
      h('span', { class: 'muted' }, `${queue.length} message${queue.length === 1 ? '' : 's'}`)),
    messageRows(queue, { label: 'Needs attention', empty: 'Nothing needs your attention. ✓' }));
}

async function waitingView() {
  const rows = await api('/api/waiting');
  page('Waiting on them', h('p', { class: 'muted' }, 'Mail you sent that nobody has answered yet, newest first.'),
    messageRows(rows.map((r) => ({ ...r, from_name: r.to_addr, summary: r.summary })),
      { label: 'Waiting', empty: 'Nobody owes you an answer.' }));
}

const categoryColors = ['personal', 'client', 'transactional', 'notification', 'newsletter', 'spam', 'other'];
function colorOf(cat) {
  return `var(--c-${categoryColors.includes(cat) ? cat : 'other'})`;
}

function byDayChart(byDay) {
  const days = [...new Set(byDay.map((r) => r.day))].sort();
  const cats = [...new Set(byDay.map((r) => r.category))];
  const totals = new Map(days.map((d) => [d, 0]));
  byDay.forEach((r) => totals.set(r.day, totals.get(r.day) + r.c));
  const max = Math.max(1, ...totals.values());
  const W = 600, H = 170, bw = W / Math.max(days.length, 1);
  const svg = s('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', preserveAspectRatio: 'none' },
    s('title', {}, 'Messages per day by category, last 30 days'));
  days.forEach((d, i) => {
    let y = H;
    for (const cat of cats) {
      const r = byDay.find((x) => x.day === d && x.category === cat);
      if (!r) continue;
      const hgt = (r.c / max) * (H - 10);
      y -= hgt;
      svg.append(s('rect', { x: i * bw + 1, y, width: Math.max(bw - 2, 1), height: hgt, fill: colorOf(cat) },
        s('title', {}, `${d}: ${r.c} ${cat}`)));
    }
  });
  const legend = h('div', { class: 'legend' }, cats.map((c) => h('span', {}, h('i', { style: `background:${colorOf(c)}` }), c)));
  const table = h('table', { hidden: true }, h('thead', {}, h('tr', {}, h('th', {}, 'Day'), h('th', {}, 'Category'), h('th', {}, 'Messages'))),
    h('tbody', {}, byDay.map((r) => h('tr', {}, h('td', {}, r.day), h('td', {}, r.category), h('td', {}, String(r.c))))));
  const toggle = h('button', { type: 'button', onclick: () => { table.hidden = !table.hidden; toggle.textContent = table.hidden ? 'Show as table' : 'Hide table'; } }, 'Show as table');
  return [h('div', { class: 'chart' }, days.length ? svg : h('div', { class: 'empty' }, 'No classified mail in the last 30 days.'), legend),
    h('div', { class: 'bar' }, toggle), table];
}

async function overviewView() {
  const o = await api('/api/overview');
  const share = o.noise.total ? `${Math.round((100 * o.noise.noise) / o.noise.total)}%` : '–';
  page('Overview',
    h('div', { class: 'strip' }, h('div', { class: 'card' }, h('div', { class: 'muted' }, 'Noise share, 30 days'), h('b', {}, share),
      ` of ${o.noise.total} classified`)),
    h('h2', {}, 'Mail per day'), byDayChart(o.by_day),
    h('h2', {}, 'Accounts'),
    h('table', {}, h('thead', {}, h('tr', {}, ['Account', 'Messages', 'Unread', 'To answer'].map((t) => h('th', {}, t)))),
      h('tbody', {}, o.accounts.map((a) => h('tr', {}, h('td', {}, a.account), h('td', {}, String(a.total)),
        h('td', {}, String(a.unread)), h('td', {}, String(a.needs_reply)))))));
}

// ---------------------------------------------------------------- routing
const routes = { '': ['home', homeView], waiting: ['waiting', waitingView], overview: ['overview', overviewView] };
function currentRoute() {
  const hash = location.hash.replace(/^#\/?/, '');
  const name = hash.split(/[/?]/)[0];
  return routes[name] ? name : '';
}
async function render() {
  const [navName, fn] = routes[currentRoute()];
  document.querySelectorAll('nav a').forEach((a) => {
    if (a.dataset.route === navName) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  });
  try {
    await fn();
  } catch (e) {
    page('Something went wrong', h('p', { role: 'alert' }, e.message));
  }
}
window.addEventListener('hashchange', render);

// ---------------------------------------------------------------- keyboard
let gPending = null;
const goKeys = { i: '#/', w: '#/waiting', o: '#/overview' };
document.addEventListener('keydown', (ev) => {
  if (ev.ctrlKey || ev.altKey || ev.metaKey) return;
  const t = ev.target;
  if (t && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName)) && ev.key !== 'Escape') return;
  if (gPending) {
    clearTimeout(gPending);
    gPending = null;
    hideToast();
    if (goKeys[ev.key]) { location.hash = goKeys[ev.key]; ev.preventDefault(); }
    return;
  }
  switch (ev.key) {
    case 'j': case 'ArrowDown': selectRow(list.index + 1); ev.preventDefault(); break;
    case 'k': case 'ArrowUp': selectRow(list.index - 1); ev.preventDefault(); break;
    case 'Home': selectRow(0); ev.preventDefault(); break;
    case 'End': selectRow(list.rows.length - 1); ev.preventDefault(); break;
    case 'g':
      toast('g…');
      gPending = setTimeout(() => { gPending = null; hideToast(); }, 1000);
      break;
    default: break;
  }
});

render();
