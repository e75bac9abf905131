// Place search speed in Chromium through the real server: names typed a key at a time into
// the map's "Find a place" field, each keystroke timed from its keydown event to the frame
// after its suggestions are in the list, over the whole place list (see README.md).
//
//   node bench/page/search.mjs [runs]
import { generateAlbum, openBrowser, removeDir, startServer } from '../../tests/page/harness.mjs';

const runs = Number(process.argv[2] || process.env.RUNS || 3);
const names = ['Chamonix', 'zurich', 'Sant Julia', 'Łódź', 'new york', 'Springfield', 'Saint-Étienne', 'Октябрьский', 'Rio de Janeiro', 'mont blanc'];

// Installed before the page's scripts: the last keydown (or text input) in the field, and the time from it to
// the frame after the list shows the answer to what the field holds; the long tasks.
function probe() {
  window.vlSearch = { keydown: null, times: [], longest: 0 };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.vlSearch.longest = Math.max(window.vlSearch.longest, entry.duration);
  }).observe({ type: 'longtask', buffered: true });
  addEventListener('keydown', (event) => (window.vlSearch.keydown = event.timeStamp), true);
  // Letters no key of the test's keyboard has come as text input without a keydown.
  addEventListener('input', (event) => window.vlSearch.keydown === null && (window.vlSearch.keydown = event.timeStamp), true);
  const watch = () => {
    const list = document.querySelector('.place-list');
    if (!list) return setTimeout(watch, 50);
    new MutationObserver(() => {
      const started = window.vlSearch.keydown;
      if (started === null || list.dataset.query !== document.querySelector('.place-input').value) return;
      window.vlSearch.keydown = null;
      requestAnimationFrame(() => window.vlSearch.times.push(performance.now() - started));
    }).observe(list, { attributes: true, attributeFilter: ['data-query'] });
  };
  addEventListener('DOMContentLoaded', watch);
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

async function measure(server, dir) {
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  try {
    const { page } = browser;
    await page.addInitScript(probe);
    await page.goto(server.pageUrl(dir));
    await page.waitForFunction(() => document.querySelector('.map').dataset.markers !== 'loading' && document.querySelector('.place-input'));
    const field = page.getByRole('combobox', { name: 'Find a place' });
    // The place list read by the worker: from the field's focus to the first answer.
    await page.evaluate(() => (window.vlSearch.longest = 0));
    const loadStarted = await page.evaluate(() => performance.now());
    await field.focus();
    await field.press('a');
    await page.waitForFunction(() => window.vlSearch.times.length === 1, null, { timeout: 60000 });
    const load = (await page.evaluate(() => performance.now())) - loadStarted;
    const loadTask = await page.evaluate(() => window.vlSearch.longest);
    await page.evaluate(() => {
      window.vlSearch.times = [];
      window.vlSearch.longest = 0;
    });
    let keystrokes = 0;
    for (const name of names) {
      await field.fill('');
      for (const key of name) {
        await page.keyboard.type(key);
        keystrokes++;
        await page.waitForFunction((count) => window.vlSearch.times.length === count, keystrokes, { timeout: 10000 });
      }
    }
    const { times, longest } = await page.evaluate(() => window.vlSearch);
    return { load, loadTask, times, longest };
  } finally {
    await browser.close();
  }
}

const dir = generateAlbum(200);
const server = await startServer();
try {
  const all = [];
  for (let run = 1; run <= runs; run++) {
    const { load, loadTask, times, longest } = await measure(server, dir);
    all.push(...times);
    const sorted = [...times].sort((a, b) => a - b);
    console.log(
      'run ' +
        run +
        ': place list ready ' +
        load.toFixed(0) +
        ' ms after focus (longest page task meanwhile ' +
        (loadTask ? loadTask.toFixed(0) + ' ms' : '<50 ms') +
        '); ' +
        times.length +
        ' keystrokes: median ' +
        percentile(sorted, 50).toFixed(1) +
        ' ms, p95 ' +
        percentile(sorted, 95).toFixed(1) +
        ' ms, max ' +
        sorted[sorted.length - 1].toFixed(1) +
        ' ms; longest task ' +
        (longest ? longest.toFixed(0) + ' ms' : '<50 ms'),
    );
  }
  const sorted = all.sort((a, b) => a - b);
  console.log('all runs, keystroke to suggestions: median ' + percentile(sorted, 50).toFixed(1) + ' ms, p95 ' + percentile(sorted, 95).toFixed(1) + ' ms (target: under 30 ms)');
} finally {
  await server.stop();
  removeDir(dir);
}
