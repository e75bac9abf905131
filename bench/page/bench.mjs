// Generates albums, opens each through the real server and measures the page (see run.sh).
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, removeDir, scratchDir, startServer, vistrelo } from '../../tests/page/harness.mjs';

const runs = Number(process.env.RUNS || 3);

// An album of `count` photos: one small real JPEG (and its previews, made by the program)
// hard-linked under every name, and the catalogue written in the program's own format with
// a place for four photos in five (spread over Europe) and a date for all but a few.
export function generateAlbum(count) {
  const dir = scratchDir('vl-bench-page');
  const seed = path.join(dir, 'seed');
  fs.mkdirSync(seed);
  fs.copyFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '../../../shared/corpus/Canon_40D.jpg'), path.join(seed, 'p.jpg'));
  fs.chmodSync(path.join(seed, 'p.jpg'), 0o644);
  vistrelo(['-thumbs', seed]);
  let random = 12345;
  const next = () => (random = (random * 1103515245 + 12345) % 2147483648) / 2147483648;
  const lines = [];
  for (let i = 0; i < count; i++) {
    const name = 'IMG_' + String(i).padStart(6, '0') + '.jpg';
    for (const kind of ['', 'thumb_', 'lores_']) fs.linkSync(path.join(seed, kind + 'p.jpg'), path.join(dir, kind + name));
    const attrs = [['photo', name], ['large', name], ['largesize', '7958'], ['largemodtime', '1797762892.2'], ['thumb', 'thumb_' + name], ['lores', 'lores_' + name]];
    if (i % 97) {
      const day = 1 + (i % 28);
      attrs.push(['DateTimeOriginal', '2012:' + String(1 + (i % 12)).padStart(2, '0') + ':' + String(day).padStart(2, '0') + ' 12:' + String(i % 60).padStart(2, '0') + ':00']);
    }
    if (i % 5) {
      attrs.push(['Latitude', (36 + next() * 24).toFixed(5)], ['Longitude', (-9 + next() * 35).toFixed(5)]);
    }
    lines.push('{' + attrs.map(([k, v]) => k + ':"' + v + '"').join(',') + '}');
  }
  const catalogue =
    '// -*- Mode: java -*-\n// Do not modify this file, or else Vistrelo might not be able to use it\n' +
    "var msg_result = 'OK';\nvar versionNumber = 6;\nvar photos = \n[\n\n" + lines.join(',\n') + '\n];\n';
  fs.writeFileSync(path.join(dir, 'photocatalogue.js'), catalogue.replace(/\n/g, '\r\n'));
  fs.copyFileSync(path.join(seed, 'gallery.html'), path.join(dir, 'gallery.html'));
  fs.symlinkSync(fs.readlinkSync(path.join(seed, 'lib')), path.join(dir, 'lib'));
  fs.symlinkSync(path.join(seed, 'cgi'), path.join(dir, 'cgi'));
  return dir;
}

// Installed before the page's own scripts: when the first screen of thumbnails is shown,
// and every long task.
function probe() {
  window.vlBench = { longest: 0, thumbsShown: null };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.vlBench.longest = Math.max(window.vlBench.longest, entry.duration);
  }).observe({ type: 'longtask', buffered: true });
  const watch = () => {
    const images = [...document.querySelectorAll('.grid img')];
    const grid = document.querySelector('.grid');
    if (grid && images.length) {
      const bottom = grid.getBoundingClientRect().bottom;
      const inView = images.filter((image) => image.getBoundingClientRect().top < bottom);
      if (inView.length && inView.every((image) => image.complete && image.naturalWidth > 0)) {
        window.vlBench.thumbsShown = performance.now();
        return;
      }
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
}

async function measure(server, dir) {
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  try {
    const { page } = browser;
    await page.addInitScript(probe);
    await page.goto(server.pageUrl(dir));
    await page.waitForFunction(() => window.vlBench.thumbsShown !== null && performance.getEntriesByName('vl-markers-ready').length > 0, null, { timeout: 120000 });
    const opened = await page.evaluate(() => ({
      thumbs: window.vlBench.thumbsShown,
      markers: performance.getEntriesByName('vl-markers-ready')[0].startTime,
      loading: window.vlBench.longest,
    }));
    // Scroll the grid from top to bottom, a screen a frame.
    await page.evaluate(() => (window.vlBench.longest = 0));
    await page.evaluate(async () => {
      const grid = document.querySelector('.grid');
      while (grid.scrollTop + grid.clientHeight < grid.scrollHeight - 1) {
        grid.scrollTop += grid.clientHeight;
        await new Promise((resolve) => requestAnimationFrame(resolve));
      }
      await new Promise((resolve) => setTimeout(resolve, 300));
    });
    const scrolling = await page.evaluate(() => window.vlBench.longest);
    // Zoom the map in and out, step by step, with its animations.
    await page.evaluate(() => (window.vlBench.longest = 0));
    await page.evaluate(async () => {
      const map = VL.page.map.map;
      const start = map.getZoom();
      const step = (zoom) => new Promise((resolve) => {
        map.once('zoomend', () => setTimeout(resolve, 50));
        map.setZoom(zoom);
      });
      for (let z = start + 1; z <= start + 5; z++) await step(z);
      for (let z = start + 4; z >= start; z--) await step(z);
      await new Promise((resolve) => setTimeout(resolve, 300));
    });
    const zooming = await page.evaluate(() => window.vlBench.longest);
    return { ...opened, scrolling, zooming };
  } finally {
    await browser.close();
  }
}

if (import.meta.url === 'file://' + path.resolve(process.argv[1])) await main();

async function main() {
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => (value < 50 ? '<50' : Math.round(value)) + ' ms';
const server = await startServer();
try {
  for (const size of process.argv.slice(2).map(Number)) {
    const dir = generateAlbum(size);
    try {
      const results = [];
      for (let i = 0; i < runs; i++) results.push(await measure(server, dir));
      const pick = (key) => median(results.map((r) => r[key]));
      console.log(
        `${size} photos (median of ${runs}): first thumbnails ${Math.round(pick('thumbs'))} ms, markers ready ${Math.round(pick('markers'))} ms, ` +
          `longest task while loading ${ms(pick('loading'))}, while scrolling ${ms(pick('scrolling'))}, while zooming ${ms(pick('zooming'))}`,
      );
    } finally {
      removeDir(dir);
    }
  }
} finally {
  await server.stop();
}
}
