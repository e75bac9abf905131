// Generates albums, opens each through the real server and measures the page (see run.sh).
import path from 'node:path';
import { generateAlbum, openBrowser, removeDir, startServer } from '../../tests/page/harness.mjs';

const runs = Number(process.env.RUNS || 3);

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
  // A filter or sort switch: from the user's click or choice until the frame after the grid
  // and the map both show its outcome (the map has no markers 'loading').
  const switched = (event) => {
    if (!event.target.closest || !event.target.closest('.filters, select')) return;
    if (event.type === 'click' && !event.target.closest('.filters')) return;
    const start = event.timeStamp;
    window.vlBench.switchDone = null;
    const check = () => {
      const map = document.querySelector('.map');
      if (map && map.dataset.markers === 'loading') return requestAnimationFrame(check);
      setTimeout(() => (window.vlBench.switchDone = performance.now() - start), 0);
    };
    requestAnimationFrame(check);
  };
  addEventListener('click', switched, true);
  addEventListener('change', switched, true);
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
    // Zoom the map in and out, step by step, with its animations: each step timed from the
    // zoom asked for to the first frame drawn after the clusters of the new zoom are made.
    await page.evaluate(() => (window.vlBench.longest = 0));
    const steps = await page.evaluate(async () => {
      const map = VL.page.map.map;
      const start = map.getZoom();
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const times = [];
      const step = (zoom) =>
        new Promise((resolve) => {
          const asked = performance.now();
          map.once('zoomend', async () => {
            await frame();
            await frame();
            times.push(performance.now() - asked);
            setTimeout(resolve, 50);
          });
          map.setZoom(zoom);
        });
      for (let z = start + 1; z <= start + 5; z++) await step(z);
      for (let z = start + 4; z >= start; z--) await step(z);
      await new Promise((resolve) => setTimeout(resolve, 300));
      return times;
    });
    const zooming = await page.evaluate(() => window.vlBench.longest);
    // Every filter in turn and back to all, then the sort by name and back by date.
    const switches = async (steps) => {
      const times = [];
      let longest = 0;
      for (const step of steps) {
        await page.evaluate(() => {
          window.vlBench.longest = 0;
          window.vlBench.switchDone = null;
        });
        await step();
        await page.waitForFunction(() => window.vlBench.switchDone !== null, null, { timeout: 60000 });
        await page.waitForTimeout(200);
        const result = await page.evaluate(() => [window.vlBench.switchDone, window.vlBench.longest]);
        times.push(result[0]);
        longest = Math.max(longest, result[1]);
      }
      return { time: Math.max(...times), longest };
    };
    const filterKeys = ['noplace', 'place', 'nocaption', 'undated', 'all'];
    const filter = await switches(filterKeys.map((key) => () => page.click('[data-filter="' + key + '"]')));
    const sort = await switches(['name', 'date'].map((value) => () => page.selectOption('select', value)));
    const zoomStep = Math.max(...steps);
    return { ...opened, scrolling, zooming, zoomStep, filter: filter.time, filterTask: filter.longest, sort: sort.time, sortTask: sort.longest };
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
        const range = (key) => {
          const values = results.map((r) => Math.round(r[key]));
          return ' (' + Math.min(...values) + '-' + Math.max(...values) + ')';
        };
        console.log(
          `${size} photos (median of ${runs}, range): first thumbnails ${Math.round(pick('thumbs'))} ms${range('thumbs')}, markers ready ${Math.round(pick('markers'))} ms${range('markers')}, ` +
            `longest task while loading ${ms(pick('loading'))}, while scrolling ${ms(pick('scrolling'))}, while zooming ${ms(pick('zooming'))}; slowest zoom step ${Math.round(pick('zoomStep'))} ms${range('zoomStep')}`,
        );
        console.log(
          `${size} photos (slowest switch of a run, median of ${runs}, range): filter ${Math.round(pick('filter'))} ms${range('filter')}, longest task ${ms(pick('filterTask'))}${range('filterTask')}; ` +
            `sort ${Math.round(pick('sort'))} ms${range('sort')}, longest task ${ms(pick('sortTask'))}${range('sortTask')}`,
        );
      } finally {
        removeDir(dir);
      }
    }
  } finally {
    await server.stop();
  }
}
