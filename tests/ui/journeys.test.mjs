// Journeys through the dashboard in a real browser, against `ostrel --serve`
// on a store filled by the real sync from Dovecot, sending through the SMTP
// peer and asking the model fake (ostrel-ui-world). Each journey uses mail of
// its own, so their order does not matter beyond the screenshots coming first.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startWorld, launchBrowser, newPage, screenshot } from './harness.mjs';

let world;
let browser;
let ids; // the test's names of the seeded mail -> their ids in the store
let scratch;
before(async () => {
  world = await startWorld();
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), 'ostrel-ui-files-'));
  ids = Object.fromEntries(Object.entries(world.messages).map(([key, m]) => [key, m.id]));
});
after(async () => {
  await browser?.close();
  await world?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const subject = (key) => world.messages[key].subject;
const rowOf = (page, key) => page.locator(`#row-${ids[key]}`);
const selectedRow = (page) => page.locator('#view [role=option][aria-selected=true]').getAttribute('id');
const api = async (path) => (await fetch(`${world.url}${path}`)).json();
const inQueue = async (key) => (await api('/api/attention')).some((r) => r.id === ids[key]);

// Every POST the page sends to a path matching `re`, as { path, body } in order.
function recordPosts(page, re) {
  const seen = [];
  page.on('request', (req) => {
    const path = new URL(req.url()).pathname;
    if (req.method() === 'POST' && re.test(path)) seen.push({ path, body: req.postData() });
  });
  return seen;
}

async function openHome(page, { clock = false } = {}) {
  if (clock) await page.clock.install({ time: world.now_ms });
  await page.goto(`${world.url}/#/`);
  await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
  // Time stands still from here: only runFor() moves it (and the undo window with it).
  if (clock) await page.clock.pauseAt(world.now_ms + 60_000);
}

// Moves the selection to the message with j/k only.
async function selectWithKeys(page, key) {
  const target = `row-${ids[key]}`;
  const visible = await page.locator('#view [role=option]').evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => e.id));
  assert.ok(visible.includes(target), `${key} is in the queue`);
  const steps = visible.indexOf(target) - visible.indexOf(await selectedRow(page));
  for (let i = 0; i < Math.abs(steps); i++) await page.keyboard.press(steps > 0 ? 'j' : 'k');
  assert.equal(await selectedRow(page), target);
}

async function openMessage(page, key) {
  await page.goto(`${world.url}/#/?m=${ids[key]}`);
  await page.locator('.pane .subject', { hasText: subject(key) }).waitFor();
}

// The decoded bytes of the named attachment in a raw message.
function attachmentBytes(raw, name) {
  const at = raw.search(new RegExp(`filename="?${name.replace('.', '\\.')}"?`));
  assert.ok(at >= 0, `${name} is attached`);
  const start = raw.indexOf('\r\n\r\n', at) + 4;
  const head = raw.slice(raw.lastIndexOf('\r\n--', at), start);
  assert.match(head, /Content-Transfer-Encoding: base64/i);
  return Buffer.from(raw.slice(start, raw.indexOf('\r\n--', start)).replace(/\s+/g, ''), 'base64');
}

test('every route in light and dark, wide and narrow, with the world\'s mail', async () => {
  const routes = [
    ['home', '#/', subject('contract-3')],
    ['message', () => `#/?m=${ids.report}`, 'q2-report.pdf'],
    ['thread', () => `#/?m=${ids['contract-3']}`, 'Conversation (3)'],
    ['waiting', '#/waiting', 'Proposal for the spring campaign'],
    ['snoozed', '#/snoozed', subject('passport')],
    ['search', '#/search?q=invoice', subject('invoice-paid')],
    ['views', '#/views', 'Invoices'],
    ['overview', '#/overview', 'Mail per day'],
    ['calendar', () => `#/calendar/${world.event_month}`, 'Design review'],
    ['compose', '#/compose', 'Draft with AI'],
    ['signatures', '#/settings/signatures', 'Add a signature to the mail I send'],
    ['keyboard', '#/settings/keyboard', 'Single-key shortcuts'],
  ];
  for (const colorScheme of ['light', 'dark']) {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 900, height: 1000 }]) {
      const page = await newPage(browser, { colorScheme, viewport });
      await page.clock.install({ time: world.now_ms });
      for (const [name, route, ready] of routes) {
        await page.goto(`${world.url}/${typeof route === 'function' ? route() : route}`);
        await page.getByText(ready, { exact: false }).first().waitFor();
        await screenshot(page, `world-${name}-${colorScheme}-${viewport.width}`);
      }
      await page.goto(`${world.url}/#/`);
      await page.getByRole('heading', { name: 'Needs attention' }).waitFor();
      await page.keyboard.press('?');
      await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor();
      await screenshot(page, `world-help-${colorScheme}-${viewport.width}`);
      await page.keyboard.press('Escape');
      await page.keyboard.press('s');
      await page.getByRole('dialog', { name: 'Snooze until' }).waitFor();
      await screenshot(page, `world-snooze-${colorScheme}-${viewport.width}`);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.foreign, []);
      await page.context().close();
    }
  }
});

test('home: the queue of the synced mail with its reasons', async () => {
  const page = await newPage(browser);
  await openHome(page);
  assert.equal(await page.title(), 'Needs attention · Ostrel');
  await page.locator('.card', { hasText: 'Work' }).waitFor();
  const queue = await api('/api/attention');
  assert.equal(await page.locator('#view [role=option]').count(), queue.length);
  // The newest first, VIP and attachment chips from the store, the summary on the row.
  assert.equal(await selectedRow(page), `row-${ids['contract-3']}`);
  await rowOf(page, 'contract-3').locator('.chip.vip').waitFor();
  await rowOf(page, 'report').getByRole('img', { name: 'Attachments' }).waitFor();
  await rowOf(page, 'dinner').getByText('Sam invites you to dinner').waitFor();
  // Handled, unimportant and snoozed mail stays out.
  for (const key of ['contract-1', 'invoice-paid', 'passport']) assert.equal(await rowOf(page, key).count(), 0, key);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('reading, also the complete text, never sets \\Seen on the server', async () => {
  const before = await world.imap('INBOX');
  const dinner = before.find((m) => m.text.includes(`Message-ID: ${world.messages.dinner.message_id}`));
  assert.doesNotMatch(dinner.flags, /\\Seen/);
  const page = await newPage(browser);
  await openHome(page);
  await rowOf(page, 'dinner').click();
  await page.locator('.pane .body', { hasText: 'we are cooking on Saturday' }).waitFor();
  assert.match(page.url(), new RegExp(`[?&]m=${ids.dinner}$`));
  await page.keyboard.press('f');
  await page.locator('.pane .body', { hasText: 'Bring nothing but yourself.' }).waitFor();
  await page.getByRole('button', { name: 'Full text (f)' }).waitFor({ state: 'detached' });
  // A reload opens the same message again.
  await page.reload();
  await page.locator('.pane .subject', { hasText: subject('dinner') }).waitFor();
  const afterwards = await world.imap('INBOX');
  assert.deepEqual(afterwards.map((m) => [m.uid, m.flags]), before.map((m) => [m.uid, m.flags]));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an attachment downloads with the bytes the server holds', async () => {
  const page = await newPage(browser);
  await openMessage(page, 'report');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'q2-report.pdf' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'q2-report.pdf');
  assert.deepEqual(readFileSync(await download.path()), readFileSync(world.attachment.path));
  await page.context().close();
});

test('the thread summary shows the model\'s answer', async () => {
  const answer = 'Dana needs the signed contract by Friday; the 3% rate is fixed for the whole year.';
  await world.llmNext(answer);
  const page = await newPage(browser);
  await openMessage(page, 'contract-3');
  await page.getByText('Conversation (3)').waitFor();
  await page.keyboard.press('t');
  const summary = page.locator('#ai-out .note');
  await summary.filter({ hasText: answer }).waitFor();
  assert.match(await summary.textContent(), /^Summary of 3 messages: /);
  await screenshot(page, 'world-summary-light-1280');
  await page.context().close();
});

test('a reply with an attachment reaches the SMTP peer and its copy lands in Sent', async () => {
  const csv = Buffer.from('team,quarter,amount\nplatform,Q3,120000\nsupport,Q3,45000\n');
  const text = 'Hi Chris,\n\nhere are our numbers for next quarter.\n\nAlice';
  const sentBefore = (await world.sink()).length;
  const page = await newPage(browser);
  await openMessage(page, 'budget');
  await page.keyboard.press('r');
  // The reply opens with the model's draft, which the user then rewrites.
  const box = page.getByRole('textbox', { name: 'Your reply' });
  await page.waitForFunction((want) => document.querySelector('#composer textarea')?.value === want, world.llm_default);
  await box.fill(text);
  await page.getByLabel('Attach files').setInputFiles({ name: 'budget.csv', mimeType: 'text/csv', buffer: csv });
  await page.getByRole('button', { name: 'Review and send' }).click();
  const dialog = page.getByRole('dialog', { name: 'Send this reply?' });
  await dialog.getByText('chris@work.example').waitFor();
  await dialog.getByText('budget.csv').waitFor();
  await screenshot(page, 'world-reply-review-light-1280');
  await dialog.getByRole('button', { name: 'Send (Ctrl+Enter)' }).click();
  await page.locator('#composer .note', { hasText: 'Sent to' }).waitFor();

  // The server answers only after the peer accepted the mail and the copy was filed.
  const sink = await world.sink();
  assert.equal(sink.length, sentBefore + 1);
  const mail = sink.at(-1);
  assert.deepEqual(mail.rcpt_tos, ['chris@work.example']);
  assert.equal(mail.mail_from, 'alice@example.test');
  assert.match(mail.raw, /^Subject: Re: Budget numbers for next quarter\r$/m);
  assert.match(mail.raw, new RegExp(`^In-Reply-To: ${world.messages.budget.message_id}\\r$`, 'm'));
  assert.match(mail.raw, /here are our numbers for next quarter\./);
  assert.deepEqual(attachmentBytes(mail.raw, 'budget.csv'), csv);
  const copy = (await world.imap('Sent')).find((m) => /^Subject: Re: Budget numbers/m.test(m.text));
  assert.ok(copy, 'the Sent copy is on the server');
  assert.deepEqual(attachmentBytes(copy.text.replace(/\r?\n/g, '\r\n'), 'budget.csv'), csv);
  assert.equal(await inQueue('budget'), false, 'a replied message is handled');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('snooze hides the row; undo calls unsnooze and brings it back', async () => {
  const page = await newPage(browser);
  const posts = recordPosts(page, /^\/api\/messages\/\d+\/(snooze|unsnooze)$/);
  await openHome(page, { clock: true });
  await selectWithKeys(page, 'talk');
  await page.keyboard.press('s');
  await page.getByRole('dialog', { name: 'Snooze until' }).waitFor();
  await page.keyboard.press('1'); // Later today: three hours
  await rowOf(page, 'talk').waitFor({ state: 'hidden' });
  await page.locator('#toast', { hasText: 'Snoozed until' }).waitFor();
  assert.ok((await api('/api/snoozed')).some((r) => r.id === ids.talk));
  await page.keyboard.press('z');
  await rowOf(page, 'talk').waitFor({ state: 'visible' });
  assert.deepEqual(posts.map((p) => p.path), [`/api/messages/${ids.talk}/snooze`, `/api/messages/${ids.talk}/unsnooze`]);
  assert.equal(JSON.parse(posts[0].body).days, 3 / 24);
  assert.equal(await inQueue('talk'), true);
  assert.ok(!(await api('/api/snoozed')).some((r) => r.id === ids.talk));
  await page.context().close();
});

test('handled waits 6 s behind undo: e then z posts nothing, letting it run out posts once', async () => {
  const page = await newPage(browser);
  const posts = recordPosts(page, /\/handled$/);
  await openHome(page, { clock: true });
  await selectWithKeys(page, 'room');
  await page.keyboard.press('e');
  await rowOf(page, 'room').waitFor({ state: 'hidden' });
  await page.locator('#toast', { hasText: '1 marked handled · Undo (z)' }).waitFor();
  await page.clock.runFor(5_000);
  await page.keyboard.press('z');
  await rowOf(page, 'room').waitFor({ state: 'visible' });
  await page.clock.runFor(60_000);

  await selectWithKeys(page, 'maintenance');
  await page.keyboard.press('e');
  await rowOf(page, 'maintenance').waitFor({ state: 'hidden' });
  const committed = page.waitForResponse((r) => r.url().endsWith(`/api/messages/${ids.maintenance}/handled`));
  await page.clock.runFor(6_000);
  assert.equal((await committed).status(), 200);
  await page.clock.runFor(60_000);
  // A request of our own after all of them: anything sent before it has been seen.
  await page.evaluate(() => fetch('/api/accounts').then((r) => r.json()));
  assert.deepEqual(posts.map((p) => p.path), [`/api/messages/${ids.maintenance}/handled`]);
  assert.equal(await inQueue('room'), true);
  assert.equal(await inQueue('maintenance'), false);
  await page.context().close();
});

test('search: every word must match', async () => {
  const cases = [
    ['invoice overdue', ['invoice-overdue'], ['invoice-paid']],
    ['invoice', ['invoice-overdue', 'invoice-paid'], []],
    ['invoice dinner', [], ['invoice-overdue', 'invoice-paid', 'dinner']],
  ];
  const page = await newPage(browser);
  for (const [words, found, absent] of cases) {
    await page.goto(`${world.url}/#/search`);
    // The previous results stay until the empty search has loaded.
    await page.getByText('Search covers subjects, summaries and senders.').waitFor();
    await page.locator('#s-q').fill(words);
    await page.keyboard.press('Enter');
    await page.getByText(`${found.length} found`).waitFor();
    assert.equal(new URL(page.url()).hash, `#/search?q=${words.replace(/ /g, '+')}`, words);
    for (const key of found) await rowOf(page, key).waitFor();
    for (const key of absent) assert.equal(await rowOf(page, key).count(), 0, `${words}: not ${key}`);
    if (!found.length) await page.getByText('No message matches all of these words.').waitFor();
  }
  await page.context().close();
});

test('keyboard-only triage of three messages: j/k, e, s then 1, e', async () => {
  const page = await newPage(browser);
  const posts = recordPosts(page, /\/(handled|snooze)$/);
  await openHome(page, { clock: true });
  await selectWithKeys(page, 'badge');
  await page.keyboard.press('k');
  assert.equal(await selectedRow(page), `row-${ids.offsite}`);
  await page.keyboard.press('e');
  await rowOf(page, 'offsite').waitFor({ state: 'hidden' });
  assert.equal(await selectedRow(page), `row-${ids.badge}`, 'the next message is selected');
  await page.keyboard.press('s');
  await page.getByRole('dialog', { name: 'Snooze until' }).waitFor();
  await page.keyboard.press('1');
  await rowOf(page, 'badge').waitFor({ state: 'hidden' });
  assert.equal(await selectedRow(page), `row-${ids.parking}`);
  await page.keyboard.press('e');
  await rowOf(page, 'parking').waitFor({ state: 'hidden' });
  const done = Promise.all(['offsite', 'parking'].map((key) =>
    page.waitForResponse((r) => r.url().endsWith(`/api/messages/${ids[key]}/handled`))));
  await page.clock.runFor(6_000);
  await done;
  assert.deepEqual(posts.map((p) => p.path).sort(), [
    `/api/messages/${ids.badge}/snooze`, `/api/messages/${ids.offsite}/handled`, `/api/messages/${ids.parking}/handled`].sort());
  for (const key of ['offsite', 'badge', 'parking']) assert.equal(await inQueue(key), false, key);
  assert.ok((await api('/api/snoozed')).some((r) => r.id === ids.badge));
  await page.context().close();
});

test('hostile mail shows as text and loads nothing', async () => {
  const cases = [
    ['hostile', "<script>alert('owned')</script>", ['https://help.example.org/mailbox']],
    ['shipped', 'Track your parcel', []],
  ];
  const page = await newPage(browser);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  for (const [key, shown, links] of cases) {
    await openMessage(page, key);
    await page.keyboard.press('f');
    await page.getByRole('button', { name: 'Full text (f)' }).waitFor({ state: 'detached' });
    const body = page.locator('.pane .body');
    await body.filter({ hasText: shown }).waitFor();
    if (key === 'hostile') {
      assert.match(await body.textContent(), /<img src="http:\/\/tracker\.evil\.example\/pixel\.png\?u=alice">/);
      assert.match(await body.textContent(), /paste javascript:alert\(1\) into/);
    }
    assert.equal(await page.locator('main script, main img, main iframe, main object, main embed').count(), 0, key);
    const hrefs = await body.locator('a').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.rel]));
    for (const [href, rel] of hrefs) {
      assert.match(href, /^(https?:|mailto:)/, `${key}: ${href}`);
      assert.equal(rel, 'noopener noreferrer');
    }
    for (const link of links) assert.ok(hrefs.some(([href]) => href === link), `${key}: ${link}`);
  }
  assert.deepEqual(dialogs, []);
  assert.deepEqual(page.foreign, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('attachments over 20 MiB are refused before anything is uploaded', async () => {
  const big = join(scratch, 'video.mp4');
  writeFileSync(big, Buffer.alloc(21 * 1024 * 1024, 7));
  const half = join(scratch, 'half.bin');
  writeFileSync(half, Buffer.alloc(10.5 * 1024 * 1024, 1));
  const half2 = join(scratch, 'half2.bin');
  writeFileSync(half2, Buffer.alloc(10.5 * 1024 * 1024 + 1, 2));
  const cases = [
    ['reply, one file of 21 MiB', 'reply', [big]],
    ['reply, two files together over 20 MiB', 'reply', [half, half2]],
    ['new message, 21 MiB', 'compose', [big]],
  ];
  const sentBefore = (await world.sink()).length;
  for (const [name, where, files] of cases) {
    const page = await newPage(browser);
    const uploads = [];
    page.on('request', (req) => { if (req.method() === 'POST' || /sendinfo/.test(req.url())) uploads.push(req.url()); });
    if (where === 'reply') {
      await openMessage(page, 'photos');
      await page.getByRole('button', { name: 'Reply (r)' }).click();
      await page.waitForFunction(() => document.querySelector('#composer textarea')?.value !== '');
      uploads.length = 0; // the model's draft is not an upload
    } else {
      await page.goto(`${world.url}/#/compose`);
      await page.locator('#c-to').fill('alex@example.org');
      await page.locator('#c-body').fill('The photos.');
      page.on('dialog', (d) => { uploads.push(`confirm: ${d.message()}`); d.dismiss(); });
    }
    await page.getByLabel('Attach files').setInputFiles(files);
    await page.getByRole('alert').filter({ hasText: 'the limit is 20 MB' }).waitFor();
    await page.getByRole('button', { name: where === 'reply' ? 'Review and send' : 'Send', exact: true }).click();
    await page.getByText('The attachments are over 20 MB together.').waitFor();
    assert.deepEqual(uploads, [], name);
    await page.context().close();
  }
  assert.equal((await world.sink()).length, sentBefore);
});
