// The backlog analysis started from the Senders view in a real browser, on a
// world of real peers: while the job waits on the model (held by the test),
// the view shows the job's progress; once it ends, the report it wrote is shown
// as formatted text. Screenshots of both states in both themes and two sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startWorld, launchBrowser, newPage, screenshot } from './harness.mjs';

let world;
let browser;
before(async () => {
  world = await startWorld();
  browser = await launchBrowser();
});
after(async () => {
  await world?.llmRelease().catch(() => {});
  await browser?.close();
  await world?.stop();
});

async function screenshots(page, name) {
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    for (const viewport of [{ width: 1280, height: 800 }, { width: 900, height: 1000 }]) {
      await page.setViewportSize(viewport);
      await screenshot(page, `${name}-${colorScheme}-${viewport.width}`);
    }
  }
}

test('the backlog analysis shows its progress while it runs, then its report', async () => {
  // The model's requests wait until released, so the job is seen mid-run; the
  // job must not give up on the model before that.
  const settings = join(world.root, 'config', 'settings.yaml');
  writeFileSync(settings, readFileSync(settings, 'utf8').replace(/timeout_s: \d+/, 'timeout_s: 600'));
  await world.llmHold();

  const page = await newPage(browser);
  await page.goto(`${world.url}/#/senders`);
  await page.getByRole('heading', { name: 'Senders', exact: true }).waitFor();
  await page.getByText('No backlog report yet.').waitFor();
  await page.getByRole('button', { name: 'Run backlog analysis' }).click();

  // Pass A has counted the inbox; pass B waits on the model to classify the senders.
  const progress = page.locator('#view pre.progress');
  await progress.filter({ hasText: /classifying senders 1-\d+ of \d+/ }).waitFor();
  const running = await progress.innerText();
  assert.match(running, /^Backlog analysis running…/);
  assert.match(running, /\[work\] backlog pass A: scanning all INBOX headers/);
  assert.match(running, /\[work\] pass A done: \d+ msgs, \d+ senders/);
  assert.equal((await (await fetch(`${world.url}/api/run/status`)).json()).backlog.running, true);
  await screenshots(page, 'backlog-running');

  await world.llmRelease();
  const shown = page.locator('#view .report');
  await shown.getByRole('heading', { name: 'State of Your Email' }).waitFor({ timeout: 120_000 });
  await progress.filter({ hasText: /^Last run finished \(exit \d+\)\./ }).waitFor();
  await shown.getByRole('heading', { name: 'Top senders (all accounts)' }).waitFor();
  assert.deepEqual(await shown.locator('table tbody td').first().innerText(), 'work');
  assert.ok((await shown.locator('li strong').count()) > 0, 'top senders listed');
  assert.deepEqual(page.foreign, []);
  assert.deepEqual(page.errors, []);
  await shown.getByRole('heading', { name: 'State of Your Email' }).scrollIntoViewIfNeeded();
  await screenshots(page, 'backlog-report');
  await page.context().close();
});
