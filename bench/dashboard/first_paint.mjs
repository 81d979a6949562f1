// First paint of the dashboard in Chromium: first-contentful-paint and the
// time until the attention queue shows its rows, over fresh page loads.
//   node first_paint.mjs <url> [loads]
// Uses the playwright-core the browser tests install (tests/ui/node_modules).
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [url, loadsArg] = process.argv.slice(2);
const loads = Number(loadsArg || 7);
const browser = await chromium.launch({
  executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const fcp = [];
const rows = [];
for (let i = 0; i < loads; ++i) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const started = Date.now();
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForSelector('#view .row', { timeout: 30000 });
  rows.push(Date.now() - started);
  fcp.push(await page.evaluate(() => {
    const e = performance.getEntriesByName('first-contentful-paint')[0];
    return e ? e.startTime : NaN;
  }));
  await context.close();
}
await browser.close();
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(JSON.stringify({ loads, first_contentful_paint_ms: median(fcp), queue_rows_ms: median(rows) }));
