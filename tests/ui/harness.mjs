// Shared set-up of the browser tests: a private ROOT with a copy of the built
// executable and a seeded store, `ostrel --serve` on a free port, and Debian's
// chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, rmSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const binDir = process.env.OSTREL_TEST_BIN_DIR;
if (!binDir) throw new Error('OSTREL_TEST_BIN_DIR is not set (run through ctest)');
export const artifacts = process.env.OSTREL_UI_ARTIFACTS || join(binDir, 'artifacts', 'ui');
mkdirSync(artifacts, { recursive: true });

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
    srv.on('error', reject);
  });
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

// Starts a seeded dashboard; returns { url, stop }.
export async function startDashboard() {
  const root = mkdtempSync(join(tmpdir(), 'ostrel-ui-'));
  const port = await freePort();
  copyFileSync(join(binDir, 'ostrel'), join(root, 'ostrel'));
  execFileSync('chmod', ['755', join(root, 'ostrel')]);
  const env = { ...process.env, XDG_DATA_HOME: join(root, 'userdata'), HOME: root };
  delete env.QUENBY_DB;
  execFileSync(join(binDir, 'tests', 'ui', 'ostrel-ui-seed'), [root, String(port)], { env });
  const log = join(root, 'serve.log');
  const { openSync } = await import('node:fs');
  const out = openSync(log, 'a');
  const child = spawn(join(root, 'ostrel'), ['--serve'], { cwd: root, env, stdio: ['ignore', out, out] });
  const url = `http://127.0.0.1:${port}`;
  await waitForServer(url, child, log);
  return {
    url,
    root,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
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
