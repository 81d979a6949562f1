// Shared set-up of the browser tests: a private ROOT with a copy of the built
// executable and a seeded store (or a world of real mail servers), `ostrel
// --serve` on a free port, and Debian's chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, chmodSync, rmSync, readFileSync, openSync, closeSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const binDir = process.env.OSTREL_TEST_BIN_DIR;
if (!binDir) throw new Error('OSTREL_TEST_BIN_DIR is not set (run through ctest)');
export const artifacts = process.env.OSTREL_UI_ARTIFACTS || join(binDir, 'artifacts', 'ui');
mkdirSync(artifacts, { recursive: true });

// A port that was free a moment ago, from below the kernel's ephemeral range:
// one found free inside it can be taken by the source port of a connection.
function tryPort(port) {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.once('error', () => resolve(0));
    srv.listen(port, '127.0.0.1', () => { const got = srv.address().port; srv.close(() => resolve(got)); });
  });
}
async function freePort() {
  for (let attempt = 0; attempt < 1000; attempt++) {
    const port = await tryPort(10000 + Math.floor(Math.random() * 22000));
    if (port) return port;
  }
  return tryPort(0);
}

async function waitForServer(url, child, log) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`ostrel --serve ended: ${readFileSync(log, 'utf8')}`);
    try { if ((await fetch(`${url}/api/accounts`)).ok) return; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the dashboard did not start');
}

// A private ROOT holding a copy of the built executable, and the environment
// every program of the run gets (never the user's own key or store).
function newRoot(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  copyFileSync(join(binDir, 'ostrel'), join(root, 'ostrel'));
  chmodSync(join(root, 'ostrel'), 0o755);
  const env = { ...process.env, XDG_DATA_HOME: join(root, 'userdata'), HOME: root };
  delete env.QUENBY_DB;
  return { root, env };
}

// `ostrel --serve` in ROOT until stop().
async function serve(root, env, url) {
  const log = join(root, 'serve.log');
  const out = openSync(log, 'a');
  const child = spawn(join(root, 'ostrel'), ['--serve'], { cwd: root, env, stdio: ['ignore', out, out] });
  closeSync(out);
  await waitForServer(url, child, log);
  return async () => {
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
  };
}

// Starts a seeded dashboard; returns { url, stop }.
export async function startDashboard() {
  const { root, env } = newRoot('ostrel-ui-');
  const port = await freePort();
  execFileSync(join(binDir, 'tests', 'ui', 'ostrel-ui-seed'), [root, String(port)], { env });
  const url = `http://127.0.0.1:${port}`;
  const stopServe = await serve(root, env, url);
  return {
    url,
    root,
    async stop() {
      await stopServe();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Ends whatever listens on 127.0.0.1:port (a dashboard that a self-update restarted).
function endListener(port) {
  const out = execFileSync('ss', ['-Hltnp', `sport = :${port}`], { encoding: 'utf8' });
  for (const [, pid] of out.matchAll(/pid=(\d+)/g)) {
    try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone already */ }
  }
}

// Starts `ostrel --serve` on a fresh install: no accounts, no store, only its
// port set; `extraEnv` is added to its environment.
export async function startEmptyDashboard(extraEnv = {}) {
  const { root, env: base } = newRoot('ostrel-ui-empty-');
  const env = { ...base, ...extraEnv };
  const port = await freePort();
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'config', 'settings.yaml'), `dashboard:\n  port: ${port}\n`);
  const url = `http://127.0.0.1:${port}`;
  const stopServe = await serve(root, env, url);
  return {
    url,
    root,
    async stop() {
      await stopServe();
      endListener(port);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// A stand-in `systemctl` for the schedule: it answers every call and
// remembers the timers enabled, so status reads back what was installed.
function standInSystemctl(root) {
  const bin = join(root, 'bin');
  mkdirSync(bin, { recursive: true });
  const enabled = join(bin, 'enabled');
  writeFileSync(join(bin, 'systemctl'), `#!/bin/sh
case "$2" in
  enable) echo "$4" >> '${enabled}' ;;
  is-enabled) grep -qx "$3" '${enabled}' 2>/dev/null || exit 1 ;;
esac
exit 0
`);
  chmodSync(join(bin, 'systemctl'), 0o755);
  return bin;
}

// Starts ostrel-ui-world (Dovecot, the SMTP peer, the model and Telegram
// fakes around a synced store; with { empty: true } around a fresh install)
// and `ostrel --serve` on its ROOT, with the schedule going to a stand-in
// systemctl under ROOT/xdg. Needs the private network namespace run.sh
// provides. Returns what the world printed plus { url, root, sink(),
// imap(folder), llmNext(text), llmHold(), llmRelease(), telegramSent(), stop() }.
export async function startWorld({ empty = false } = {}) {
  const { root, env } = newRoot('ostrel-ui-world-');
  env.OSTREL_SOURCE_DIR ||= fileURLToPath(new URL('../..', import.meta.url));
  const log = join(root, 'world.log');
  const err = openSync(log, 'a');
  const world = spawn(join(binDir, 'tests', 'ui', 'ostrel-ui-world'), empty ? [root, '--empty'] : [root],
    { env, stdio: ['pipe', 'pipe', err] });
  closeSync(err);
  const ended = new Promise((r) => world.once('exit', r));
  // It ends when its stdin closes.
  const stopWorld = async () => {
    world.stdin.end();
    await ended;
  };
  let info;
  let stopServe;
  try {
    const line = await new Promise((resolve, reject) => {
      createInterface({ input: world.stdout }).once('line', resolve);
      world.once('exit', () => reject(new Error(`ostrel-ui-world ended: ${readFileSync(log, 'utf8')}`)));
    });
    info = JSON.parse(line);
    stopServe = await serve(root, {
      ...env, SSL_CERT_FILE: info.ssl_cert_file, OSTREL_TELEGRAM_API_URL: info.telegram,
      XDG_CONFIG_HOME: join(root, 'xdg'), PATH: `${standInSystemctl(root)}:${env.PATH}`,
    }, info.dashboard);
  } catch (e) {
    await stopWorld();
    throw e;
  }
  const control = async (path, init) => {
    const res = await fetch(`${info.control}${path}`, init);
    if (!res.ok) throw new Error(`world ${path}: HTTP ${res.status}`);
    return res.json();
  };
  return {
    ...info,
    url: info.dashboard,
    root,
    telegramSent: () => control('/telegram'),
    sink: () => control('/sink'),
    imap: (folder) => control(`/imap?folder=${folder}`),
    llmNext: (text) => control('/llm/next', { method: 'POST', body: text }),
    llmHold: () => control('/llm/hold', { method: 'POST' }),
    llmRelease: () => control('/llm/release', { method: 'POST' }),
    async stop() {
      await stopServe();
      await stopWorld();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A page that records every request leaving 127.0.0.1 (none may).
export async function newPage(browser, { colorScheme = 'light', viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion: 'reduce' });
  const page = await context.newPage();
  page.foreign = [];
  page.on('request', (req) => {
    const u = new URL(req.url());
    if (!['127.0.0.1', 'localhost'].includes(u.hostname) && u.protocol !== 'data:' && u.protocol !== 'blob:') {
      page.foreign.push(req.url());
    }
  });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: false });
}
