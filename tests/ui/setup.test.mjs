// The set-up views in a real browser: the first run of an empty install
// (guided steps, each skippable, a failing login explained), running a job
// from the Jobs view until it finishes, and the accounts, settings and jobs
// views in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDashboard, startEmptyDashboard, launchBrowser, newPage, screenshot } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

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
      ['#/jobs', 'Jobs', 'jobs']];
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
