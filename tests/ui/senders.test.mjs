// The senders list and the unsubscribe center in a real browser: candidates
// with their sample subjects as text, the violator highlighted, one-key
// screening (a failed one-click offers the sender's page), decisions with
// undo (a first one too), the backlog report as formatted text, and
// screenshots in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDashboard, launchBrowser, newPage, screenshot } from './harness.mjs';

let dash;
let browser;
before(async () => {
  dash = await startDashboard();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await dash?.stop();
});

const decisionOf = async (addr) => {
  const rows = await (await fetch(`${dash.url}/api/unsub`)).json();
  return rows.find((r) => r.sender_addr === addr).decision;
};

test('unsubscribe center: candidates, violator, one-key screening with undo', async () => {
  const page = await newPage(browser);
  await page.goto(`${dash.url}/#/`);
  await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
  await page.keyboard.press('g');
  await page.keyboard.press('u');
  await page.getByRole('heading', { name: 'Unsubscribe center' }).waitFor();
  assert.equal(await page.title(), 'Unsubscribe center · Ostrel');
  const rows = page.locator('#view [role=option]');
  assert.equal(await rows.count(), 3);
  // Largest first; the unsubscribed sender that still writes is marked.
  await rows.nth(0).getByText('news@shop.example').waitFor();
  assert.match(await rows.nth(0).getAttribute('class'), /violator/);
  assert.match(await rows.nth(0).innerText(), /still sending: \d+/);
  assert.equal(await rows.nth(0).locator('a[target=_blank][rel="noopener noreferrer"]').getAttribute('href'),
    'https://shop.example/unsub?u=1');
  // Markup in a sample subject is text.
  await page.getByText('<b>50% off</b> <img src=http://evil.example/t.png>').waitFor();
  assert.equal(await page.locator('#view [role=option] img, #view [role=option] b').count(), 0);
  assert.equal(await page.locator('#view svg.hbars rect').count(), 6);

  // The selected row is the first: j moves to the bank notifications; w sweeps it.
  // Its first decision can be undone: the sender is undecided again.
  await page.keyboard.press('j');
  await page.keyboard.press('w');
  await page.getByText('noreply@bank.example: sweep · Undo (z)').waitFor();
  assert.equal(await decisionOf('noreply@bank.example'), 'sweep');
  await page.keyboard.press('z');
  await page.getByText('noreply@bank.example: undecided again').waitFor();
  await page.locator('#view [role=option]').nth(1).getByText('undecided', { exact: true }).waitFor();
  assert.equal(await decisionOf('noreply@bank.example'), null);
  await page.keyboard.press('w');
  await page.getByText('noreply@bank.example: sweep · Undo (z)').waitFor();
  assert.equal(await decisionOf('noreply@bank.example'), 'sweep');
  await page.keyboard.press('y');
  await page.getByText('noreply@bank.example: keep · Undo (z)').waitFor();
  assert.equal(await decisionOf('noreply@bank.example'), 'keep');
  await page.keyboard.press('z');
  await page.locator('#view [role=option]').nth(1).getByText('sweep', { exact: true }).waitFor();
  assert.equal(await decisionOf('noreply@bank.example'), 'sweep');

  // Enter unsubscribes with one click; nothing outside this machine answers here,
  // so the failure is shown with the sender's page as the way out, and nothing is recorded.
  await page.keyboard.press('k');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: '↗ Open page' }).waitFor();
  assert.equal(await decisionOf('news@shop.example'), 'unsubscribe_opened');
  assert.deepEqual(page.foreign, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The backlog report as the job writes it, with a sender address that carries
// markup (the envelope is the sender's to write).
const report = [
  '# State of Your Email',
  '_generated 2024-03-05T10:00:00Z_',
  '',
  '| account | messages | unread | senders | size (MB) |',
  '|---|---|---|---|---|',
  '| home | 180 | 168 | 2 | 6 |',
  '',
  '## Top senders (all accounts)',
  '- **news@shop.example** (home): 120 msgs, 110 unread — newsletter',
  '- **x<img src=x onerror=alert(1)>@evil.example** (work): 9 msgs, 9 unread — <script>alert(2)</script>',
  '',
  '## Unsubscribe / cleanup candidates',
  '- **news@shop.example** (home): 120 msgs, 110 unread, newsletter',
  '',
  '_Full interactive view: Ostrel dashboard > Senders / Unsubscribe center_',
].join('\n');

test('senders list, the backlog report as formatted text, and both views in both themes and two sizes', async () => {
  mkdirSync(join(dash.root, 'data', 'reports'), { recursive: true });
  writeFileSync(join(dash.root, 'data', 'reports', 'backlog_report.md'), report);
  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 900, height: 1000 }]) {
      const page = await newPage(browser, { colorScheme, viewport });
      await page.goto(`${dash.url}/#/senders`);
      await page.getByRole('heading', { name: 'Senders', exact: true }).waitFor();
      const body = page.locator('table.senders tbody tr');
      assert.equal(await body.count(), 4);
      assert.match(await body.nth(0).innerText(), /news@shop\.example/);

      const shown = page.locator('#view .report');
      await shown.getByRole('heading', { name: 'State of Your Email' }).waitFor();
      await shown.getByRole('heading', { name: 'Top senders (all accounts)' }).waitFor();
      assert.deepEqual(await shown.locator('table th').allInnerTexts(), ['account', 'messages', 'unread', 'senders', 'size (MB)']);
      assert.deepEqual(await shown.locator('table tbody td').allInnerTexts(), ['home', '180', '168', '2', '6']);
      await shown.locator('strong', { hasText: 'x<img src=x onerror=alert(1)>@evil.example' }).waitFor();
      await shown.getByText('— <script>alert(2)</script>').waitFor();
      await shown.locator('em', { hasText: 'generated 2024-03-05T10:00:00Z' }).waitFor();
      assert.equal(await shown.locator('img, script').count(), 0);
      assert.equal(await shown.locator('li').count(), 3);
      await shown.getByRole('heading', { name: 'State of Your Email' }).scrollIntoViewIfNeeded();
      await screenshot(page, `senders-report-${colorScheme}-${viewport.width}`);

      await page.getByLabel('Account').selectOption('work');
      await page.waitForFunction(() => document.querySelectorAll('table.senders tbody tr').length === 2);
      await screenshot(page, `senders-${colorScheme}-${viewport.width}`);
      await page.goto(`${dash.url}/#/unsubscribe`);
      await page.getByRole('heading', { name: 'Unsubscribe center' }).waitFor();
      await screenshot(page, `unsubscribe-${colorScheme}-${viewport.width}`);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  }
});
