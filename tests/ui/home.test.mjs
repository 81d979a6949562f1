// The shell and the home view in a real browser: routes and reloads, the
// queue and its keyboard, safe rendering of hostile fields, the age setting,
// the overview chart, both themes, and an unreachable server.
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

test('home shows accounts and the queue; hostile fields stay text; nothing leaves 127.0.0.1', async () => {
  const page = await newPage(browser);
  await page.goto(`${dash.url}/#/`);
  await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
  assert.ok((await page.locator('#view [role=option]').count()) >= 4, 'queue rows');
  await page.getByText('Contract renewal: signature needed by Friday').first().waitFor();
  // Markup in a sender name and subject is shown as text and never runs or loads.
  await page.getByText('<script>alert(1)</script>').first().waitFor();
  await page.getByText('<img src=http://evil.example/p.png> hello').first().waitFor();
  assert.equal(await page.locator('main img').count(), 0);
  assert.deepEqual(page.foreign, []);
  assert.deepEqual(page.errors, []);
  assert.equal(await page.title(), 'Needs attention · Ostrel');
    await page.context().close();
});

test('keyboard: j/k move the selection, g then o goes to the overview, inert while typing', async () => {
  const page = await newPage(browser);
  await page.goto(`${dash.url}/#/`);
  await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
  const selectedIndex = () => page.locator('#view [role=option]')
    .evaluateAll((els) => els.map((e) => e.getAttribute('aria-selected')).indexOf('true'));
  assert.equal(await selectedIndex(), 0, 'the first message is selected');
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  assert.equal(await selectedIndex(), 2);
  await page.keyboard.press('k');
  assert.equal(await selectedIndex(), 1);
  assert.equal(await page.locator('#view [role=option][aria-selected=true]').count(), 1);
  await page.keyboard.press('g');
  await page.keyboard.press('o');
  await page.getByRole('heading', { name: 'Overview' }).waitFor();
  assert.match(page.url(), /#\/overview$/);
  // Back returns to the queue; reload keeps the route.
  await page.goBack();
  await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
  await page.goto(`${dash.url}/#/waiting`);
  await page.reload();
  await page.getByRole('heading', { name: 'Waiting on them' }).waitFor();
  // Letters typed into a field are text, not commands.
  await page.goto(`${dash.url}/#/search`);
  await page.getByRole('heading', { name: 'Search' }).waitFor();
  await page.locator('#s-q').focus();
  await page.keyboard.type('go');
  assert.equal(await page.locator('#s-q').inputValue(), 'go');
  assert.match(page.url(), /#\/search$/);
  await page.context().close();
});

test('the age selector stores the setting and changes the queue', async () => {
  const page = await newPage(browser);
  await page.goto(`${dash.url}/#/`);
  await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
  const rows = () => page.locator('#view [role=option]').count();
  const all = await rows();
  await page.getByLabel('Show mail of the last').selectOption('7');
  await page.waitForFunction((n) => document.querySelectorAll('#view [role=option]').length < n, all);
  const stored = await (await fetch(`${dash.url}/api/attention/max_age`)).json();
  assert.equal(stored.days, 7);
  await page.getByLabel('Show mail of the last').selectOption('0');
  await page.waitForFunction((n) => document.querySelectorAll('#view [role=option]').length === n, all);
  assert.ok((await rows()) > 0);
  await page.context().close();
});

test('overview and every view in both themes and two sizes', async () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 900, height: 1000 }]) {
      const page = await newPage(browser, { colorScheme, viewport });
      for (const [route, heading] of [['#/', 'Needs attention'], ['#/waiting', 'Waiting on them'], ['#/overview', 'Overview']]) {
        await page.goto(`${dash.url}/${route}`);
        await page.getByRole('heading', { name: heading }).waitFor();
        if (route === '#/overview') assert.ok((await page.locator('svg rect').count()) > 10, 'chart bars');
        const name = (route.replace(/[#/]/g, '') || 'home');
        await screenshot(page, `${name}-${colorScheme}-${viewport.width}`);
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  }
});

test('an unreachable server is said clearly', async () => {
  const page = await newPage(browser);
  await page.goto(`${dash.url}/#/`);
  await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
  await page.route('**/api/**', (route) => route.abort('connectionrefused'));
  await page.goto(`${dash.url}/#/overview`);
  await page.getByText('The Ostrel server cannot be reached').waitFor();
  await screenshot(page, 'offline-light-1280');
  await page.context().close();
});
