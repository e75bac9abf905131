// The album page's views together, in Chromium through the real server: the map and the grid
// follow each other, a phone-sized screen reaches every toolbar action through its menu, and
// the smaller promises of the page (right-to-left captions, a dismissable tiles notice, the
// photo view's file time after a save, the grid following the photo view, no favicon asked).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, makeAlbum, openBrowser, removeDir, scratchDir, screenshotDir, screenshots, startServer, vistrelo } from './harness.mjs';

// Two photos a street apart in Paris (one cluster until zoomed in), one in Rome, one without a
// place whose caption is Hebrew.
const places = {
  'paris1.jpg': [48.8566, 2.3522],
  'paris2.jpg': [48.8571, 2.3531],
  'rome.jpg': [41.9028, 12.4964],
};
const rtlCaption = 'שלום עולם';

function linkedAlbum() {
  const names = [...Object.keys(places), 'unplaced.jpg'];
  const dir = makeAlbum(Object.fromEntries(names.map((name) => [name, 'Canon_40D.jpg'])), { thumbs: false, captions: { 'unplaced.jpg': rtlCaption } });
  for (const [name, [lat, lng]] of Object.entries(places)) {
    vistrelo(['-Latitude=', String(lat), '-Longitude=', String(lng), path.join(dir, name)]);
  }
  // An old file time, so that a save is seen to change it.
  const old = new Date('2001-02-03T04:05:06Z');
  fs.utimesSync(path.join(dir, 'rome.jpg'), old, old);
  vistrelo(['-thumbs', dir]);
  return dir;
}

const gridNames = (page) => page.evaluate(() => VL.page.grid.list().map((photo) => photo.name));

function moveTo(page, lat, lng, zoom) {
  return page.evaluate(
    ([lat, lng, zoom]) =>
      new Promise((resolve) => {
        const map = VL.page.map.map;
        map.once('moveend', () => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        map.setView([lat, lng], zoom, { animate: false });
      }),
    [lat, lng, zoom],
  );
}

// What the map draws for a photo: its own marker or the cluster it is in, with the classes
// the page gave it and whether it is inside the map's view.
function drawnFor(page, name) {
  return page.evaluate((name) => {
    const view = VL.page.map;
    const marker = view.markers.get(name);
    const layer = marker && view.cluster.getVisibleParent(marker);
    const icon = layer && layer.getElement();
    if (!icon) return null;
    return { own: layer === marker, classes: [...icon.classList], inView: view.map.getBounds().contains(layer.getLatLng()) };
  }, name);
}

test('the album page views', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const album = linkedAlbum();
  // A desktop of the test's own, with no application for KML files: no Google Earth.
  const desktop = scratchDir('vl-page-desktop');
  const server = await startServer({
    env: { HOME: desktop, XDG_DATA_HOME: path.join(desktop, 'data'), XDG_CONFIG_HOME: path.join(desktop, 'config'), XDG_DATA_DIRS: path.join(desktop, 'none') },
  });
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  const { page } = browser;
  const missing = [];
  page.on('response', (response) => {
    if (response.status() === 404) missing.push(response.url());
  });
  t.after(async () => {
    await browser.close();
    await server.stop();
    removeDir(album);
    removeDir(desktop);
  });
  const grid = page.getByRole('listbox', { name: 'Photos' });
  const cell = (name) => grid.getByRole('option', { name, exact: true });
  await page.goto(server.pageUrl(album));
  await page.getByRole('button', { name: 'Make previews' }).waitFor();
  await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '3');

  await t.test('a selected photo is highlighted on the map, and the map flies to it', async () => {
    await moveTo(page, 45, 7, 4);
    assert.equal((await drawnFor(page, 'paris1.jpg')).own, false, 'Paris is one cluster at this zoom');
    for (const name of ['paris1.jpg', 'rome.jpg']) {
      await cell(name).click();
      await page.getByRole('button', { name: 'Show on the map' }).click();
      await page.waitForFunction((name) => {
        const marker = VL.page.map.markers.get(name);
        return marker.getElement() && VL.page.map.map.getBounds().contains(marker.getLatLng());
      }, name);
      const drawn = await drawnFor(page, name);
      assert.ok(drawn.own && drawn.inView, name + ' is drawn on its own, in view');
      assert.ok(drawn.classes.includes('selected'), name + ' is highlighted: ' + drawn.classes);
      const other = await drawnFor(page, name === 'rome.jpg' ? 'paris1.jpg' : 'rome.jpg');
      assert.ok(!other || !other.classes.includes('selected'), 'only the selected photo is highlighted');
    }
    // A selection without a place says so instead of moving the map.
    await cell('unplaced.jpg').click();
    await page.getByRole('button', { name: 'Show on the map' }).click();
    await page.locator('p.status').getByText('No selected photo has a place on the map yet.').waitFor();
    await page.getByRole('button', { name: 'Clear selection' }).click();
  });

  await t.test('the grid shows only what the map shows, and follows the map', async () => {
    const only = page.getByRole('button', { name: 'Only what the map shows' });
    await moveTo(page, 41.9, 12.5, 10);
    await only.click();
    assert.equal(await only.getAttribute('aria-pressed'), 'true');
    assert.deepEqual(await gridNames(page), ['rome.jpg']);
    await grid.getByRole('option').first().waitFor();
    assert.deepEqual(await grid.getByRole('option').evaluateAll((nodes) => nodes.map((node) => node.getAttribute('aria-label'))), ['rome.jpg']);
    await moveTo(page, 48.8568, 2.3526, 15);
    assert.deepEqual((await gridNames(page)).sort(), ['paris1.jpg', 'paris2.jpg']);
    // Past the date line the map's longitudes run beyond 180: Paris is still found.
    await moveTo(page, 48.8568, 2.3526 + 360, 15);
    assert.deepEqual((await gridNames(page)).sort(), ['paris1.jpg', 'paris2.jpg']);
    await moveTo(page, -40, -120, 8);
    assert.deepEqual(await gridNames(page), []);
    assert.match(await page.locator('.grid-empty').textContent(), /where the map shows/);
    await only.click();
    assert.equal(await only.getAttribute('aria-pressed'), 'false');
    assert.equal((await gridNames(page)).length, 4);
  });

  await t.test('hovering a grid cell highlights its marker or its cluster', async () => {
    await moveTo(page, 45, 7, 4);
    const hovered = async (name) => (await drawnFor(page, name)).classes.includes('hovered');
    await cell('rome.jpg').hover();
    assert.ok(await hovered('rome.jpg'), 'the marker');
    assert.ok(!(await hovered('paris1.jpg')));
    await cell('paris2.jpg').hover();
    assert.ok(await hovered('paris2.jpg'), 'the cluster');
    assert.ok(!(await hovered('rome.jpg')), 'the marker before lets go');
    await page.locator('.map').hover({ position: { x: 5, y: 300 } });
    assert.ok(!(await hovered('paris2.jpg')), 'leaving the grid lets go');
    await screenshots(page, 'linked-views');
  });

  await t.test('a 400 x 800 screen reaches every toolbar action through its menu', async () => {
    const size = page.viewportSize();
    await page.setViewportSize({ width: 400, height: 800 });
    const menu = page.getByRole('button', { name: 'Menu' });
    const noSideScroll = () => page.evaluate(() => document.scrollingElement.scrollWidth <= 400);
    assert.equal(await page.getByRole('button', { name: 'Rebuild' }).isVisible(), false, 'the tools are folded away');
    await menu.click();
    assert.equal(await menu.getAttribute('aria-expanded'), 'true');
    fs.mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, 'narrow-menu-400x800.png') });
    // Each action, taken from the menu: it is on screen, whole, and does what it says.
    const inReach = async (control) => {
      if (!(await control.isVisible())) await menu.click();
      const box = await control.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 400 && box.y >= 0 && box.y + box.height <= 800, 'in reach: ' + JSON.stringify(box));
      return control;
    };
    const filters = [
      ['All', 4],
      ['Without a place', 1],
      ['With a place', 3],
      ['Without a caption', 3],
      ['Undated', 0],
    ];
    for (const [label, count] of filters.slice(1).concat([filters[0]])) {
      await (await inReach(page.getByRole('button', { name: new RegExp('^' + label + ' ') }))).click();
      assert.equal((await gridNames(page)).length, count, label);
    }
    await (await inReach(page.getByLabel('Sort by'))).selectOption('name');
    assert.deepEqual(await gridNames(page), ['paris1.jpg', 'paris2.jpg', 'rome.jpg', 'unplaced.jpg']);
    const actions = [
      ['Select all shown', () => page.getByText('4 selected').waitFor(), 'stays open'],
      ['Show on the map', () => page.waitForFunction(() => VL.page.map.map.getZoom() > 2)],
      [
        'Edit selected…',
        async () => {
          await page.getByRole('dialog').waitFor();
          await page.keyboard.press('Escape');
        },
      ],
      ['Clear selection', () => page.waitForFunction(() => VL.page.state.selection.size === 0), 'stays open'],
      [
        'Only what the map shows',
        async () => {
          assert.ok(await page.evaluate(() => VL.page.grid.area !== null), 'the grid follows the map');
          await menu.click();
          await page.getByRole('button', { name: 'Only what the map shows' }).click();
        },
      ],
      [
        'Make previews',
        () =>
          page
            .locator('p.status')
            .getByText(/^Made previews: 4 photos/)
            .waitFor({ timeout: 60000 }),
      ],
      [
        'Rebuild',
        () =>
          page
            .locator('p.status')
            .getByText(/^Rebuilt the album: 4 photos/)
            .waitFor({ timeout: 60000 }),
      ],
      ['Map settings…', () => page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click()],
    ];
    for (const [label, effect, staysOpen] of actions) {
      await (await inReach(page.getByRole('button', { name: label, exact: true }))).click();
      await effect();
      assert.equal(await menu.getAttribute('aria-expanded'), staysOpen ? 'true' : 'false', 'the menu after ' + label);
    }
    assert.ok(await noSideScroll(), 'nothing is reached by scrolling sideways');
    await page.setViewportSize(size);
    // The grid lays its cells out again at the new width before it is clicked.
    await page.waitForFunction(() => VL.page.grid.columns > 2);
  });

  await t.test('a right-to-left caption is shown right to left', async () => {
    await cell('unplaced.jpg').dblclick();
    await page.getByRole('dialog').getByRole('heading', { name: 'unplaced.jpg' }).waitFor();
    const caption = page.getByRole('dialog').getByLabel('Caption');
    assert.equal(await caption.inputValue(), rtlCaption);
    assert.equal(await caption.getAttribute('dir'), 'auto');
    assert.ok(await caption.evaluate((node) => node.matches(':dir(rtl)')), 'read right to left');
    await page.keyboard.press('Escape');
  });

  await t.test('the photo view follows a save and the grid follows the photo view', async () => {
    const view = page.getByRole('dialog');
    await cell('paris1.jpg').dblclick();
    await view.getByRole('button', { name: 'Next' }).click();
    await view.getByRole('heading', { name: 'paris2.jpg' }).waitFor();
    await view.getByRole('button', { name: 'Next' }).click();
    await view.getByRole('heading', { name: 'rome.jpg' }).waitFor();
    const modified = view.locator('dt:text-is("Modified") + dd');
    const before = await modified.textContent();
    assert.match(before, /2001/);
    await view.getByLabel('Caption').fill('Piazza');
    await view.getByRole('button', { name: 'Save' }).click();
    await view.getByText('Saved in rome.jpg.').waitFor();
    const after = await modified.textContent();
    assert.ok(after !== before && !/2001/.test(after), 'Modified went from ' + before + ' to ' + after);
    await view.getByRole('button', { name: 'Previous' }).click();
    await view.getByRole('heading', { name: 'paris2.jpg' }).waitFor();
    await view.getByRole('button', { name: 'Close' }).click();
    assert.equal(await grid.evaluate((node) => document.getElementById(node.getAttribute('aria-activedescendant')).getAttribute('aria-label')), 'paris2.jpg');
  });

  await t.test('the Google Earth buttons say before any click that it is not installed', async () => {
    const view = page.getByRole('dialog');
    for (const name of ['rome.jpg', 'unplaced.jpg']) {
      await cell(name).dblclick();
      await view.getByRole('heading', { name }).waitFor();
      await view.getByText('Google Earth is not installed on this computer (no application opens KML files).').waitFor();
      for (const control of [
        view.getByRole('button', { name: 'Show in Google Earth' }),
        view.getByRole('button', { name: 'Take the place from Google Earth' }),
        view.getByLabel('Keep Google Earth on top'),
      ]) {
        assert.ok(await control.isDisabled(), name);
      }
      await view.getByRole('button', { name: 'Close' }).click();
    }
  });

  await t.test('the tiles notice can be dismissed', async () => {
    await page.route(/tile\.openstreetmap\.org/, (route) => route.abort('internetdisconnected'));
    const notice = page.locator('.map-notice');
    await page.evaluate(() => {
      VL.setTileAddress('https://tile.openstreetmap.org/{z}/{x}/{y}.png?again');
      VL.page.map.setBaseMap();
    });
    await notice.waitFor();
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await moveTo(page, 10, 10, 6);
    await page.waitForTimeout(300);
    assert.equal(await notice.isVisible(), false, 'dismissed, it stays away as more tiles fail');
    await page.unroute(/tile\.openstreetmap\.org/);
  });

  await t.test('nothing the page asks for is missing, a favicon included', async () => {
    // Browsers ask for /favicon.ico unless the page names an icon of its own.
    const icon = () => page.evaluate(() => document.querySelector('link[rel~="icon"]')?.href);
    await page.goto(server.origin + '/');
    assert.match(await icon(), /^data:/, 'the start page');
    await page.goto(server.pageUrl(album));
    assert.match(await icon(), /^data:/, 'the album page');
    await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '3');
    assert.deepEqual(missing, []);
    assert.deepEqual(browser.errors, []);
    assert.deepEqual(browser.refused, []);
  });
});
