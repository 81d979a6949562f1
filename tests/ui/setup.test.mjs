// The set-up views in a real browser: the first run of an empty install
// (guided steps, each skippable, a failing login explained), the whole first
// run against real peers (a Dovecot login, the model and Telegram fakes, the
// schedule, and the first poll), running a job from the Jobs view until it
// finishes, the accounts, settings and jobs views in both themes, and a
// self-update from the Jobs view (needs ostrel-nextver built).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { generateKeyPairSync, sign } from 'node:crypto';
import { crc32 } from 'node:zlib';
import { join } from 'node:path';
import { startDashboard, startEmptyDashboard, startWorld, launchBrowser, newPage, screenshot } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A zip archive of one stored entry, as the release script packs the program.
function zipOf(name, data) {
  const n = Buffer.from(name);
  const crc = crc32(data);
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt32LE(crc, 14);
  local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(n.length, 26);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6); central.writeUInt32LE(crc, 16);
  central.writeUInt32LE(data.length, 20); central.writeUInt32LE(data.length, 24); central.writeUInt16LE(n.length, 28);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(1, 8); end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + n.length, 12); end.writeUInt32LE(local.length + n.length + data.length, 16);
  return Buffer.concat([local, n, data, central, n, end]);
}

// The update site: /version.txt, /Ostrel.zip and its detached signature.
async function updateSite(files) {
  const server = createServer((req, res) => {
    const body = files[req.url];
    if (!body) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'Content-Length': body.length }).end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

test('first run: the dashboard opens on the set-up and every step can be skipped', async () => {
  const dash = await startEmptyDashboard();
  try {
    for (const colorScheme of ['light', 'dark']) {
      const page = await newPage(browser, { colorScheme });
      await page.goto(`${dash.url}/`);
      await page.getByRole('heading', { name: 'Welcome to Ostrel' }).waitFor();
      // A mailbox that cannot be reached is refused with the reason, and nothing is saved.
      await page.fill('#a-email', 'me@example.test');
      await page.fill('#a-host', '127.0.0.1');
      await page.fill('#a-port', '1');
      await page.fill('#a-pass', 'pw');
      await page.getByRole('button', { name: 'Test & add' }).click();
      await page.getByRole('alert').filter({ hasText: /connect/i }).waitFor();
      await screenshot(page, `setup-welcome-${colorScheme}`);
      const accounts = await (await fetch(`${dash.url}/api/config/accounts`)).json();
      assert.deepEqual(accounts, []);
      for (const label of ['Model', 'Bot token']) {
        await page.getByRole('button', { name: 'Skip this step' }).click();
        await page.getByLabel(label, { exact: true }).waitFor();
      }
      await screenshot(page, `setup-welcome-telegram-${colorScheme}`);
      await page.getByRole('button', { name: 'Skip this step' }).click();
      await page.getByRole('button', { name: 'Install schedule' }).waitFor();
      await page.getByRole('button', { name: 'Finish' }).click();
      await page.waitForURL(/#\/$/);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.foreign, []);
      await page.context().close();
    }
  } finally {
    await dash.stop();
  }
});

test('first run against real peers: mailbox, model, Telegram and schedule from the browser, then the poll fetches the mailbox', async () => {
  const world = await startWorld({ empty: true });
  const api = async (path) => (await fetch(`${world.url}${path}`)).json();
  try {
    const page = await newPage(browser);
    await page.goto(`${world.url}/`);
    await page.getByRole('heading', { name: 'Welcome to Ostrel' }).waitFor();
    const box = world.mailbox;
    for (const [id, value] of [['#a-email', box.email], ['#a-host', box.host], ['#a-port', String(box.port)],
      ['#a-user', box.username], ['#a-pass', box.password]]) await page.fill(id, value);
    await page.getByRole('button', { name: 'Test & add' }).click();
    await page.getByText('Added alice_example_test · 1 in INBOX').waitFor();
    await page.getByRole('button', { name: 'Next' }).click();

    await page.fill('#w-model', 'world-model');
    await page.fill('#w-url', world.llm);
    await page.getByRole('button', { name: 'Save & test' }).click();
    await page.getByText(/^The model answered in \d+ ms$/).waitFor();
    await page.getByRole('button', { name: 'Next' }).click();

    await page.fill('#tg-token', '123456:world-token');
    await page.getByRole('button', { name: 'Save token' }).click();
    await page.getByText('Saved · bot @ostrel_test_bot').waitFor();
    await page.getByRole('button', { name: 'Detect' }).click();
    await page.getByRole('button', { name: `alice_tg (${world.chat_id})` }).click();
    assert.equal(await page.inputValue('#tg-chat'), String(world.chat_id));
    await page.getByRole('button', { name: 'Link chat' }).click();
    await page.getByText('Linked — check Telegram').waitFor();
    await page.getByRole('button', { name: 'Send test message' }).click();
    await page.getByText('Test message sent').waitFor();
    const wiring = await world.telegramSent();
    assert.deepEqual(wiring.map((m) => [m.chat_id, m.text]), [[String(world.chat_id), '✅ Ostrel linked to this chat'],
      [String(world.chat_id), '✅ Ostrel test — Telegram wiring works\\.']]);
    await page.getByRole('button', { name: 'Next' }).click();

    await page.getByRole('button', { name: 'Install schedule' }).click();
    await page.getByText('Installed', { exact: true }).waitFor();
    await screenshot(page, 'setup-first-run-done');
    assert.deepEqual(await api('/api/schedule/status'),
      { installed: true, tasks: ['ostrel-poll', 'ostrel-digest-am', 'ostrel-digest-pm', 'dashboard-autostart'] });
    assert.match(readFileSync(join(world.root, 'xdg/systemd/user/ostrel-poll.timer'), 'utf8'), /^OnCalendar=\*:0\/15$/m);
    await page.getByRole('button', { name: 'Finish' }).click();
    await page.waitForURL(/#\/$/);

    // The password sits protected in .env and nowhere in accounts.yaml.
    assert.doesNotMatch(readFileSync(join(world.root, 'config/accounts.yaml'), 'utf8'), new RegExp(box.password));
    const env = readFileSync(join(world.root, '.env'), 'utf8');
    assert.match(env, /^QUENBY_PW_ALICE_EXAMPLE_TEST=dpapi:/m);
    assert.doesNotMatch(env, new RegExp(`=${box.password}$`, 'm'));

    // The next poll fetches the new mailbox, classifies its mail and alerts on Telegram.
    await page.goto(`${world.url}/#/jobs`);
    const poll = page.locator('tr[data-job=poll]');
    await poll.getByRole('button', { name: 'Run now' }).click();
    await poll.getByText('finished · exit 0').waitFor({ timeout: 120000 });
    await page.goto(`${world.url}/#/`);
    await page.getByText('Kick-off call: can we move it to Monday?').waitFor();
    assert.ok((await world.telegramSent()).some((m) => m.text.includes('Kick-off call')), 'the alert reached Telegram');
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.foreign, []);
    await page.context().close();
  } finally {
    await world.stop();
  }
});

test('jobs: run now, watch it finish, and the set-up views in both themes', async () => {
  const dash = await startDashboard();
  try {
    const page = await newPage(browser);
    await page.goto(`${dash.url}/#/jobs`);
    await page.getByRole('heading', { name: 'Jobs' }).waitFor();
    const row = page.locator('tr[data-job=report]');
    await row.getByRole('button', { name: 'Run now' }).click();
    await row.getByText(/finished · exit \d+/).waitFor({ timeout: 60000 });
    const status = await (await fetch(`${dash.url}/api/run/status`)).json();
    assert.equal(status.report.running, false);
    // The report it wrote is shown formatted, as in the Senders view.
    await page.reload();
    await page.getByRole('heading', { name: /State of Your Email/ }).waitFor();
    assert.equal(await page.locator('#view pre', { hasText: '# State of Your Email' }).count(), 0);
    await screenshot(page, 'setup-jobs-light');
    // Starting the same job twice at once is refused by the server, not only by the button.
    const twice = await Promise.all([1, 2].map(() => fetch(`${dash.url}/api/run/poll`, { method: 'POST' }).then((r) => r.json())));
    assert.deepEqual(twice.map((r) => r.ok).sort(), [false, true]);
    assert.equal(twice.find((r) => !r.ok).error, 'already running');
    await page.context().close();

    // g then a letter reaches each set-up view; Settings opens on its first section.
    const keys = await newPage(browser);
    await keys.goto(`${dash.url}/#/`);
    await keys.getByRole('heading', { name: 'Needs attention' }).waitFor();
    for (const [key, heading, hash] of [['a', 'Accounts', '#/accounts'], ['s', 'Settings › AI', '#/settings/ai'], ['j', 'Jobs', '#/jobs']]) {
      await keys.keyboard.press('g');
      await keys.keyboard.press(key);
      await keys.getByRole('heading', { name: heading, exact: true }).waitFor();
      assert.equal(new URL(keys.url()).hash, hash);
    }
    await keys.context().close();

    const views = [['#/accounts', 'Accounts', 'accounts'], ['#/settings/ai', 'Settings › AI', 'settings-ai'],
      ['#/settings/digest', 'Settings › Digest & behavior', 'settings-digest'], ['#/settings/alerts', 'Settings › Alerts', 'settings-alerts'],
      ['#/settings/telegram', 'Settings › Telegram', 'settings-telegram'], ['#/settings/calendar', 'Settings › Calendar', 'settings-calendar'],
      ['#/settings/log', 'Settings › Log', 'settings-log'], ['#/jobs', 'Jobs', 'jobs']];
    for (const colorScheme of ['light', 'dark']) {
      const p = await newPage(browser, { colorScheme });
      for (const [hash, heading, name] of views) {
        await p.goto(`${dash.url}/${hash}`);
        await p.getByRole('heading', { name: heading, exact: true }).waitFor();
        await screenshot(p, `setup-${name}-${colorScheme}`);
      }
      assert.deepEqual(p.errors, []);
      await p.context().close();
    }
  } finally {
    await dash.stop();
  }
});

test('update: Jobs offers the newer release, installs it, and the page comes back on it', async () => {
  const next = readFileSync(join(process.env.OSTREL_TEST_BIN_DIR, 'ostrel-nextver'));
  const archive = zipOf('Ostrel-9.9.9/ostrel', next);
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const site = await updateSite({ '/version.txt': Buffer.from('9.9.9\n'), '/Ostrel.zip': archive,
    '/Ostrel.zip.sig': sign(null, archive, privateKey) });
  const dash = await startEmptyDashboard({ QUENBY_UPDATE_URL: site.url,
    OSTREL_TEST_UPDATE_PUBKEY: Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex') });
  try {
    const page = await newPage(browser);
    await page.goto(`${dash.url}/#/jobs`);
    await page.getByText('Ostrel 1.4.0 · latest 9.9.9', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Install 9.9.9' }).click();
    await page.getByText(/^Ostrel 9\.9\.9/).waitFor({ timeout: 60000 });
    assert.ok(readFileSync(join(dash.root, 'ostrel')).equals(next), 'the install holds the new release');
    assert.equal((await (await fetch(`${dash.url}/api/version`)).json()).version, '9.9.9');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await dash.stop();
    await site.close();
  }
});
