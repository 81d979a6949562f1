// Trust in a real browser: the "why" chips on the queue, the whole decision
// in the reading pane (values shown as text), and the "What left this
// machine" view with its chart, table and local-only state, in both themes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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

test('why chips on the queue and the decision in the reading pane', async () => {
  const page = await newPage(browser);
  await page.goto(`${dash.url}/#/`);
  await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
  const dana = page.locator('#view [role=option]').filter({ hasText: 'Contract renewal' }).first();
  await dana.locator('.chip.why', { hasText: 'why: importance 5 ≥ 4' }).waitFor();
  const sam = page.locator('#view [role=option]').filter({ hasText: 'Dinner on Saturday?' }).first();
  await sam.locator('.chip.why.quiet', { hasText: 'not alerted: importance 3 < 4' }).waitFor();

  // The hostile message: its rule holds markup, shown as text.
  const evil = page.locator('#view [role=option]').filter({ hasText: '<img src=http://evil.example/p.png> hello' }).first();
  await evil.click();
  const pane = page.locator('section.pane');
  await pane.locator('details.why-detail summary', { hasText: 'not alerted: read' }).waitFor();
  await pane.locator('details.why-detail summary').click();
  await pane.getByText('Not alerted: read. Rule keyword <b>hello</b> matched. Model llama3.1:8b on this computer: personal, importance 3.').waitFor();
  await pane.getByText('Its text has not been sent to a model outside this computer.').waitFor();
  assert.equal(await pane.locator('details.why-detail b').count(), 0);
  assert.deepEqual(page.foreign, []);
  assert.deepEqual(page.errors, []);
  await screenshot(page, 'why-light');
  await page.context().close();
});

for (const colorScheme of ['light', 'dark']) {
  test(`what left this machine (${colorScheme})`, async () => {
    const page = await newPage(browser, { colorScheme });
    await page.goto(`${dash.url}/#/`);
    await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Privacy' }).click();
    await page.getByRole('heading', { name: 'What left this machine' }).waitFor();
    assert.equal(await page.title(), 'What left this machine · Ostrel');
    assert.match(page.url(), /#\/privacy$/);
    // Telegram was used, so not everything stayed here; the guarantee is off by default.
    await page.getByText('Some data left this computer').waitFor();
    await page.getByText('Local only: off').waitFor();
    const rows = page.locator('table.ledger tbody tr');
    assert.equal(await rows.count(), 2);
    const model = rows.filter({ hasText: 'AI model (this computer)' });
    await model.waitFor();
    const cells = await model.locator('td').allInnerTexts();
    assert.equal(cells[1], 'localhost');
    assert.equal(cells[2], (30 * 6 + 6 * (0 + 1 + 2 + 3 + 4)).toLocaleString('en-US'));  // 6 + day % 5 over 30 days
    await rows.filter({ hasText: 'Telegram' }).getByText('api.telegram.org').waitFor();
    // One bar per service and day: 30 model days and 20 Telegram days.
    assert.equal(await page.locator('#view .chart svg rect').count(), 50);
    assert.deepEqual(page.errors, []);
    await screenshot(page, `privacy-${colorScheme}`);
    await page.reload();
    await page.getByRole('heading', { name: 'What left this machine' }).waitFor();
    await page.context().close();
  });
}

test('the local-only switch in Settings › AI, and g l to the ledger', async () => {
  const page = await newPage(browser);
  await page.goto(`${dash.url}/#/`);
  await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
  await page.keyboard.press('g');
  await page.keyboard.press('s');
  await page.getByRole('heading', { name: 'Settings › AI' }).waitFor();
  const box = page.getByLabel('Keep message text on this computer: only a model on this machine may read it');
  assert.equal(await box.isChecked(), false);
  await box.check();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByText('Saved', { exact: true }).waitFor();
  await screenshot(page, 'settings-ai-local-only');
  await page.locator('body').click({ position: { x: 5, y: 5 } });
  await page.keyboard.press('g');
  await page.keyboard.press('l');
  await page.getByRole('heading', { name: 'What left this machine' }).waitFor();
  await page.getByText('Local only: on').waitFor();
  await page.getByText('Message text is never sent to a model outside this computer.').waitFor();
  await screenshot(page, 'privacy-local-only');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
