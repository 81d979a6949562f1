// Ostrel's dashboard: a single page over the JSON API. Every text that comes
// from the server (mail, summaries, errors) is put into the page as text,
// never as markup; links in mail become links only for http, https and mailto.

const $ = (sel, root = document) => root.querySelector(sel);
const MAX_ATTACH = 20 * 1024 * 1024;

// ---------------------------------------------------------------- DOM helpers
// h('div', {class: 'x', onclick: fn}, child, 'text', ...) builds elements; strings become text nodes.
// Conditional children (null, undefined, false) leave nothing; DOM append would print them.
const present = (children) => children.flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false);
function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of present(children)) el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return el;
}
const svgNS = 'http://www.w3.org/2000/svg';
function s(tag, attrs = {}, ...children) {
  const el = document.createElementNS(svgNS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  for (const c of children) el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return el;
}

// A paperclip drawn, not an emoji: emoji fonts are missing on many desktops.
function clip() {
  return s('svg', { viewBox: '0 0 16 16', width: 12, height: 12, role: 'img', 'aria-label': 'Attachments' },
    s('path', { d: 'M10.5 4.5 5.2 9.8a1.5 1.5 0 0 0 2.1 2.1l5.6-5.6a3 3 0 0 0-4.2-4.2L3 7.8a4.5 4.5 0 0 0 6.4 6.4l4.1-4.1',
      fill: 'none', stroke: 'currentColor', 'stroke-width': 1.5, 'stroke-linecap': 'round' }));
}

// Plain text with its web and mail addresses as links (only http, https and mailto).
function linkify(text) {
  const frag = document.createDocumentFragment();
  const re = /\b(https?:\/\/[^\s<>"']+|mailto:[^\s<>"']+)/gi;
  let last = 0;
  for (const m of text.matchAll(re)) {
    let url = m[0].replace(/[),.;:!?]+$/, '');
    frag.append(text.slice(last, m.index));
    let ok = false;
    try { ok = ['http:', 'https:', 'mailto:'].includes(new URL(url).protocol); } catch { ok = false; }
    frag.append(ok ? h('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, url) : url);
    last = m.index + url.length;
  }
  frag.append(text.slice(last));
  return frag;
}
const safeHref = (url) => {
  try { return ['http:', 'https:', 'mailto:'].includes(new URL(url).protocol) ? url : null; } catch { return null; }
};

// ---------------------------------------------------------------- API
const offline = $('#offline');
async function request(path, opts = {}) {
  const init = { method: opts.method || 'GET', headers: {}, signal: opts.signal };
  if (opts.json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(opts.json);
  } else if (opts.form) {
    init.body = opts.form;
  }
  if (opts.keepalive) init.keepalive = true;
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    offline.classList.add('show');
    scheduleReconnect();
    throw new Error('the server cannot be reached');
  }
  offline.classList.remove('show');
  return res;
}
async function api(path, opts = {}) {
  const res = await request(path, opts);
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

// ---------------------------------------------------------------- toast and undo
let toastTimer = null;
let toastPaused = false;
function toast(text, action, ms) {
  const box = $('#toast');
  $('#toast-text').textContent = text;
  const btn = $('#toast-action');
  btn.hidden = !action;
  btn.onclick = action ? () => { hideToast(); action.run(); } : null;
  if (action) btn.textContent = action.label;
  box.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, ms || (action ? 6000 : 4000));
}
function hideToast() { $('#toast').classList.remove('show'); }
$('#toast').addEventListener('mouseenter', () => { toastPaused = true; clearTimeout(toastTimer); });
$('#toast').addEventListener('mouseleave', () => { toastPaused = false; toastTimer = setTimeout(hideToast, 3000); });

// Marking handled waits 6 s behind an undo: nothing is posted until then.
const UNDO_MS = 6000;
let pendingHandled = new Map(); // id -> row item
let handledTimer = null;
let lastUndo = null; // { label, run }
function commitHandled() {
  clearTimeout(handledTimer);
  handledTimer = null;
  const ids = [...pendingHandled.keys()];
  pendingHandled = new Map();
  lastUndo = null;
  const failed = [];
  const queue = ids.slice();
  const worker = async () => {
    while (queue.length) {
      const id = queue.shift();
      try { await api(`/api/messages/${id}/handled`, { method: 'POST', keepalive: true }); } catch { failed.push(id); }
    }
  };
  return Promise.all([worker(), worker(), worker(), worker()]).then(() => {
    if (failed.length) toast(`${failed.length} could not be marked handled: try again`);
  });
}
function scheduleHandledCommit() {
  clearTimeout(handledTimer);
  handledTimer = setTimeout(function tick() {
    if (toastPaused) { handledTimer = setTimeout(tick, 500); return; }
    commitHandled();
  }, UNDO_MS);
}
function markHandled(items) {
  if (!items.length) return;
  for (const it of items) pendingHandled.set(it.id, it);
  hideRows(items.map((i) => i.id));
  const n = pendingHandled.size;
  lastUndo = {
    label: 'Undo',
    run: () => {
      const restored = pendingHandled.size;
      clearTimeout(handledTimer);
      pendingHandled = new Map();
      lastUndo = null;
      toast(`${restored} restored`);
      render();
    },
  };
  toast(`${n} marked handled · Undo (z)`, lastUndo);
  scheduleHandledCommit();
}
function undo() {
  if (lastUndo) { const u = lastUndo; lastUndo = null; hideToast(); u.run(); } else toast('Nothing to undo');
}
window.addEventListener('pagehide', () => { if (pendingHandled.size) commitHandled(); });

// ---------------------------------------------------------------- theme and preferences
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
const shortcutsOn = () => localStorage.getItem('ostrel.shortcuts') !== 'off';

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
const localTime = (utc) => {
  const t = Date.parse(utc || '');
  return Number.isNaN(t) ? (utc || '') : new Date(t).toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' });
};
const shortTime = (utc) => {
  const t = Date.parse(utc || '');
  return Number.isNaN(t) ? (utc || '') : new Date(t).toLocaleString([], { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
};
const who = (r) => r.from_name || r.from_addr || '(unknown sender)';
const fmtSize = (n) => (n >= 1048576 ? `${(n / 1048576).toFixed(1)} MB` : n >= 1024 ? `${Math.round(n / 1024)} KB` : `${n} B`);

// ---------------------------------------------------------------- routing
function parseHash() {
  const raw = location.hash.replace(/^#/, '') || '/';
  const [path, query = ''] = raw.split('?');
  return { path: path.replace(/\/+$/, '') || '/', params: new URLSearchParams(query) };
}
function hashFor(path, params) {
  const q = params.toString();
  return `#${path}${q ? `?${q}` : ''}`;
}
// Selection changes replace the history entry; opening a view pushes one.
function setParam(key, value) {
  const { path, params } = parseHash();
  if (value === null || value === undefined || value === '') params.delete(key); else params.set(key, value);
  history.replaceState(null, '', hashFor(path, params));
}

// ---------------------------------------------------------------- views: shell
const view = $('#view');
// Thrown by page() when a newer navigation arrived while this view was loading:
// the slower, older view must never replace the newer one.
class StaleView extends Error {}
let renderAgain = false;
function page(title, ...content) {
  if (renderAgain) throw new StaleView();
  document.title = `${title} · Ostrel`;
  view.replaceChildren(h('h1', { tabindex: '-1' }, title), ...present(content));
  $('h1', view).focus({ preventScroll: true });
}

// The current list: its items, rows and selection, and the reading pane.
let list = { items: [], rows: [], index: -1, el: null, pane: null };
let accountNames = new Map();
const accountLabel = (name) => accountNames.get(name) || name || '';
async function loadAccounts() {
  const accounts = await api('/api/accounts');
  accountNames = new Map(accounts.map((a) => [a.name, a.display || a.name]));
  return accounts;
}

function selectRow(i, { open = false } = {}) {
  if (!list.rows.length) return;
  const visible = list.rows.map((r, n) => [r, n]).filter(([r]) => !r.hidden);
  if (!visible.length) return;
  i = Math.max(0, Math.min(i, list.rows.length - 1));
  list.index = i;
  list.rows.forEach((r, n) => r.setAttribute('aria-selected', n === i ? 'true' : 'false'));
  const row = list.rows[i];
  list.el.setAttribute('aria-activedescendant', row.id);
  row.scrollIntoView({ block: 'nearest' });
  if (open || list.pane?.dataset.open) openMessage(list.items[i].id);
}
function moveSelection(step) {
  let i = list.index;
  for (let n = 0; n < list.rows.length; n++) {
    i += step;
    if (i < 0 || i >= list.rows.length) return;
    if (!list.rows[i].hidden) { selectRow(i); return; }
  }
}
function selectedItem() { return list.index >= 0 ? list.items[list.index] : null; }
function hideRows(ids) {
  const set = new Set(ids);
  let next = -1;
  list.items.forEach((it, n) => { if (set.has(it.id)) list.rows[n].hidden = true; });
  for (let n = list.index; n < list.rows.length; n++) if (!list.rows[n].hidden) { next = n; break; }
  if (next < 0) for (let n = list.index; n >= 0; n--) if (n < list.rows.length && !list.rows[n].hidden) { next = n; break; }
  if (next >= 0) selectRow(next); else closePane();
}

function chipsFor(r) {
  const chips = [];
  // The triage decision: the rule that alerted, or why it stayed quiet.
  if (r.why) chips.push(h('span', { class: `chip why${r.why.startsWith('not') ? ' quiet' : ''}`, title: 'The alert decision' }, r.why));
  if (r.importance >= 3) chips.push(h('span', { class: 'chip', title: 'Listed because the model rated it important' }, `importance ${r.importance} ≥ 3`));
  if (r.needs_reply) chips.push(h('span', { class: 'chip', title: 'Listed because it waits for your answer' }, 'needs reply'));
  if (r.category) chips.push(h('span', { class: 'chip' }, r.category));
  if (vipSet.has((r.from_addr || '').toLowerCase())) chips.push(h('span', { class: 'chip vip' }, 'VIP'));
  if (r.dups) chips.push(h('span', { class: 'chip', title: 'Copies in your other accounts' }, `+${r.dups} copies`));
  if (r.has_attach) chips.push(h('span', { class: 'chip icon', title: 'Attachments' }, clip()));
  return chips;
}

function messageRows(items, opts = {}) {
  const box = h('div', { class: 'list', role: 'listbox', 'aria-label': opts.label || 'Messages', tabindex: '0' });
  const pane = h('section', { class: 'pane', 'aria-label': 'Message', hidden: true });
  const wrap = h('div', { class: 'split' }, box, pane);
  list = { items, rows: [], index: -1, el: box, pane };
  if (!items.length) {
    box.append(h('div', { class: 'empty' }, opts.empty || 'Nothing here.'));
    return wrap;
  }
  const frag = document.createDocumentFragment();
  list.rows = items.map((r, i) => {
    const row = h('div', { class: 'row', role: 'option', id: `row-${r.id}`, 'aria-selected': 'false',
      onclick: () => selectRow(i, { open: true }) },
      h('div', {}, h('div', { class: 'who' }, opts.who ? opts.who(r) : who(r)), h('div', { class: 'sum' }, accountLabel(r.account))),
      h('div', {}, h('div', { class: 'subj' }, r.subject || '(no subject)'),
        h('div', { class: 'sum' }, opts.chips === false ? [] : chipsFor(r), opts.line ? opts.line(r) : (r.summary || ''))),
      h('div', { class: 'when', title: r.date_utc || '' }, opts.when ? opts.when(r) : age(r.date_utc)));
    frag.append(row);
    return row;
  });
  box.append(frag);
  return wrap;
}

// After a list view has rendered: restore the open message from the address.
function restoreSelection() {
  const { params } = parseHash();
  const m = Number(params.get('m'));
  if (m) {
    const i = list.items.findIndex((it) => it.id === m);
    if (i >= 0) selectRow(i);
    openMessage(m);
  } else if (list.rows.length) {
    selectRow(0);
  }
}

// ---------------------------------------------------------------- reading pane
let paneAbort = null;
let vipSet = new Set();
async function loadVips() {
  try {
    const prefs = await api('/api/senders/prefs');
    vipSet = new Set(prefs.filter((p) => p.pref === 'vip').map((p) => p.sender_addr));
  } catch { vipSet = new Set(); }
}

function closePane() {
  if (!list.pane) return;
  list.pane.hidden = true;
  delete list.pane.dataset.open;
  list.pane.replaceChildren();
  setParam('m', null);
  list.el?.focus({ preventScroll: true });
  list.rows[list.index]?.scrollIntoView({ block: 'nearest' });
}

async function openMessage(id, { full = false } = {}) {
  const pane = list.pane;
  if (!pane) return;
  pane.hidden = false;
  pane.dataset.open = '1';
  pane.dataset.id = String(id);
  setParam('m', id);
  paneAbort?.abort();
  paneAbort = new AbortController();
  const signal = paneAbort.signal;
  pane.replaceChildren(h('p', { class: 'muted' }, full ? 'Fetching the complete message from the server…' : 'Loading…'));
  // Below 1100 px the pane takes the list's place: bring its top into view.
  if (list.el && getComputedStyle(list.el).display === 'none' && pane.getBoundingClientRect().top < 0) pane.scrollIntoView();
  let m;
  try {
    m = await api(`/api/messages/${id}/body${full ? '?full=1' : ''}`, { signal });
  } catch (e) {
    if (e.name !== 'AbortError') pane.replaceChildren(h('p', { role: 'alert' }, e.message));
    return;
  }
  if (pane.dataset.id !== String(id)) return;
  if (!m.ok) { pane.replaceChildren(h('p', { role: 'alert' }, m.error)); return; }
  const item = list.items.find((it) => it.id === id) || { id };
  const actions = h('div', { class: 'toolbar', role: 'toolbar', 'aria-label': 'Message actions' },
    h('button', { type: 'button', onclick: () => startReply(item) }, 'Reply (r)'),
    h('button', { type: 'button', onclick: () => markHandled([item]) }, 'Done (e)'),
    h('button', { type: 'button', onclick: () => snoozePicker(item) }, 'Snooze (s)'),
    h('button', { type: 'button', onclick: () => summarize(item) }, 'Summary (t)'),
    !m.is_full ? h('button', { type: 'button', onclick: () => openMessage(id, { full: true }) }, 'Full text (f)') : null,
    safeHref(item.open_url) ? h('a', { class: 'button', href: item.open_url, target: '_blank', rel: 'noopener noreferrer' }, 'Webmail ↗ (w)') : null,
    h('button', { type: 'button', onclick: () => setPref(m.from_addr, 'vip') }, 'VIP (+)'),
    h('button', { type: 'button', onclick: () => setPref(m.from_addr, 'mute') }, 'Mute (m)'),
    h('button', { type: 'button', onclick: () => closePane() }, 'Close (u)'));
  const body = h('div', { class: 'body' }, linkify(m.body || ''));
  const atts = (m.attachments || []).map((a, idx) => h('li', {},
    h('button', { type: 'button', class: 'link', onclick: () => download(id, idx, a.n || `attachment-${idx}`) },
      `${a.n || `attachment-${idx}`}`), h('span', { class: 'muted' }, ` ${a.t || ''} · ${fmtSize(a.z || 0)}`)));
  pane.replaceChildren(...present([
    h('h2', { class: 'subject' }, m.subject || '(no subject)'),
    h('div', { class: 'meta' },
      h('div', {}, h('b', {}, m.from_name || m.from_addr || ''), m.from_name ? ` <${m.from_addr}>` : ''),
      h('div', { class: 'muted' }, `to ${m.to_addr || ''} · ${localTime(m.date_utc)}`)),
    whyDetail(m),
    actions,
    h('div', { id: 'ai-out' }),
    m.maybe_truncated ? h('p', { class: 'note' }, 'This text may be cut short. ', h('button', { type: 'button', class: 'link', onclick: () => openMessage(id, { full: true }) }, 'Fetch the complete message (f)')) : null,
    atts.length ? h('ul', { class: 'atts', 'aria-label': 'Attachments' }, atts) : null,
    body,
    (m.thread || []).length ? h('div', { class: 'thread' }, h('h3', {}, `Conversation (${m.thread.length})`),
      h('ol', {}, m.thread.map((t) => h('li', { class: t.id === id ? 'current' : '' },
        h('b', {}, t.folder === 'INBOX' ? (t.from_name || t.from_addr || '') : 'Me'), ` · ${localTime(t.date_utc)} — `, t.preview || '')))) : null,
    h('div', { id: 'composer' })]));
}

// The whole decision record and whether the text went to a model elsewhere.
function whyDetail(m) {
  const sent = m.text_sent_to
    ? h('p', { class: 'sent-out' }, `Its text was sent to the model at ${m.text_sent_to}, which is not on this computer.`)
    : h('p', { class: 'muted' }, 'Its text has not been sent to a model outside this computer.');
  if (!m.why) return h('div', { class: 'why-detail' }, h('p', { class: 'muted' }, 'Not yet classified: no alert decision yet.'), sent);
  return h('details', { class: 'why-detail' }, h('summary', {}, m.why), h('p', {}, m.why_text || ''), sent);
}

async function download(id, idx, name) {
  try {
    const res = await request(`/api/messages/${id}/attachments/${idx}/download`);
    const type = res.headers.get('Content-Type') || '';
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    // Failures arrive as JSON result records with status 200.
    if (type.startsWith('application/json') && !res.headers.get('Content-Disposition')) {
      const r = await res.json();
      if (!r.ok) throw new Error(r.error);
    }
    const blob = await res.blob();
    const a = h('a', { href: URL.createObjectURL(blob), download: name });
    document.body.append(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
  } catch (e) {
    toast(`Download failed: ${e.message}`);
  }
}

let aiAbort = null;
async function summarize(item) {
  const out = $('#ai-out');
  if (!out) return;
  aiAbort?.abort();
  aiAbort = new AbortController();
  out.replaceChildren(h('p', { class: 'note' }, 'Summarising the conversation… (Esc cancels)'));
  try {
    const r = await api(`/api/messages/${item.id}/thread_summary`, { method: 'POST', signal: aiAbort.signal });
    out.replaceChildren(r.ok ? h('div', { class: 'note' }, h('b', {}, `Summary of ${r.messages} message${r.messages === 1 ? '' : 's'}: `), r.summary)
      : h('p', { role: 'alert' }, r.error));
  } catch (e) {
    out.replaceChildren(e.name === 'AbortError' ? '' : h('p', { role: 'alert' }, e.message));
  }
}

async function setPref(addr, pref, { quiet = false } = {}) {
  if (!addr) return;
  const previous = vipSet.has(addr.toLowerCase()) ? 'vip' : null;
  try {
    const r = await api('/api/senders/pref', { method: 'POST', json: { addr, pref } });
    if (!r.ok) throw new Error(r.error);
    await loadVips();
    if (quiet) return;
    const label = pref === 'vip' ? 'is now a VIP' : pref === 'mute' ? 'is muted' : 'is back to normal';
    lastUndo = { label: 'Undo', run: () => setPref(addr, previous || 'clear', { quiet: true }).then(render) };
    toast(`${addr} ${label} · Undo (z)`, lastUndo);
    if (pref === 'mute') hideRows(list.items.filter((i) => (i.from_addr || '').toLowerCase() === addr.toLowerCase()).map((i) => i.id));
  } catch (e) {
    toast(`Could not save: ${e.message}`);
  }
}

// ---------------------------------------------------------------- snooze
// Presets as in the big mail clients; each becomes a number of days (fractions allowed).
function snoozePresets(now = new Date()) {
  const at = (d, hh) => { const x = new Date(d); x.setHours(hh, 0, 0, 0); return x; };
  const plusDays = (n) => { const x = new Date(now); x.setDate(x.getDate() + n); return x; };
  const nextDow = (dow) => { const x = new Date(now); x.setDate(x.getDate() + (((dow - x.getDay()) + 7) % 7 || 7)); return x; };
  return [
    ['Later today', new Date(now.getTime() + 3 * 3600 * 1000)],
    ['This evening', at(now, 18)],
    ['Tomorrow', at(plusDays(1), 8)],
    ['Saturday', at(nextDow(6), 8)],
    ['Monday', at(nextDow(1), 8)],
  ].filter(([, when]) => when > now);
}
const daysUntil = (when, now = new Date()) => (when.getTime() - now.getTime()) / 86400000;

let snoozeMenu = null;
function snoozePicker(item) {
  if (!item) return;
  closeSnooze();
  const presets = snoozePresets();
  const custom = h('input', { type: 'datetime-local', 'aria-label': 'Custom time' });
  const warn = h('span', { class: 'muted' }, '');
  custom.addEventListener('input', () => {
    const d = daysUntil(new Date(custom.value));
    warn.textContent = d > 60 ? 'Snoozes last at most 60 days.' : '';
  });
  snoozeMenu = h('div', { class: 'menu', role: 'dialog', 'aria-label': 'Snooze until' },
    h('b', {}, 'Snooze until'),
    h('ol', {}, presets.map(([label, when], n) => h('li', {},
      h('button', { type: 'button', 'data-key': String(n + 1), onclick: () => snooze(item, daysUntil(when), when) },
        h('span', { class: 'kbd' }, String(n + 1)), ` ${label}`, h('span', { class: 'muted' }, ` ${when.toLocaleString([], { weekday: 'short', hour: '2-digit', minute: '2-digit' })}`))))),
    h('div', { class: 'bar' }, h('span', { class: 'kbd' }, String(presets.length + 1)), custom,
      h('button', { type: 'button', onclick: () => custom.value && snooze(item, daysUntil(new Date(custom.value)), new Date(custom.value)) }, 'Snooze'), warn));
  snoozeMenu.presets = presets;
  snoozeMenu.custom = custom;
  document.body.append(snoozeMenu);
  snoozeMenu.querySelector('button')?.focus();
}
function closeSnooze() { snoozeMenu?.remove(); snoozeMenu = null; }
async function snooze(item, days, when) {
  closeSnooze();
  if (!(days > 0)) { toast('Pick a time in the future'); return; }
  try {
    const r = await api(`/api/messages/${item.id}/snooze`, { method: 'POST', json: { days } });
    if (!r.ok) throw new Error(r.error);
    hideRows([item.id]);
    lastUndo = {
      label: 'Undo',
      run: async () => { await api(`/api/messages/${item.id}/unsnooze`, { method: 'POST' }); toast('Snooze undone'); render(); },
    };
    toast(`Snoozed until ${localTime(r.until)}${days > 60 ? ' (the longest snooze is 60 days)' : ''} · Undo (z)`, lastUndo);
  } catch (e) {
    toast(`Could not snooze: ${e.message}`);
  }
}

// ---------------------------------------------------------------- replying and composing
function filesPicker() {
  const input = h('input', { type: 'file', multiple: true, 'aria-label': 'Attach files' });
  const note = h('span', { class: 'muted' });
  input.addEventListener('change', () => {
    const total = [...input.files].reduce((a, f) => a + f.size, 0);
    note.textContent = total > MAX_ATTACH ? `Attachments total ${fmtSize(total)}: the limit is 20 MB.` : (total ? `${input.files.length} file(s), ${fmtSize(total)}` : '');
    note.setAttribute('role', total > MAX_ATTACH ? 'alert' : 'status');
  });
  return { input, note, tooBig: () => [...input.files].reduce((a, f) => a + f.size, 0) > MAX_ATTACH };
}

async function startReply(item, { regenerate = false } = {}) {
  const box = $('#composer');
  if (!box || !item) return;
  const text = h('textarea', { rows: 10, 'aria-label': 'Your reply', placeholder: 'Write your reply… (Ctrl+Enter sends)' });
  const files = filesPicker();
  const status = h('span', { class: 'muted', role: 'status' });
  const send = h('button', { type: 'button', class: 'primary', onclick: () => confirmReply(item, text, files, status) }, 'Review and send');
  box.replaceChildren(h('h3', {}, 'Reply'), text, h('div', { class: 'bar' }, files.input, files.note),
    h('div', { class: 'bar' }, send,
      h('button', { type: 'button', onclick: () => fillDraft(item, text, status, true) }, 'New AI draft (R)'),
      h('button', { type: 'button', onclick: () => box.replaceChildren() }, 'Cancel'), status));
  text.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && ev.ctrlKey) { ev.preventDefault(); send.click(); } });
  text.focus();
  await fillDraft(item, text, status, regenerate);
}
async function fillDraft(item, text, status, force) {
  if (text.value.trim() && !force) return;
  aiAbort?.abort();
  aiAbort = new AbortController();
  status.textContent = 'The AI is drafting a reply… (Esc cancels)';
  try {
    const r = await api(`/api/messages/${item.id}/draft${force ? '?force=1' : ''}`, { method: 'POST', signal: aiAbort.signal });
    if (!r.ok) { status.textContent = r.error; return; }
    if (!text.value.trim() || force) text.value = r.draft;
    status.textContent = r.cached ? 'Draft from before (R for a new one)' : 'AI draft: check it before sending';
  } catch (e) {
    status.textContent = e.name === 'AbortError' ? '' : e.message;
  }
}
async function confirmReply(item, text, files, status) {
  if (!text.value.trim()) { status.textContent = 'The reply is empty.'; return; }
  if (files.tooBig()) { status.textContent = 'The attachments are over 20 MB together.'; return; }
  let info;
  try { info = await api(`/api/messages/${item.id}/sendinfo`); } catch (e) { status.textContent = e.message; return; }
  if (!info.ok) { status.textContent = info.error; return; }
  const dialog = h('div', { class: 'menu', role: 'dialog', 'aria-label': 'Send this reply?' },
    h('b', {}, 'Send this reply?'),
    h('dl', {}, h('dt', {}, 'From'), h('dd', {}, info.from), h('dt', {}, 'To'), h('dd', {}, info.to_name ? `${info.to_name} <${info.to}>` : info.to),
      h('dt', {}, 'Subject'), h('dd', {}, info.subject), h('dt', {}, 'Via'), h('dd', {}, info.via),
      files.input.files.length ? [h('dt', {}, 'Files'), h('dd', {}, [...files.input.files].map((f) => f.name).join(', '))] : null),
    h('div', { class: 'bar' },
      h('button', { type: 'button', class: 'primary', onclick: async () => {
        dialog.remove();
        status.textContent = 'Sending…';
        try {
          let r;
          if (files.input.files.length) {
            const form = new FormData();
            form.append('body', text.value);
            for (const f of files.input.files) form.append('files', f, f.name);
            r = await api(`/api/messages/${item.id}/send_files`, { method: 'POST', form });
          } else {
            r = await api(`/api/messages/${item.id}/send`, { method: 'POST', json: { body: text.value, to: null } });
          }
          if (!r.ok) { status.textContent = `Not sent: ${r.error}`; return; }
          $('#composer')?.replaceChildren(h('p', { class: 'note' }, `Sent to ${r.to}: ${r.subject}`));
          toast(`Reply sent to ${r.to}`);
        } catch (e) { status.textContent = `Not sent: ${e.message}`; }
      } }, 'Send (Ctrl+Enter)'),
      h('button', { type: 'button', onclick: () => dialog.remove() }, 'Back')));
  document.body.append(dialog);
  dialog.querySelector('button.primary').focus();
}

async function composeView() {
  const { params } = parseHash();
  const accounts = await loadAccounts();
  const account = h('select', { id: 'c-account' }, accounts.map((a) => h('option', { value: a.name }, a.display || a.name)));
  const to = h('input', { id: 'c-to', type: 'email', value: params.get('to') || '', autocomplete: 'off' });
  const subject = h('input', { id: 'c-subject', value: params.get('subject') || '' });
  const body = h('textarea', { id: 'c-body', rows: 14, placeholder: 'Write your message… (Ctrl+Enter sends)' });
  const prompt = h('input', { id: 'c-prompt', placeholder: 'Tell the AI what to write, in one line' });
  const files = filesPicker();
  const status = h('span', { class: 'muted', role: 'status' });
  const sendBtn = h('button', { type: 'button', class: 'primary', onclick: async () => {
    if (!to.value.trim() || !body.value.trim()) { status.textContent = 'A recipient and a text are needed.'; return; }
    if (files.tooBig()) { status.textContent = 'The attachments are over 20 MB together.'; return; }
    if (!confirm(`Send "${subject.value || '(no subject)'}" to ${to.value}?`)) return;
    status.textContent = 'Sending…';
    try {
      let r;
      if (files.input.files.length) {
        const form = new FormData();
        for (const [k, v] of [['account', account.value], ['to', to.value], ['subject', subject.value], ['body', body.value]]) form.append(k, v);
        for (const f of files.input.files) form.append('files', f, f.name);
        r = await api('/api/compose/send_files', { method: 'POST', form });
      } else {
        r = await api('/api/compose', { method: 'POST', json: { account: account.value, to: to.value, subject: subject.value, body: body.value } });
      }
      if (!r.ok) { status.textContent = `Not sent: ${r.error}`; return; }
      toast(`Sent to ${r.to}`);
      body.value = '';
      status.textContent = `Sent to ${r.to}: ${r.subject}`;
    } catch (e) { status.textContent = `Not sent: ${e.message}`; }
  } }, 'Send');
  body.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && ev.ctrlKey) { ev.preventDefault(); sendBtn.click(); } });
  const draftBtn = h('button', { type: 'button', onclick: async () => {
    if (!prompt.value.trim()) { status.textContent = 'Say in the line above what the mail should say.'; return; }
    status.textContent = 'The AI is writing…';
    try {
      const r = await api('/api/compose/draft', { method: 'POST', json: { prompt: prompt.value, to: to.value } });
      if (!r.ok) { status.textContent = r.error; return; }
      if (r.subject && !subject.value) subject.value = r.subject;
      body.value = r.body;
      status.textContent = 'AI draft: check it before sending';
    } catch (e) { status.textContent = e.message; }
  } }, 'Draft with AI');
  page('New message',
    h('div', { class: 'form' },
      h('label', { for: 'c-account' }, 'From'), account,
      h('label', { for: 'c-to' }, 'To'), to,
      h('label', { for: 'c-subject' }, 'Subject'), subject,
      h('label', { for: 'c-prompt' }, 'AI'), h('div', { class: 'bar' }, prompt, draftBtn),
      h('label', { for: 'c-body' }, 'Text'), body,
      h('span', {}), h('div', { class: 'bar' }, files.input, files.note),
      h('span', {}), h('div', { class: 'bar' }, sendBtn, status)));
  if (!accounts.length) status.textContent = 'Add an account first.';
}

// ---------------------------------------------------------------- list views
async function homeView() {
  const [accounts, overview, queue, maxAge] = await Promise.all([
    loadAccounts(), api('/api/overview'), api('/api/attention'), api('/api/attention/max_age'), loadVips()]);
  const counts = new Map(overview.accounts.map((a) => [a.account, a]));
  const strip = h('div', { class: 'strip', 'aria-label': 'Accounts' }, accounts.map((a) => {
    const c = counts.get(a.name) || { unread: 0, needs_reply: 0, total: 0 };
    return h('div', { class: 'card' }, h('div', { class: 'muted' }, a.display || a.name),
      h('b', {}, String(c.unread)), ' unread · ', String(c.needs_reply), ' to answer');
  }));
  if (!accounts.length) strip.append(h('div', { class: 'card' }, 'No accounts yet.'));
  const ages = [7, 14, 30, 60, 0];
  const select = h('select', { id: 'max-age' },
    ages.map((d) => h('option', { value: d, selected: d === maxAge.days }, d ? `${d} days` : 'All')));
  if (!ages.includes(maxAge.days)) select.prepend(h('option', { value: maxAge.days, selected: true }, `${maxAge.days} days`));
  select.addEventListener('change', async () => {
    try {
      await api('/api/attention/max_age', { method: 'POST', json: { days: Number(select.value) } });
      render();
    } catch (e) { toast(`Could not save: ${e.message}`); }
  });
  const visible = queue.filter((r) => !pendingHandled.has(r.id));
  page('Needs attention', strip,
    h('div', { class: 'bar' }, h('label', { for: 'max-age' }, 'Show mail of the last'), select,
      h('span', { class: 'muted' }, `${visible.length} message${visible.length === 1 ? '' : 's'}`)),
    messageRows(visible, { label: 'Needs attention', empty: 'Nothing needs your attention. ✓' }));
  restoreSelection();
}

async function waitingView() {
  const rows = await api('/api/waiting');
  await loadAccounts();
  page('Waiting on them', h('p', { class: 'muted' }, 'Mail you sent that nobody has answered yet, newest first.'),
    messageRows(rows, {
      label: 'Waiting', empty: 'Nobody owes you an answer.', chips: false, who: (r) => `To ${r.to_addr || ''}`,
      line: (r) => h('button', { type: 'button', class: 'link', onclick: (ev) => {
        ev.stopPropagation();
        const p = new URLSearchParams({ to: r.to_addr || '', subject: /^re:/i.test(r.subject || '') ? r.subject : `Re: ${r.subject || ''}` });
        location.hash = hashFor('/compose', p);
      } }, `Nudge ${r.to_addr || ''}`),
    }));
}

async function snoozedView() {
  const rows = await api('/api/snoozed');
  await loadAccounts();
  page('Snoozed', messageRows(rows, {
    label: 'Snoozed', empty: 'Nothing is snoozed.', chips: false,
    when: (r) => `wakes ${shortTime(r.snoozed_until)}`,
    line: (r) => [r.summary || '', ' ', h('button', { type: 'button', class: 'link', onclick: async (ev) => {
      ev.stopPropagation();
      await api(`/api/messages/${r.id}/unsnooze`, { method: 'POST' });
      toast('Back in the queue');
      render();
    } }, 'Unsnooze')],
  }));
  restoreSelection();
}

const categories = ['personal', 'client', 'transactional', 'notification', 'newsletter', 'spam', 'other'];
async function searchView() {
  const { params } = parseHash();
  const accounts = await loadAccounts();
  const field = (id, attrs) => h('input', { id, ...attrs });
  const q = field('s-q', { type: 'search', value: params.get('q') || '', placeholder: 'Words in the subject, summary or sender (all must match)' });
  const account = h('select', { id: 's-account' }, h('option', { value: '' }, 'All accounts'),
    accounts.map((a) => h('option', { value: a.name, selected: params.get('account') === a.name }, a.display || a.name)));
  const category = h('select', { id: 's-category' }, h('option', { value: '' }, 'Any category'),
    categories.map((c) => h('option', { value: c, selected: params.get('category') === c }, c)));
  const after = field('s-after', { type: 'date', value: params.get('after') || '' });
  const before = field('s-before', { type: 'date', value: params.get('before') || '' });
  const att = h('input', { id: 's-att', type: 'checkbox', checked: params.get('att') === '1' });
  const form = h('form', { class: 'bar', role: 'search', onsubmit: (ev) => {
    ev.preventDefault();
    const p = new URLSearchParams();
    for (const [k, el] of [['q', q], ['account', account], ['category', category], ['after', after], ['before', before]]) if (el.value) p.set(k, el.value);
    if (att.checked) p.set('att', '1');
    location.hash = hashFor('/search', p);
  } }, q, account, category, h('label', {}, 'from ', after), h('label', {}, 'to ', before), h('label', {}, att, ' with attachments'),
  h('button', { type: 'submit', class: 'primary' }, 'Search'));
  let results = [];
  if (params.get('q')) {
    const api_q = new URLSearchParams({ q: params.get('q') });
    for (const k of ['account', 'category', 'after', 'before']) if (params.get(k)) api_q.set(k, params.get(k));
    if (params.get('att') === '1') api_q.set('has_attach', 'true');
    results = await api(`/api/search?${api_q}`);
  }
  const save = params.get('q') ? h('button', { type: 'button', onclick: async () => {
    const name = prompt('Name of this view');
    if (!name) return;
    const r = await api('/api/views', { method: 'POST', json: { name, query: params.get('q'), account: params.get('account') || '', category: params.get('category') || '' } });
    toast(r.ok ? `Saved as "${name.trim()}"` : r.error);
    renderNavViews();
  } }, 'Save as view') : null;
  page('Search', form,
    params.get('q') ? h('div', { class: 'bar' }, h('span', { class: 'muted' }, `${results.length}${results.length === 100 ? ' (the newest 100)' : ''} found`), save) : null,
    params.get('q') ? messageRows(results, { label: 'Search results', empty: 'No message matches all of these words.' }) : h('p', { class: 'muted' }, 'Search covers subjects, summaries and senders.'));
  if (params.get('q')) restoreSelection(); else q.focus();
}

// The search a saved view stands for.
function viewHash(v) {
  const p = new URLSearchParams({ q: v.query || '' });
  if (v.account) p.set('account', v.account);
  if (v.category) p.set('category', v.category);
  return hashFor('/search', p);
}

async function viewsView() {
  const [views] = await Promise.all([api('/api/views'), loadAccounts()]);
  page('Saved views', views.length ? h('ul', { class: 'views' }, views.map((v) => h('li', {},
    h('a', { href: viewHash(v) }, v.name),
    h('span', { class: 'muted' }, `“${v.query || ''}”${v.account ? ` · ${accountLabel(v.account)}` : ''}${v.category ? ` · ${v.category}` : ''}`),
    h('button', { type: 'button', class: 'link', onclick: async () => {
      await api(`/api/views/${v.id}`, { method: 'DELETE' });
      toast(`Deleted "${v.name}"`);
      renderNavViews();
      render();
    } }, 'Delete'))))
    : h('p', { class: 'muted' }, 'No saved views yet: search, then "Save as view".'));
}

async function renderNavViews() {
  const box = $('#nav-views');
  if (!box) return;
  try {
    const views = await api('/api/views');
    box.replaceChildren(...views.slice(0, 12).map((v) => h('a', { href: viewHash(v), class: 'sub' }, v.name)));
  } catch { box.replaceChildren(); }
}

async function calendarView(month) {
  const now = new Date();
  let [y, m] = (month || '').split('-').map(Number);
  if (!y || !m || m < 1 || m > 12) { y = now.getFullYear(); m = now.getMonth() + 1; }
  const events = await api(`/api/events?year=${y}&month=${m}`);
  const ym = (yy, mm) => `${yy}-${String(mm).padStart(2, '0')}`;
  const prev = m === 1 ? ym(y - 1, 12) : ym(y, m - 1);
  const next = m === 12 ? ym(y + 1, 1) : ym(y, m + 1);
  const title = new Date(y, m - 1, 1).toLocaleString([], { month: 'long', year: 'numeric' });
  const byDay = new Map();
  for (const e of events) {
    const day = (e.dtstart || '').slice(0, 10);
    if (!byDay.has(day)) byDay.set(day, []);
    byDay.get(day).push(e);
  }
  page(title,
    h('div', { class: 'bar' }, h('a', { class: 'button', href: `#/calendar/${prev}` }, '← Previous'), h('a', { class: 'button', href: `#/calendar/${next}` }, 'Next →')),
    events.length ? h('dl', { class: 'agenda' }, [...byDay].map(([day, list2]) => [
      h('dt', {}, new Date(`${day}T12:00:00`).toLocaleDateString([], { weekday: 'long', day: 'numeric', month: 'long' })),
      list2.map((e) => h('dd', {}, h('b', {}, (e.dtstart || '').length > 10 ? `${e.dtstart.slice(11, 16)} ` : 'All day '), e.summary || '(no title)',
        e.location ? h('span', { class: 'muted' }, ` · ${e.location}`) : null, e.organizer ? h('span', { class: 'muted' }, ` · ${e.organizer.replace(/^mailto:/i, '')}`) : null))]))
      : h('p', { class: 'muted' }, 'No events this month.'));
}

// ---------------------------------------------------------------- settings
async function settingsView(section) {
  const sections = [...setupSections.slice(0, 5), ['signatures', 'Signatures'], ...setupSections.slice(5), ['keyboard', 'Keyboard'], ['log', 'Log']];
  const current = sections.find(([k]) => k === section) ? section : 'ai';
  const tabs = h('div', { class: 'bar', role: 'tablist' }, sections.map(([k, label]) =>
    h('a', { class: `button${k === current ? ' primary' : ''}`, href: `#/settings/${k}`, role: 'tab', 'aria-selected': k === current ? 'true' : 'false' }, label)));
  if (current === 'log') {
    // The live log that error texts point to: the newest lines, refreshed in place while shown.
    const pre = h('pre', { class: 'tail', id: 'log-live', style: 'max-height: 70vh' }, (await api('/api/logs/tail?n=200')).lines.join('\n'));
    page('Settings › Log', tabs, pre);
    pre.scrollTop = pre.scrollHeight;
    const tick = async () => {
      if (!pre.isConnected) return;
      const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;  // follow the end unless the user scrolled up
      try { pre.textContent = (await api('/api/logs/tail?n=200')).lines.join('\n'); } catch { /* the next tick tries again */ }
      if (atEnd) pre.scrollTop = pre.scrollHeight;
      setTimeout(tick, 3000);
    };
    setTimeout(tick, 3000);
    return;
  }
  if (current === 'keyboard') {
    const box = h('input', { type: 'checkbox', id: 'k-on', checked: shortcutsOn() });
    box.addEventListener('change', () => { localStorage.setItem('ostrel.shortcuts', box.checked ? 'on' : 'off'); toast(box.checked ? 'Shortcuts on' : 'Shortcuts off'); });
    page('Settings › Keyboard', tabs, h('p', {}, h('label', {}, box, ' Single-key shortcuts (press ? for the list)')));
    return;
  }
  if (current !== 'signatures') return setupSection(current, tabs);
  const accounts = await loadAccounts();
  const { params } = parseHash();
  const acct = params.get('account') || '';
  const sig = await api(`/api/signature?account=${encodeURIComponent(acct)}`);
  const which = h('select', { id: 'sig-account', onchange: () => { location.hash = hashFor('/settings/signatures', new URLSearchParams(which.value ? { account: which.value } : {})); } },
    h('option', { value: '' }, 'Default (every account)'), accounts.map((a) => h('option', { value: a.name, selected: a.name === acct }, a.display || a.name)));
  const html = h('textarea', { id: 'sig-html', rows: 8 });
  html.value = sig.html || '';
  const preview = h('iframe', { sandbox: '', title: 'Signature preview', class: 'sigframe' });
  const refresh = () => { preview.srcdoc = html.value; };
  html.addEventListener('input', refresh);
  refresh();
  const enabled = h('input', { type: 'checkbox', id: 'sig-on', checked: sig.enabled });
  enabled.addEventListener('change', async () => {
    const r = await api('/api/signature/enabled', { method: 'POST', json: { enabled: enabled.checked } });
    toast(r.ok ? (r.enabled ? 'Signatures on' : 'Signatures off') : r.error);
  });
  const status = h('span', { class: 'muted', role: 'status' });
  page('Settings › Signatures', tabs,
    h('p', {}, h('label', {}, enabled, ' Add a signature to the mail I send')),
    h('div', { class: 'form' }, h('label', { for: 'sig-account' }, 'For'), which,
      h('label', { for: 'sig-html' }, 'HTML'), html, h('span', { class: 'muted' }, 'Preview'), preview,
      h('span', {}), h('div', { class: 'bar' }, h('button', { type: 'button', class: 'primary', onclick: async () => {
        const r = await api('/api/signature', { method: 'POST', json: { account: acct, html: html.value } });
        status.textContent = r.ok ? 'Saved' : r.error;
      } }, 'Save'), status)),
    acct && !sig.is_override && sig.has_default ? h('p', { class: 'muted' }, 'This account uses the default signature until you save one of its own.') : null);
}

// ---------------------------------------------------------------- overview
const categoryColors = ['personal', 'client', 'transactional', 'notification', 'newsletter', 'spam', 'other'];
const colorOf = (cat) => `var(--c-${categoryColors.includes(cat) ? cat : 'other'})`;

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
  const dayLabel = (d) => new Date(`${d}T12:00:00`).toLocaleDateString([], { day: 'numeric', month: 'short' });
  const axis = days.length ? h('div', { class: 'axis' }, h('span', {}, dayLabel(days[0])), h('span', {}, `highest: ${max} a day`),
    h('span', {}, dayLabel(days[days.length - 1]))) : null;
  const table = h('table', { hidden: true }, h('thead', {}, h('tr', {}, h('th', {}, 'Day'), h('th', {}, 'Category'), h('th', {}, 'Messages'))),
    h('tbody', {}, byDay.map((r) => h('tr', {}, h('td', {}, r.day), h('td', {}, r.category), h('td', {}, String(r.c))))));
  const toggle = h('button', { type: 'button', onclick: () => { table.hidden = !table.hidden; toggle.textContent = table.hidden ? 'Show as table' : 'Hide table'; } }, 'Show as table');
  return [h('div', { class: 'chart' }, days.length ? svg : h('div', { class: 'empty' }, 'No classified mail in the last 30 days.'), axis, legend),
    h('div', { class: 'bar' }, toggle), table];
}

async function overviewView() {
  const [o] = await Promise.all([api('/api/overview'), loadAccounts()]);
  const share = o.noise.total ? `${Math.round((100 * o.noise.noise) / o.noise.total)}%` : '–';
  page('Overview',
    h('div', { class: 'strip' }, h('div', { class: 'card' }, h('div', { class: 'muted' }, 'Noise share, 30 days'), h('b', {}, share),
      ` of ${o.noise.total} classified`)),
    h('h2', {}, 'Mail per day'), byDayChart(o.by_day),
    h('h2', {}, 'Accounts'),
    h('table', {}, h('thead', {}, h('tr', {}, ['Account', 'Messages', 'Unread', 'To answer'].map((t) => h('th', {}, t)))),
      h('tbody', {}, o.accounts.map((a) => h('tr', {}, h('td', {}, accountLabel(a.account)), h('td', {}, String(a.total)),
        h('td', {}, String(a.unread)), h('td', {}, String(a.needs_reply)))))));
}

// ================================================================ privacy: what left this machine
const serviceNames = { model: 'AI model', telegram: 'Telegram', 'google calendar': 'Google Calendar',
  'microsoft calendar': 'Microsoft Calendar', unsubscribe: 'One-click unsubscribe', smtp: 'Sending mail', update: 'Update check' };
const serviceName = (r) => `${serviceNames[r.service] || r.service}${r.local ? ' (this computer)' : ''}`;

function ledgerChart(days) {
  const keys = [...new Set(days.map((d) => serviceName(d)))];
  const dates = [...new Set(days.map((d) => d.day))].sort();
  const totals = new Map(dates.map((d) => [d, 0]));
  days.forEach((d) => totals.set(d.day, totals.get(d.day) + d.requests));
  const max = Math.max(1, ...totals.values());
  const W = 600, H = 150, bw = W / 30;
  const svg = s('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', preserveAspectRatio: 'none' },
    s('title', {}, 'Requests per day by service, last 30 days'));
  const first = dates.length ? Date.parse(`${dates[0]}T00:00:00Z`) : 0;
  const last = dates.length ? Date.parse(`${dates[dates.length - 1]}T00:00:00Z`) : 0;
  const offset = Math.max(0, 29 - Math.round((last - first) / 86400000));
  dates.forEach((d) => {
    const x = (offset + Math.round((Date.parse(`${d}T00:00:00Z`) - first) / 86400000)) * bw;
    let y = H;
    days.filter((r) => r.day === d).forEach((r) => {
      const hgt = (r.requests / max) * (H - 10);
      y -= hgt;
      svg.append(s('rect', { x: x + 1, y, width: bw - 2, height: hgt, fill: colorOf(categoryColors[keys.indexOf(serviceName(r)) % categoryColors.length]) },
        s('title', {}, `${d}: ${r.requests} request${r.requests === 1 ? '' : 's'} to ${serviceName(r)}`)));
    });
  });
  const legend = h('div', { class: 'legend' }, keys.map((k, i) => h('span', {}, h('i', { style: `background:${colorOf(categoryColors[i % categoryColors.length])}` }), k)));
  return h('div', { class: 'chart' }, dates.length ? svg : h('div', { class: 'empty' }, 'Nothing was recorded in the last 30 days.'), legend);
}

async function privacyView() {
  const l = await api('/api/privacy/ledger');
  const state = l.stayed_local
    ? h('div', { class: 'card ok-state', role: 'status' }, h('b', {}, 'Everything stayed on this computer'),
      h('div', { class: 'muted' }, 'The AI model runs here and Telegram is off.'))
    : h('div', { class: 'card' }, h('b', {}, 'Some data left this computer'),
      h('div', { class: 'muted' }, [...new Set([...l.services.filter((r) => !r.local).map(serviceName),
        ...(l.model.local ? [] : [`AI model at ${l.model.host}`]), ...(l.telegram ? ['Telegram'] : [])])].join(' · ')));
  const guarantee = h('div', { class: `card${l.local_only ? ' ok-state' : ''}` }, h('b', {}, l.local_only ? 'Local only: on' : 'Local only: off'),
    h('div', { class: 'muted' }, l.local_only ? 'Message text is never sent to a model outside this computer.'
      : ['Turn on ', h('a', { href: '#/settings/ai' }, 'Settings › AI › Keep message text on this computer'), ' to keep message text away from a model elsewhere.']));
  const num = (n) => n.toLocaleString();
  page('What left this machine',
    h('p', { class: 'muted' }, `Every request to a service, counted since ${l.since}: numbers only, never what was in them.`),
    h('div', { class: 'strip' }, state, guarantee),
    h('h2', {}, 'Requests per day'), ledgerChart(l.days),
    h('h2', {}, 'By service'),
    l.services.length ? h('table', { class: 'ledger' }, h('thead', {}, h('tr', {}, ['Service', 'Host', 'Requests', 'Sent', 'Received', 'Tokens in / out', 'Messages read'].map((t) => h('th', {}, t)))),
      h('tbody', {}, l.services.map((r) => h('tr', { class: r.local ? 'local' : '' }, h('td', {}, serviceName(r)), h('td', {}, r.host),
        h('td', {}, num(r.requests)), h('td', {}, fmtSize(r.bytes_sent)), h('td', {}, fmtSize(r.bytes_received)),
        h('td', {}, r.service === 'model' ? `${num(r.prompt_tokens)} / ${num(r.completion_tokens)}` : '–'),
        h('td', {}, r.service === 'model' ? num(r.messages) : '–'))))) : h('p', { class: 'empty' }, 'No requests in the last 30 days.'));
}
// ================================================================ end of privacy

// ---------------------------------------------------------------- senders and unsubscribe center
// Keys of the current screen that win over the global ones (the unsubscribe
// screen's one-key screening); cleared whenever a view renders.
let screenKeys = null;

// The backlog report's Markdown as DOM: headings, tables, list items, **bold**
// and _italic_; everything else as plain text. Never parsed as HTML.
function inlineMd(text) {
  const out = [];
  const re = /\*\*([^*]+)\*\*|_([^_]+)_/g;
  let last = 0;
  for (const m of text.matchAll(re)) {
    out.push(text.slice(last, m.index));
    out.push(m[1] !== undefined ? h('strong', {}, m[1]) : h('em', {}, m[2]));
    last = m.index + m[0].length;
  }
  out.push(text.slice(last));
  return out;
}
function renderMarkdown(md) {
  const box = h('div', { class: 'report' });
  let table = null, ul = null;
  for (const line of md.split('\n')) {
    if (!line.startsWith('|')) table = null;
    if (!line.startsWith('- ')) ul = null;
    if (line.startsWith('## ')) box.append(h('h3', {}, inlineMd(line.slice(3))));
    else if (line.startsWith('# ')) box.append(h('h2', {}, inlineMd(line.slice(2))));
    else if (line.startsWith('|')) {
      const cells = line.split('|').slice(1, -1).map((c) => c.trim());
      if (cells.every((c) => /^-+$/.test(c))) continue;
      if (!table) { table = h('table', {}, h('thead', {}, h('tr', {}, cells.map((c) => h('th', {}, c)))), h('tbody')); box.append(table); continue; }
      table.tBodies[0].append(h('tr', {}, cells.map((c) => h('td', {}, inlineMd(c)))));
    } else if (line.startsWith('- ')) {
      if (!ul) { ul = h('ul'); box.append(ul); }
      ul.append(h('li', {}, inlineMd(line.slice(2))));
    } else if (line.trim()) box.append(h('p', {}, inlineMd(line)));
  }
  return box;
}

// Top senders as horizontal bars, unread overlaid; each bar names its numbers.
function topSendersChart(rows) {
  const top = rows.slice(0, 15);
  if (!top.length) return null;
  const max = Math.max(1, ...top.map((r) => r.cnt));
  const L = 210, W = 800, bar = 18, gap = 6, H = top.length * (bar + gap), span = W - L - 60;
  const svg = s('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', class: 'hbars', 'aria-labelledby': 'top-senders-title' },
    s('title', { id: 'top-senders-title' }, 'Top candidates by messages, unread overlaid'));
  top.forEach((r, i) => {
    const y = i * (bar + gap), w = (r.cnt / max) * span, u = (r.unread / max) * span;
    const name = r.sender_addr.length > 30 ? `${r.sender_addr.slice(0, 29)}…` : r.sender_addr;
    svg.append(s('text', { x: L - 8, y: y + bar - 5, 'text-anchor': 'end', class: 'label' }, name),
      s('rect', { x: L, y, width: Math.max(w, 1), height: bar, class: 'total' }, s('title', {}, `${r.sender_addr}: ${r.cnt} messages`)),
      s('rect', { x: L, y: y + 5, width: Math.max(u, 0), height: bar - 10, class: 'unread' }, s('title', {}, `${r.sender_addr}: ${r.unread} unread`)),
      s('text', { x: L + w + 6, y: y + bar - 5, class: 'label' }, String(r.cnt)));
  });
  return h('div', { class: 'chart' }, svg,
    h('div', { class: 'legend' }, h('span', {}, h('i', { class: 'total' }), 'messages'), h('span', {}, h('i', { class: 'unread' }), 'unread')));
}

// The backlog job's progress while it runs: its log lines since it started (the
// job's own output is known only once it ends); when it ends, onDone (the view
// shows the new report).
let backlogTimer = null;
async function watchBacklog(out, onDone, wasRunning = false) {
  clearTimeout(backlogTimer);
  try {
    const job = (await api('/api/run/status')).backlog;
    if (!out.isConnected) return;
    if (!job) { out.textContent = ''; return; }
    if (!job.running) {
      if (wasRunning && onDone) { onDone(); return; }
      out.textContent = `Last run finished (exit ${job.rc}).${job.rc ? `\n${job.tail || ''}` : ''}`;
      return;
    }
    const { lines } = await api('/api/logs/tail?n=200');
    const since = lines.filter((l) => l.startsWith('[') && l.slice(1, 21) >= job.started).slice(-8);
    out.textContent = ['Backlog analysis running…', ...since].join('\n');
    backlogTimer = setTimeout(() => watchBacklog(out, onDone, true), 2000);
  } catch { out.textContent = ''; }
}

// An address that may wrap before its "@" in a narrow column.
function breakableAddr(addr) {
  const at = addr.indexOf('@');
  return at > 0 ? [addr.slice(0, at), h('wbr'), addr.slice(at)] : addr;
}

async function sendersView() {
  const { params } = parseHash();
  const account = params.get('account') || '';
  const [rows, accounts, report] = await Promise.all([
    api(`/api/senders${account ? `?account=${encodeURIComponent(account)}` : ''}`), loadAccounts(),
    api('/api/report').catch(() => null), loadVips()]);
  const progress = h('pre', { class: 'progress', 'aria-live': 'polite' });
  const run = h('button', { type: 'button', onclick: async () => {
    try {
      const r = await api('/api/run/backlog', { method: 'POST' });
      if (r && r.ok === false) throw new Error(r.error);
      watchBacklog(progress, render);
    } catch (e) { toast(`Could not start the backlog analysis: ${e.message}`); }
  } }, 'Run backlog analysis');
  const pick = h('select', { 'aria-label': 'Account', onchange: (ev) => { location.hash = hashFor('/senders', new URLSearchParams(ev.target.value ? { account: ev.target.value } : {})); } },
    h('option', { value: '' }, 'All accounts'), accounts.map((a) => h('option', { value: a.name, selected: a.name === account }, accountLabel(a.name))));
  const table = rows.length ? h('table', { class: 'senders' },
    h('thead', {}, h('tr', {}, ['Sender', 'Account', 'Messages', 'Unread', 'Kind', 'Size', ''].map((t) => h('th', {}, t)))),
    h('tbody', {}, rows.map((r) => h('tr', {},
      h('td', {}, breakableAddr(r.sender_addr), vipSet.has(r.sender_addr) ? h('span', { class: 'chip vip' }, 'VIP') : null),
      h('td', {}, accountLabel(r.account)), h('td', { class: 'num' }, String(r.cnt)), h('td', { class: 'num' }, String(r.unread)),
      h('td', {}, r.classification || '–'), h('td', { class: 'num' }, fmtSize(r.total_size || 0)),
      h('td', {}, h('button', { type: 'button', onclick: () => setPref(r.sender_addr, 'vip') }, 'VIP'),
        h('button', { type: 'button', onclick: () => setPref(r.sender_addr, 'mute') }, 'Mute'))))))
    : h('p', { class: 'empty' }, 'No sender statistics yet: run the backlog analysis to count every message in your inboxes.');
  page('Senders', h('div', { class: 'bar' }, pick, run, h('a', { href: '#/unsubscribe' }, 'Unsubscribe center')), progress, table,
    h('h2', {}, 'Backlog report'),
    report && report.exists ? [h('p', { class: 'muted' }, `Written ${report.generated}`), renderMarkdown(report.markdown)]
      : h('p', { class: 'muted' }, 'No backlog report yet.'));
  watchBacklog(progress, render);
}

const decisionLabel = { unsubscribe_opened: 'unsubscribed', sweep: 'sweep', keep: 'keep', deleted: 'deleted' };
async function unsubscribeView() {
  const [rows, summary] = await Promise.all([api('/api/unsub'), api('/api/unsub/unsubscribed_summary'), loadAccounts()]);
  const box = h('div', { class: 'list unsub', role: 'listbox', 'aria-label': 'Unsubscribe candidates', tabindex: '0' });
  list = { items: rows.map((r, i) => ({ ...r, id: i + 1 })), rows: [], index: -1, el: box, pane: null };
  const decisionChip = (r) => h('span', { class: 'chip decision' }, r.decision ? `${decisionLabel[r.decision] || r.decision}${r.decision_done ? ' · done' : ''}` : 'undecided');
  const rowFor = (r, i) => h('div', { class: `row${r.violations > 0 ? ' violator' : ''}`, role: 'option', id: `row-${i + 1}`, 'aria-selected': 'false', onclick: () => selectRow(i) },
    h('div', {}, h('div', { class: 'who' }, r.sender_addr), h('div', { class: 'sum' }, `${accountLabel(r.account)} · ${r.classification}`)),
    h('div', {}, h('div', { class: 'subj' }, (r.sample_subjects || []).join(' · ') || '(no subjects seen)'),
      h('div', { class: 'sum' }, decisionChip(r), r.violations > 0 ? h('span', { class: 'chip warn' }, `still sending: ${r.violations}`) : null,
        `${r.cnt} messages, ${r.unread} unread, ${fmtSize(r.total_size || 0)}`)),
    h('div', { class: 'acts' },
      h('button', { type: 'button', onclick: (ev) => { ev.stopPropagation(); oneClick(i); } }, 'Unsubscribe'),
      safeHref(r.unsub_link) ? h('a', { href: safeHref(r.unsub_link), target: '_blank', rel: 'noopener noreferrer', title: 'Open the sender’s unsubscribe page' }, '↗') : null,
      h('button', { type: 'button', onclick: (ev) => { ev.stopPropagation(); decide(i, 'sweep'); } }, 'Sweep'),
      h('button', { type: 'button', onclick: (ev) => { ev.stopPropagation(); decide(i, 'keep'); } }, 'Keep'),
      h('button', { type: 'button', class: 'danger', onclick: (ev) => { ev.stopPropagation(); deleteAll(i); } }, 'Delete all')));
  const redraw = (i) => {
    const row = rowFor(list.items[i], i);
    row.setAttribute('aria-selected', list.rows[i].getAttribute('aria-selected'));
    list.rows[i].replaceWith(row);
    list.rows[i] = row;
  };
  async function decide(i, decision, { quiet = false } = {}) {
    const it = list.items[i];
    const previous = it.decision;
    try {
      const r = await api('/api/unsub/decision', { method: 'POST', json: { account: it.account, sender_addr: it.sender_addr, decision } });
      if (!r.ok) throw new Error(r.error);
      it.decision = decision;
      redraw(i);
      if (quiet) return true;
      // Undo restores the previous decision, or forgets a first one (null); a deletion is final.
      lastUndo = previous !== 'deleted'
        ? { label: 'Undo', run: () => decide(i, previous || null, { quiet: true }).then((done) => done && toast(`${it.sender_addr}: ${previous ? decisionLabel[previous] : 'undecided'} again`)) }
        : null;
      toast(`${it.sender_addr}: ${decisionLabel[decision]}${lastUndo ? ' · Undo (z)' : ''}`, lastUndo);
      return true;
    } catch (e) { toast(`Could not save: ${e.message}`); return false; }
  }
  async function oneClick(i) {
    const it = list.items[i];
    toast(`Unsubscribing from ${it.sender_addr}…`);
    try {
      const r = await api('/api/unsub/oneclick', { method: 'POST', json: { account: it.account, sender_addr: it.sender_addr } });
      if (!r.ok) {
        const link = safeHref(it.unsub_link);
        toast(r.error, link ? { label: '↗ Open page', run: () => window.open(link, '_blank', 'noopener,noreferrer') } : null, 10000);
        return;
      }
      await decide(i, 'unsubscribe_opened', { quiet: true });
      toast(`Unsubscribed from ${it.sender_addr}`);
    } catch (e) { toast(`Could not unsubscribe: ${e.message}`); }
  }
  async function deleteAll(i) {
    const it = list.items[i];
    if (!confirm(`Move all ${it.cnt} messages from ${it.sender_addr} to the Trash of ${accountLabel(it.account)}?`)) return;
    try {
      const r = await api('/api/unsub/delete', { method: 'POST', json: { account: it.account, sender_addr: it.sender_addr } });
      if (!r.ok) { toast(r.error, null, 8000); return; }
      it.decision = 'deleted';
      it.decision_done = true;
      redraw(i);
      toast(`${r.moved} messages moved to ${r.trash}`);
    } catch (e) { toast(`Could not delete: ${e.message}`); }
  }
  if (!rows.length) box.append(h('div', { class: 'empty' }, 'No candidates: senders show up here once the backlog analysis has classified them.'));
  list.rows = list.items.map(rowFor);
  box.append(...list.rows);
  page('Unsubscribe center',
    h('div', { class: 'strip' }, h('div', { class: 'card' }, h('div', { class: 'muted' }, 'Unsubscribed'), h('b', {}, String(summary.senders)),
      ` senders · ${summary.messages} messages`),
    h('div', { class: 'card' }, h('div', { class: 'muted' }, 'Still sending after unsubscribing'), h('b', {}, String(rows.filter((r) => r.violations > 0).length)), ' senders')),
    topSendersChart(rows),
    h('p', { class: 'muted' }, 'Enter unsubscribe · w sweep into “Ostrel-swept” · y keep · # delete all (when enabled in Settings) · j/k move'),
    box);
  if (list.rows.length) selectRow(0);
  screenKeys = (ev) => {
    const i = list.index;
    if (i < 0) return false;
    const act = { Enter: () => oneClick(i), w: () => decide(i, 'sweep'), y: () => decide(i, 'keep'), '#': () => deleteAll(i) }[ev.key];
    if (!act) return false;
    act();
    return true;
  };
}

// ---------------------------------------------------------------- router
const routes = [
  ['/', 'home', homeView],
  ['/waiting', 'waiting', waitingView],
  ['/snoozed', 'snoozed', snoozedView],
  ['/search', 'search', searchView],
  ['/views', 'views', viewsView],
  ['/overview', 'overview', overviewView],
  ['/privacy', 'privacy', privacyView],
  ['/calendar', 'calendar', calendarView],
  ['/compose', 'compose', composeView],
  ['/settings', 'settings', settingsView],
  ['/senders', 'senders', sendersView],
  ['/unsubscribe', 'unsubscribe', unsubscribeView],
  ['/accounts', 'accounts', accountsView],
  ['/jobs', 'jobs', jobsView],
  ['/welcome', 'welcome', welcomeView],
];
// The view an address shows: everything in it but the open message.
function viewKey() {
  const { path, params } = parseHash();
  params.delete('m');
  return `${path}?${params}`;
}
let lastView = null;
async function renderOnce() {
  const { path } = parseHash();
  const key = viewKey();
  const rest = path.split('/').slice(2).join('/');
  const base = `/${path.split('/')[1] || ''}`;
  const route = routes.find(([p]) => p === base) || routes[0];
  document.querySelectorAll('nav a[data-route]').forEach((a) => {
    if (a.dataset.route === route[1]) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  });
  closeSnooze();
  screenKeys = null;
  try {
    await route[2](rest);
  } catch (e) {
    if (e instanceof StaleView || renderAgain) return;
    page('Something went wrong', h('p', { role: 'alert' }, e.message));
  }
  lastView = key;
}
// One view loads at a time; a navigation during the load renders once more
// when it ends, for wherever the address points by then.
let rendering = null;
function render() {
  if (rendering) {
    renderAgain = true;
    return rendering;
  }
  rendering = (async () => {
    try {
      do {
        renderAgain = false;
        await renderOnce();
      } while (renderAgain);
    } finally {
      rendering = null;
    }
  })();
  return rendering;
}
window.addEventListener('hashchange', () => {
  // Selection changes inside a list do not rebuild it; a new query (another search) does.
  if (viewKey() === lastView && list.pane && Number(parseHash().params.get('m')) === Number(list.pane.dataset.id || 0)) return;
  render();
});

// ================================================================ set-up: accounts, settings, jobs, first run
// Every action here goes through the same endpoints; failures arrive as {ok:false, error} and are shown as text.
const say = (el, r, okText) => { el.textContent = r.ok ? okText : r.error; el.setAttribute('role', r.ok ? 'status' : 'alert'); };
const field = (id, label, attrs = {}) => [h('label', { for: id }, label), h('input', { id, ...attrs })];
const val = (id) => $(`#${id}`).value;

function accountForm(onAdded) {
  const status = h('span', { class: 'muted', role: 'status' });
  const body = () => ({ email: val('a-email').trim(), host: val('a-host').trim(), port: Number(val('a-port') || 993),
    username: val('a-user').trim(), password: val('a-pass'), display: val('a-display').trim() });
  const run = async (path, okText) => {
    status.textContent = 'Logging in…';
    const r = await api(path, { method: 'POST', json: body() });
    say(status, r, typeof okText === 'function' ? okText(r) : okText);
    if (r.ok && path === '/api/config/accounts') onAdded?.(r);
  };
  return h('form', { class: 'form', id: 'add-account', onsubmit: (e) => { e.preventDefault(); run('/api/config/accounts', (r) => `Added ${r.name} · ${r.inbox} in INBOX`); } },
    field('a-email', 'Address', { type: 'email', required: true, autocomplete: 'off' }),
    field('a-host', 'IMAP server', { required: true, placeholder: 'imap.example.com' }),
    field('a-port', 'Port', { type: 'number', value: 993, min: 1, max: 65535 }),
    field('a-user', 'Login', { placeholder: 'the address when empty', autocomplete: 'off' }),
    field('a-pass', 'Password', { type: 'password', autocomplete: 'new-password' }),
    field('a-display', 'Name', { placeholder: 'shown in the dashboard' }),
    h('span', {}), h('div', { class: 'bar' },
      h('button', { type: 'button', onclick: () => run('/api/config/accounts/test', (r) => `Login works · ${r.inbox} in INBOX`) }, 'Test'),
      h('button', { type: 'submit', class: 'primary' }, 'Test & add'), status));
}

async function accountsView() {
  const accounts = await api('/api/config/accounts');
  const rows = accounts.map((a) => {
    const out = h('span', { class: 'muted' });
    const health = a.fail_streak > 0 ? h('span', { class: 'bad' }, `failing ×${a.fail_streak}: ${a.error_msg || ''}`)
      : a.last_ok ? h('span', {}, `ok ${age(a.last_ok)} ago`) : h('span', { class: 'muted' }, 'not synced yet');
    const enabled = h('input', { type: 'checkbox', checked: a.enabled !== false, 'aria-label': `Enabled: ${a.display || a.name}` });
    enabled.addEventListener('change', async () => {
      const r = await api(`/api/config/accounts/${encodeURIComponent(a.name)}`, { method: 'PATCH', json: { enabled: enabled.checked } });
      say(out, r, enabled.checked ? 'On' : 'Off');
    });
    return h('tr', {}, h('td', {}, enabled), h('td', {}, h('b', {}, a.display || a.name), h('div', { class: 'muted' }, a.email)),
      h('td', {}, `${a.host}:${a.port ?? 993}`), h('td', {}, health, a.has_password ? null : h('div', { class: 'bad' }, 'no password stored')),
      h('td', {}, h('div', { class: 'bar' },
        h('button', { type: 'button', onclick: async () => { out.textContent = 'Logging in…'; const r = await api(`/api/config/accounts/${encodeURIComponent(a.name)}/recheck`, { method: 'POST' }); say(out, r, `Login works · ${r.inbox} in INBOX`); } }, 'Recheck'),
        h('button', { type: 'button', onclick: async () => {
          if (!confirm(`Remove ${a.display || a.name}? Its stored mail stays.`)) return;
          const r = await api(`/api/config/accounts/${encodeURIComponent(a.name)}`, { method: 'DELETE' });
          if (r.ok) render(); else say(out, r, '');
        } }, 'Remove'), out)));
  });
  const csv = h('textarea', { id: 'csv', rows: 5, placeholder: 'email,password,host,port,username,display' });
  const results = h('div');
  const importCsv = async () => {
    results.replaceChildren(h('p', { class: 'muted' }, 'Testing every row…'));
    const r = await api('/api/config/accounts/import', { method: 'POST', json: { csv_text: csv.value } });
    if (!r.ok) { results.replaceChildren(h('p', { role: 'alert' }, r.error)); return; }
    results.replaceChildren(h('p', { role: 'status' }, `${r.added} added, ${r.failed} not added`),
      h('table', {}, h('tbody', {}, r.rows.map((row) => h('tr', {}, h('td', {}, `line ${row.line}`), h('td', {}, row.email),
        h('td', {}, row.added ? `added · ${row.inbox} in INBOX` : h('span', { class: 'bad' }, row.error)))))));
  };
  const ms = h('span', { class: 'muted', role: 'status' });
  const msSetup = h('form', { class: 'form', onsubmit: async (e) => {
    e.preventDefault();
    ms.textContent = 'Starting the proxy…';
    const r = await api('/api/msproxy/setup', { method: 'POST', json: { email: val('ms-email'), password: val('ms-pass') } });
    if (!r.ok) { say(ms, r, ''); ms.append(' ', h('a', { href: '#/settings/log' }, 'Settings › Log')); return; }
    const link = safeHref(r.auth_url);
    ms.replaceChildren(r.message, ...(link ? [' ', h('a', { href: link, target: '_blank', rel: 'noopener noreferrer' }, 'Microsoft sign-in ↗')] : []));
    $('#a-email').value = val('ms-email').trim().toLowerCase(); $('#a-host').value = '127.0.0.1'; $('#a-port').value = 1993; $('#a-pass').value = val('ms-pass');
  } }, field('ms-email', 'Address', { type: 'email' }), field('ms-pass', 'Local password', { type: 'password', autocomplete: 'new-password' }),
  h('span', {}), h('div', { class: 'bar' }, h('button', { type: 'submit' }, 'Get sign-in link'), ms));
  page('Accounts',
    accounts.length ? h('table', { class: 'accounts' }, h('thead', {}, h('tr', {}, ['On', 'Account', 'Server', 'Health', ''].map((t) => h('th', {}, t)))), h('tbody', {}, rows))
      : h('p', { class: 'muted' }, 'No accounts yet.'),
    h('h2', {}, 'Add a mailbox'), h('p', { class: 'muted' }, 'The login is tried first; the password is kept protected in .env, never in accounts.yaml.'),
    accountForm(() => render()),
    h('h2', {}, 'Import from CSV'), h('p', { class: 'muted' }, 'A header row with email and password; host, port, username and display are optional (Gmail, Yahoo, AOL, Purelymail and Microsoft addresses need no host).'),
    csv, h('div', { class: 'bar' }, h('button', { type: 'button', onclick: importCsv }, 'Test & import')), results,
    h('h2', {}, 'Microsoft account (Outlook, Hotmail, Live)'),
    h('p', { class: 'muted' }, 'Invent a local password: it protects the sign-in on this computer and is not your Microsoft password. Then sign in and use Test & add above.'),
    msSetup);
}

// Settings sections of the set-up; the rest of settingsView handles signatures and keyboard.
const setupSections = [['ai', 'AI'], ['digest', 'Digest & behavior'], ['alerts', 'Alerts'], ['telegram', 'Telegram'], ['calendar', 'Calendar'], ['updates', 'Updates']];
function checkbox(id, label, checked) { return h('label', { class: 'check' }, h('input', { type: 'checkbox', id, checked }), ' ', label); }
function telegramPanel(done) {
  const out = h('span', { class: 'muted', role: 'status' });
  const chats = h('div', { class: 'bar' });
  const post = async (path, json) => api(path, { method: 'POST', json });
  return h('div', {},
    h('div', { class: 'form' }, field('tg-token', 'Bot token', { type: 'password', autocomplete: 'off', placeholder: 'from @BotFather' }),
      h('span', {}), h('div', { class: 'bar' }, h('button', { type: 'button', onclick: async () => { const r = await post('/api/telegram/token', { token: val('tg-token') }); say(out, r, `Saved · bot @${r.bot}`); } }, 'Save token'))),
    h('p', {}, out),
    h('p', { class: 'muted' }, 'Write any message to your bot in Telegram, then detect your chat.'),
    h('div', { class: 'form' }, field('tg-chat', 'Chat id', { autocomplete: 'off' }),
      h('span', {}), h('div', { class: 'bar' },
        h('button', { type: 'button', onclick: async () => {
          const r = await post('/api/telegram/detect');
          if (!r.ok) { say(out, r, ''); return; }
          chats.replaceChildren(...(r.chats.length ? r.chats.map((c) => h('button', { type: 'button', onclick: () => { $('#tg-chat').value = String(c.id); } }, `${c.name} (${c.id})`)) : [h('span', { class: 'muted' }, 'Nobody has written to the bot yet.')]));
        } }, 'Detect'),
        h('button', { type: 'button', onclick: async () => { const r = await post('/api/telegram/chat', { chat_id: val('tg-chat') }); say(out, r, 'Linked — check Telegram'); } }, 'Link chat'),
        h('button', { type: 'button', onclick: async () => { const r = await post('/api/telegram/test'); say(out, r.ok ? r : { error: 'Telegram refused the test message' }, 'Test message sent'); done?.(r); } }, 'Send test message'))),
    chats);
}
async function setupSection(current, tabs) {
  const status = h('span', { class: 'muted', role: 'status' });
  if (current === 'alerts') {
    const a = await api('/api/config/alerts');
    const list = (id, label, items) => [h('label', { for: id }, label), h('textarea', { id, rows: 4, placeholder: 'one per line' }, items.join('\n'))];
    const lines = (id) => val(id).split('\n').map((l) => l.trim()).filter(Boolean);
    const kw = h('textarea', { id: 'al-kw', rows: 4, placeholder: 'rule name: word, word' }, Object.entries(a.keyword_rules).map(([k, v]) => `${k}: ${[].concat(v).join(', ')}`).join('\n'));
    page('Settings › Alerts', tabs, h('div', { class: 'form' },
      list('al-vip', 'VIP senders', a.vip_senders), list('al-cat', 'Alert categories', a.alert_categories),
      list('al-biz', 'My business addresses', a.my_business_addresses), h('label', { for: 'al-kw' }, 'Keyword rules'), kw,
      h('span', {}), h('div', { class: 'bar' }, h('button', { type: 'button', class: 'primary', onclick: async () => {
        const rules = {};
        for (const l of lines('al-kw')) { const i = l.indexOf(':'); if (i > 0) rules[l.slice(0, i).trim()] = l.slice(i + 1).split(',').map((w) => w.trim()).filter(Boolean); }
        const r = await api('/api/config/alerts', { method: 'PUT', json: { vip_senders: lines('al-vip'), alert_categories: lines('al-cat'), my_business_addresses: lines('al-biz'), keyword_rules: rules } });
        say(status, r, 'Saved');
      } }, 'Save'), status)));
    return;
  }
  if (current === 'telegram') {
    const t = await api('/api/telegram/status');
    const as = h('span', { class: 'muted', role: 'status' });
    page('Settings › Telegram', tabs,
      h('p', {}, `Bot token ${t.token_set ? 'saved' : 'not set'} · chat ${t.chat_set ? 'linked' : 'not linked'} · assistant ${t.assistant_running ? 'running' : 'not running'}`),
      telegramPanel(), h('h2', {}, 'Assistant'),
      h('p', { class: 'muted' }, 'The two-way assistant answers your messages. It can use its own bot (a token below) or the main bot.'),
      h('div', { class: 'bar' },
        h('button', { type: 'button', class: 'primary', onclick: async () => { const r = await api('/api/assistant/start', { method: 'POST' }); say(as, r, r.already ? 'Already running' : 'Started'); } }, 'Start assistant'), as),
      h('div', { class: 'form' }, field('tg-atoken', 'Assistant token', { type: 'password', autocomplete: 'off' }), h('span', {}),
        h('div', { class: 'bar' },
          h('button', { type: 'button', onclick: async () => { const r = await api('/api/telegram/assistant_token', { method: 'POST', json: { token: val('tg-atoken') } }); say(as, r, `Saved · bot @${r.bot}`); } }, 'Save token'))));
    return;
  }
  if (current === 'calendar') {
    const c = await api('/api/calendar/config');
    const conn = h('div');
    const out = h('span', { class: 'muted', role: 'status' });
    const connect = async (kind, account) => {
      const r = await api(`/api/calendar/connect/${kind}/${encodeURIComponent(account)}`, { method: 'POST' });
      if (!r.ok) { say(out, r, ''); return; }
      const link = safeHref(r.auth_url || r.verification_uri);
      out.replaceChildren(r.message || `Enter the code ${r.user_code} on the Microsoft page`, ...(link ? [' ', h('a', { href: link, target: '_blank', rel: 'noopener noreferrer' }, 'open ↗')] : []));
    };
    conn.append(h('table', {}, h('tbody', {},
      c.google_accounts.map((a) => h('tr', {}, h('td', {}, accountLabel(a)), h('td', {}, 'Google'), h('td', {}, c.connected.includes(`google-${a}`) ? 'connected' : h('button', { type: 'button', onclick: () => connect('google', a) }, 'Connect')))),
      c.ms_accounts.map((a) => h('tr', {}, h('td', {}, accountLabel(a)), h('td', {}, 'Microsoft'), h('td', {}, c.connected.includes(`ms-${a}`) ? 'connected' : h('button', { type: 'button', onclick: () => connect('ms', a) }, 'Connect')))),
      c.connected.map((n) => h('tr', {}, h('td', {}, n), h('td', {}, 'connected'), h('td', {}, h('button', { type: 'button', onclick: async () => { await api(`/api/calendar/connect/${encodeURIComponent(n)}`, { method: 'DELETE' }); render(); } }, 'Disconnect')))))));
    page('Settings › Calendar', tabs, h('p', {}, checkbox('cal-on', 'Sync calendars', c.enabled)),
      h('div', { class: 'form' }, field('cal-gid', 'Google client id', { placeholder: c.google_keys_set ? 'saved — leave empty to keep' : '' }),
        field('cal-gsecret', 'Google secret', { type: 'password', placeholder: c.google_keys_set ? 'saved — leave empty to keep' : '' }),
        field('cal-ms', 'Microsoft client id', { placeholder: c.ms_key_set ? 'saved — leave empty to keep' : '' }), h('span', {}),
        h('div', { class: 'bar' }, h('button', { type: 'button', class: 'primary', onclick: async () => {
          await api('/api/calendar/keys', { method: 'POST', json: { google_id: val('cal-gid'), google_secret: val('cal-gsecret'), ms_id: val('cal-ms'), enabled: $('#cal-on').checked } });
          render();
        } }, 'Save keys'))), conn, out);
    return;
  }
  // AI, Digest & behavior and Updates edit the one settings object: GET, change, PUT it whole.
  const s = await api('/api/config/settings');
  const save = async () => {
    const now = await api('/api/config/settings');
    delete now.key_set;
    for (const el of view.querySelectorAll('[data-setting]')) {
      const k = el.dataset.setting;
      now[k] = el.type === 'checkbox' ? el.checked : el.type === 'number' ? Number(el.value) : k === 'digest_times' ? el.value.split(',').map((t) => t.trim()).filter(Boolean) : el.value;
    }
    say(status, await api('/api/config/settings', { method: 'PUT', json: now }), 'Saved');
  };
  const input = (k, label, type = 'text') => [h('label', { for: `s-${k}` }, label), h('input', { id: `s-${k}`, 'data-setting': k, type, value: Array.isArray(s[k]) ? s[k].join(', ') : s[k] })];
  const flag = (k, label) => [h('span', {}), h('label', { class: 'check' }, h('input', { type: 'checkbox', 'data-setting': k, checked: s[k] }), label)];
  const saveBar = h('div', { class: 'bar' }, h('button', { type: 'button', class: 'primary', onclick: save }, 'Save'), status);
  if (current === 'ai') {
    const out = h('span', { class: 'muted', role: 'status' });
    page('Settings › AI', tabs, h('div', { class: 'form' }, input('model', 'Model'), input('base_url', 'Endpoint'),
      flag('local_only', 'Keep message text on this computer: only a model on this machine may read it'), h('span', {}), saveBar,
      field('s-key', 'API key', { type: 'password', autocomplete: 'off', placeholder: s.key_set ? 'saved — enter a new one to replace' : 'empty for a local model' }),
      h('span', {}), h('div', { class: 'bar' },
        h('button', { type: 'button', onclick: async () => { const r = await api('/api/llm/key', { method: 'POST', json: { key: val('s-key') } }); say(out, r, r.key_set ? 'Key saved' : 'Key removed'); } }, 'Save key'),
        h('button', { type: 'button', onclick: async () => { out.textContent = 'Asking the model…'; const r = await api('/api/llm/test', { method: 'POST' }); say(out, r, r.ok ? `${r.ms} ms · ${r.result.category}, importance ${r.result.importance}: ${r.result.summary}` : ''); } }, 'Test the model'), out)));
  } else if (current === 'updates') {
    page('Settings › Updates', tabs, h('div', { class: 'form' }, flag('update_check', 'Check for new versions'), flag('auto_update', 'Install them automatically'), h('span', {}), saveBar),
      h('p', { class: 'muted' }, 'Version and manual install: ', h('a', { href: '#/jobs' }, 'Jobs')));
  } else {
    page('Settings › Digest & behavior', tabs, h('div', { class: 'form' },
      input('digest_times', 'Digest times'), input('followup_nudge_days', 'Nudge after (days)', 'number'), input('digest_max_item_age_days', 'Digest item age (days)', 'number'),
      input('min_importance', 'Alert from importance', 'number'), input('max_age_days', 'Alert age limit (days)', 'number'), input('channel', 'Channel'),
      flag('gmail_labels', 'Gmail category labels'), flag('auto_mark_noise_read', 'Mark newsletters and spam read'), input('noise_body_days', 'Drop noise text after (days)', 'number'),
      flag('enable_delete', 'Allow delete actions'), flag('enforce_unsubscribes', 'Sweep senders who ignore an unsubscribe'), h('span', {}), saveBar));
  }
}

const jobNames = [['poll', 'Fetch and triage now'], ['digest', 'Send the digest'], ['backlog', 'Backlog analysis'], ['report', 'Backlog report only'],
  ['sweep', 'Sweep queued senders'], ['delete_unsub', 'Delete mail of unsubscribed senders'], ['noise', 'Mark noise read'], ['organize', 'Gmail labels'], ['calsync', 'Sync calendars']];
let jobTimer = null;
async function jobsView() {
  clearTimeout(jobTimer);
  const [status, schedule, version, logs, report] = await Promise.all([api('/api/run/status'), api('/api/schedule/status'), api('/api/version'), api('/api/logs/tail?n=40'), api('/api/report')]);
  const out = h('span', { class: 'muted', role: 'status' });
  const rows = jobNames.map(([name, label]) => {
    const e = status[name];
    const state = !e ? h('span', { class: 'muted' }, 'not run yet') : e.running ? h('span', {}, `running since ${shortTime(e.started)}`)
      : h('span', { class: e.rc === 0 ? '' : 'bad' }, `finished · exit ${e.rc}`);
    return h('tr', { 'data-job': name }, h('td', {}, h('b', {}, name), h('div', { class: 'muted' }, label)), h('td', {}, state,
      e && !e.running && e.tail ? h('pre', { class: 'tail' }, e.tail) : null),
    h('td', {}, h('button', { type: 'button', disabled: e?.running, onclick: async () => { const r = await api(`/api/run/${name}`, { method: 'POST' }); if (r.ok) render(); else say(out, r, ''); } }, 'Run now')));
  });
  const sched = h('span', { class: 'muted', role: 'status' });
  page('Jobs', out, h('table', { class: 'jobs' }, h('tbody', {}, rows)),
    h('h2', {}, 'Schedule'),
    h('p', {}, schedule.error ? h('span', { class: 'bad' }, schedule.error) : schedule.installed ? `Installed: ${schedule.tasks.join(', ')}` : 'Not installed: nothing runs unless the dashboard is open.'),
    h('div', { class: 'bar' }, h('button', { type: 'button', class: 'primary', onclick: async () => { sched.textContent = 'Installing…'; const r = await api('/api/schedule/install', { method: 'POST' }); sched.textContent = r.output; if (r.ok) render(); } }, 'Install schedule'), sched),
    h('h2', {}, 'Version'),
    h('p', {}, `Ostrel ${version.version}`, version.latest ? ` · latest ${version.latest}` : '', version.check_disabled ? ' · checks are off' : ''),
    version.update_available && version.frozen ? h('button', { type: 'button', onclick: async () => {
      const r = await api('/api/update/install', { method: 'POST' });
      if (!r.ok) { say(out, r, ''); return; }
      toast('Installing the update — the dashboard comes back in a moment');
      // The old server answers for a moment longer: reload once the new release answers, or once the
      // server has been away and is back (an update that failed after the restart).
      let away = false;
      const wait = async () => {
        try {
          const now = await api('/api/version');
          if (now.version !== version.version || away) { location.reload(); return; }
        } catch { away = true; }
        setTimeout(wait, 1000);
      };
      setTimeout(wait, 1000);
    } }, `Install ${version.latest}`) : null,
    h('h2', {}, 'Backup'), h('p', {}, h('a', { class: 'button', href: '/api/backup', download: '' }, 'Download a backup')),
    h('h2', {}, 'Backlog report'), report.exists ? [h('p', { class: 'muted' }, `Generated ${report.generated}`), renderMarkdown(report.markdown)] : h('p', { class: 'muted' }, 'No report yet: run the backlog job.'),
    h('h2', {}, 'Log'), h('pre', { class: 'tail', id: 'log-tail' }, logs.lines.join('\n')));
  // Poll only while something runs.
  if (Object.values(status).some((e) => e.running)) jobTimer = setTimeout(() => { if (parseHash().path === '/jobs') render(); }, 2000);
}

// First run: no accounts yet. Each step uses the endpoints above and can be skipped.
async function welcomeView(step) {
  const steps = ['mailbox', 'model', 'telegram', 'schedule'];
  const at = Math.max(0, steps.indexOf(step));
  const next = () => { location.hash = at + 1 < steps.length ? `#/welcome/${steps[at + 1]}` : '#/'; };
  const skip = h('button', { type: 'button', onclick: next }, at + 1 < steps.length ? 'Skip this step' : 'Finish');
  // A step that worked stays on screen with its result until the user moves on.
  const done = (r) => { if (r.ok && at + 1 < steps.length) { skip.textContent = 'Next'; skip.classList.add('primary'); } };
  const progress = h('ol', { class: 'steps' }, steps.map((s2, i) => h('li', { 'aria-current': i === at ? 'step' : null }, ['Add a mailbox', 'Connect the model', 'Connect Telegram', 'Install the schedule'][i])));
  const out = h('span', { class: 'muted', role: 'status' });
  let body;
  if (steps[at] === 'mailbox') {
    body = [h('p', {}, 'Enter the address and the IMAP server of your first mailbox. Ostrel logs in once to check, and only reads.'), accountForm(done)];
  } else if (steps[at] === 'model') {
    const s2 = await api('/api/config/settings');
    body = [h('p', {}, 'Ostrel reads each new message with a language model. A local Ollama server works as it is; a cloud service needs its address and key.'),
      h('div', { class: 'form' }, field('w-model', 'Model', { value: s2.model }), field('w-url', 'Endpoint', { value: s2.base_url }), field('w-key', 'API key', { type: 'password', autocomplete: 'off' }),
        h('span', {}), h('div', { class: 'bar' }, h('button', { type: 'button', class: 'primary', onclick: async () => {
          const now = await api('/api/config/settings');
          delete now.key_set;
          await api('/api/config/settings', { method: 'PUT', json: { ...now, model: val('w-model').trim(), base_url: val('w-url').trim() } });
          if (val('w-key').trim()) await api('/api/llm/key', { method: 'POST', json: { key: val('w-key') } });
          out.textContent = 'Asking the model…';
          const r = await api('/api/llm/test', { method: 'POST' });
          say(out, r, `The model answered in ${r.ms} ms`);
          done(r);
        } }, 'Save & test'), out))];
  } else if (steps[at] === 'telegram') {
    body = [h('p', {}, 'Alerts and the digest reach you on Telegram. Create a bot with @BotFather, paste its token, write to it, then link your chat.'), telegramPanel(done)];
  } else {
    body = [h('p', {}, 'Fetch every 15 minutes and send the digest twice a day, also while the dashboard is closed.'),
      h('div', { class: 'bar' }, h('button', { type: 'button', class: 'primary', onclick: async () => { out.textContent = 'Installing…'; const r = await api('/api/schedule/install', { method: 'POST' }); out.textContent = r.ok ? 'Installed' : r.output; } }, 'Install schedule'), out)];
  }
  page('Welcome to Ostrel', progress, body, h('div', { class: 'bar' }, skip));
}
// The dashboard opens on the set-up while there is no account.
async function firstRun() {
  if (parseHash().path !== '/') return;
  try { if (!(await api('/api/config/accounts')).length) location.replace('#/welcome'); } catch { /* the normal view explains */ }
}

// ---------------------------------------------------------------- keyboard
// One table drives both the handlers and the help overlay.
const goKeys = { i: ['#/', 'Attention'], w: ['#/waiting', 'Waiting'], z: ['#/snoozed', 'Snoozed'], v: ['#/views', 'Views'],
  o: ['#/overview', 'Overview'], c: ['#/calendar', 'Calendar'], p: ['#/senders', 'Senders'], u: ['#/unsubscribe', 'Unsubscribe'],
  a: ['#/accounts', 'Accounts'], s: ['#/settings/ai', 'Settings'], j: ['#/jobs', 'Jobs'], l: ['#/privacy', 'What left this machine'] };
const keymap = [
  ['j / ↓', 'Next message', ['j', 'ArrowDown'], () => moveSelection(1)],
  ['k / ↑', 'Previous message', ['k', 'ArrowUp'], () => moveSelection(-1)],
  ['Enter / o', 'Open', ['Enter', 'o'], () => { if (list.index >= 0) selectRow(list.index, { open: true }); }],
  ['u / Esc', 'Close, cancel', ['u', 'Escape'], () => {
    if ($('#help')) { $('#help').remove(); return; }
    if (snoozeMenu) { closeSnooze(); return; }
    const dialog = $('body > .menu');
    if (dialog) { dialog.remove(); return; }
    if (aiAbort) { aiAbort.abort(); aiAbort = null; }
    closePane();
  }],
  ['e', 'Mark handled, next', ['e'], () => { const it = selectedItem(); if (it) markHandled([it]); }],
  ['s / h', 'Snooze (then 1–6)', ['s', 'h'], () => snoozePicker(selectedItem())],
  ['z', 'Undo', ['z'], () => undo()],
  ['r / R', 'Reply with the AI draft / a new draft', ['r', 'R'], (ev) => {
    const it = selectedItem();
    if (!it) return;
    const go = () => startReply(it, { regenerate: ev.key === 'R' });
    if (list.pane?.dataset.id === String(it.id)) go(); else openMessage(it.id).then(go);
  }],
  ['t', 'AI summary of the conversation', ['t'], () => { const it = selectedItem(); if (it) (list.pane?.dataset.id === String(it.id) ? summarize(it) : openMessage(it.id).then(() => summarize(it))); }],
  ['f', 'Fetch the complete message', ['f'], () => { const it = selectedItem(); if (it) openMessage(it.id, { full: true }); }],
  ['w', 'Open in webmail', ['w'], () => { const it = selectedItem(); const url = it && safeHref(it.open_url); if (url) window.open(url, '_blank', 'noopener,noreferrer'); }],
  ['+', 'Sender is a VIP', ['+'], () => { const it = selectedItem(); if (it) setPref(it.from_addr, 'vip'); }],
  ['m', 'Mute the sender', ['m'], () => { const it = selectedItem(); if (it) setPref(it.from_addr, 'mute'); }],
  ['c', 'New message', ['c'], () => { location.hash = '#/compose'; }],
  ['/', 'Search', ['/'], () => { location.hash = '#/search'; }],
  ['Home / End', 'First / last message', ['Home', 'End'], (ev) => selectRow(ev.key === 'Home' ? 0 : list.rows.length - 1)],
  [`g then ${Object.keys(goKeys).join(' ')}`, 'Go to ' + Object.values(goKeys).map((g) => g[1]).join(', '), [], null],
  ['?', 'This help', ['?'], () => showHelp()],
];
function showHelp() {
  $('#help')?.remove();
  const box = h('div', { id: 'help', class: 'menu', role: 'dialog', 'aria-label': 'Keyboard shortcuts' },
    h('b', {}, 'Keyboard shortcuts'), h('table', {}, h('tbody', {}, keymap.map(([keys, what]) => h('tr', {}, h('td', {}, h('span', { class: 'kbd' }, keys)), h('td', {}, what))))),
    shortcutsOn() ? null : h('p', { class: 'muted' }, 'Single-key shortcuts are off (Settings › Keyboard).'),
    h('button', { type: 'button', onclick: () => box.remove() }, 'Close'));
  document.body.append(box);
  box.querySelector('button').focus();
}
let gPending = null;
document.addEventListener('keydown', (ev) => {
  if (ev.ctrlKey || ev.altKey || ev.metaKey) return;
  const t = ev.target;
  const typing = t && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName));
  if (typing && ev.key !== 'Escape') return;
  if (!shortcutsOn() && ev.key !== 'Escape') return;
  if (snoozeMenu && /^[1-9]$/.test(ev.key)) {
    const n = Number(ev.key);
    if (n <= snoozeMenu.presets.length) snoozeMenu.querySelector(`[data-key="${n}"]`).click();
    else if (n === snoozeMenu.presets.length + 1) snoozeMenu.custom.focus();
    ev.preventDefault();
    return;
  }
  if (gPending) {
    clearTimeout(gPending);
    gPending = null;
    hideToast();
    if (goKeys[ev.key]) { location.hash = goKeys[ev.key][0]; ev.preventDefault(); }
    return;
  }
  if (ev.key === 'g') {
    toast('g…', null, 1000);
    gPending = setTimeout(() => { gPending = null; hideToast(); }, 1000);
    return;
  }
  if (t && t.tagName === 'BUTTON' && ev.key === 'Enter') return;
  if (screenKeys && screenKeys(ev)) { ev.preventDefault(); return; }
  const entry = keymap.find(([, , keys]) => keys.includes(ev.key));
  if (!entry || !entry[3]) return;
  ev.preventDefault();
  entry[3](ev);
});

renderNavViews();
firstRun().then(render);
