// The senders list and the unsubscribe center in a real browser: candidates
// with their sample subjects as text, the violator highlighted, one-key
// screening (a failed one-click offers the sender's page), decisions with
// undo, and screenshots in both themes.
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
  await page.keyboard.press('j');
  await page.keyboard.press('w');
  await page.getByText('noreply@bank.example: sweep').waitFor();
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

test('senders list and screenshots of both views in both themes', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await newPage(browser, { colorScheme });
    await page.goto(`${dash.url}/#/senders`);
    await page.getByRole('heading', { name: 'Senders' }).waitFor();
    const body = page.locator('table.senders tbody tr');
    assert.equal(await body.count(), 4);
    assert.match(await body.nth(0).innerText(), /news@shop\.example/);
    await page.getByLabel('Account').selectOption('work');
    await page.waitForFunction(() => document.querySelectorAll('table.senders tbody tr').length === 2);
    await screenshot(page, `senders-${colorScheme}-1280`);
    await page.goto(`${dash.url}/#/unsubscribe`);
    await page.getByRole('heading', { name: 'Unsubscribe center' }).waitFor();
    await screenshot(page, `unsubscribe-${colorScheme}-1280`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
