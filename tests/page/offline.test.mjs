// The map without a network, in Chromium through the real server with every outside request
// refused: the offline map drawn (land read from its canvas at a world zoom and at a zoom of
// the detailed data) when no tile can be loaded, from disk too, and when chosen in the
// settings, and a place
// found by its name (accents, case, other scripts), flown to, and the selected photos placed
// there, read back with exiftool, and undone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, exiftool, fileUrl, makeAlbum, openBrowser, removeDir, screenshots, startServer } from './harness.mjs';

const noCorpus = !fs.existsSync(corpusDir) && 'no corpus';

// Changes the view and waits until the offline map has drawn the zoom's scale.
function moveTo(page, lat, lng, zoom) {
  return page.evaluate(
    async ([lat, lng, zoom]) => {
      const view = VL.page.map;
      const moved = new Promise((resolve) => view.map.once('moveend', resolve));
      view.map.setView([lat, lng], zoom, { animate: false });
      await moved;
      await view.offline.update();
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return view.offline.scale;
    },
    [lat, lng, zoom],
  );
}

// The colour the offline map's canvas holds where each place projects ([r, g, b, alpha]).
function canvasColours(page, places) {
  return page.evaluate((places) => {
    const map = VL.page.map.map;
    const canvas = map.getPane('vl-basemap').querySelector('canvas');
    if (!canvas) return null;
    const rect = canvas.getBoundingClientRect();
    const box = map.getContainer().getBoundingClientRect();
    const context = canvas.getContext('2d');
    return places.map(([lat, lng]) => {
      const point = map.latLngToContainerPoint([lat, lng]);
      const x = Math.round(((point.x + box.left - rect.left) * canvas.width) / rect.width);
      const y = Math.round(((point.y + box.top - rect.top) * canvas.height) / rect.height);
      return [...context.getImageData(x, y, 1, 1).data];
    });
  }, places);
}

// The land's fill (#f3efe6), within a step of rounding.
const isLand = ([r, g, b, alpha]) => alpha === 255 && Math.abs(r - 0xf3) <= 2 && Math.abs(g - 0xef) <= 2 && Math.abs(b - 0xe6) <= 2;
const isSea = ([, , , alpha]) => alpha === 0;

// Inland points far from any border and open sea, off the graticule, for each zoom looked at.
const views = [
  {
    zoom: 3,
    at: [47, 10],
    land: [
      [47, 2.5],
      [51, 21],
      [40.5, -4],
    ],
    sea: [
      [45, -25],
      [35, 18],
    ],
  },
  {
    zoom: 7,
    at: [45.9, 6.9],
    land: [
      [45.9, 6.9],
      [46.5, 8],
      [45.2, 5.6],
    ],
    sea: [],
  },
  { zoom: 8, at: [43.3, 5.4], land: [[43.6, 5.2]], sea: [[42.9, 5.4]] },
];

async function assertDrawn(page) {
  for (const { zoom, at, land, sea } of views) {
    const scale = await moveTo(page, at[0], at[1], zoom);
    assert.equal(scale, zoom >= 5 ? '10m' : '50m', 'the scale drawn at zoom ' + zoom);
    const colours = await canvasColours(page, [...land, ...sea]);
    assert.ok(colours, 'the offline map has a canvas');
    colours.slice(0, land.length).forEach((colour, i) => assert.ok(isLand(colour), 'land at ' + land[i] + ' (zoom ' + zoom + ') is ' + colour));
    colours.slice(land.length).forEach((colour, i) => assert.ok(isSea(colour), 'sea at ' + sea[i] + ' (zoom ' + zoom + ') is ' + colour));
  }
}

test('the offline map, shown when tiles fail and when chosen', { skip: noCorpus }, async (t) => {
  const album = makeAlbum({ 'rome.jpg': 'Apple_iPhone_4.jpg', 'alps.jpg': 'Canon_40D.jpg' });
  const server = await startServer();
  t.after(async () => {
    await server.stop();
    removeDir(album);
  });

  await t.test('tiles that cannot be loaded give way to the offline map', async () => {
    const browser = await openBrowser({ allowedOrigins: [server.origin], tiles: 'refused' });
    const { page } = browser;
    try {
      await page.goto(server.pageUrl(album));
      await page.getByRole('status').getByText('Map tiles cannot be loaded (no network, or the tile address is wrong): the offline map is shown.').waitFor();
      await assertDrawn(page);
      // Country names and Natural Earth's credit are on the map.
      const map = page.getByRole('region', { name: 'Map' });
      await map.getByText('Italy', { exact: true }).waitFor();
      await map.getByText(/Natural Earth/).waitFor();
      // No tile is asked for once none could be had.
      const asked = browser.tiles;
      await moveTo(page, 30, 40, 4);
      assert.equal(browser.tiles, asked);
      await screenshots(page, 'offline-map');
      assert.deepEqual(browser.refused, []);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  await t.test('an album opened from disk draws it too, and says why it cannot search places', async () => {
    const browser = await openBrowser({ tiles: 'refused' });
    const { page } = browser;
    try {
      await page.goto(fileUrl(path.join(album, 'gallery.html')));
      await page.getByText(/the offline map is shown\.$/).waitFor();
      await assertDrawn(page);
      await page.getByRole('combobox', { name: 'Find a place' }).fill('Paris');
      await page.getByText('Places cannot be searched: a page opened from disk cannot read the place list; open the album through Vistrelo’s server.').waitFor();
      assert.deepEqual(browser.refused, []);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });

  await t.test('chosen in the map settings, it asks for no tiles at all', async () => {
    const browser = await openBrowser({ allowedOrigins: [server.origin] });
    const { page } = browser;
    try {
      await page.goto(server.pageUrl(album));
      await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '1');
      assert.ok(browser.tiles > 0, 'tiles are asked for before');
      await page.getByRole('button', { name: 'Map settings…' }).click();
      const settings = page.getByRole('dialog', { name: 'Map settings' });
      await settings.getByLabel('Offline map').check();
      assert.equal(await settings.getByLabel('Map tile address').isDisabled(), true);
      await settings.getByRole('button', { name: 'Save' }).click();
      const asked = browser.tiles;
      await assertDrawn(page);
      assert.equal(browser.tiles, asked);
      assert.equal(await page.locator('.map-notice').isHidden(), true);
      // Kept for the next opening, which asks for no tile from the start.
      await page.reload();
      await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '1');
      await assertDrawn(page);
      assert.equal(browser.tiles, asked);
      // Tiles again, once unchosen.
      await page.getByRole('button', { name: 'Map settings…' }).click();
      await settings.getByLabel('Offline map').uncheck();
      await settings.getByRole('button', { name: 'Save' }).click();
      await page.waitForFunction(() => document.querySelectorAll('.leaflet-tile-loaded').length > 0);
      assert.ok(browser.tiles > asked);
      assert.equal(await page.evaluate(() => VL.page.map.map.getContainer().classList.contains('offline-map')), false);
      assert.deepEqual(browser.refused, []);
      assert.deepEqual(browser.errors, []);
    } finally {
      await browser.close();
    }
  });
});

test('finding a place by its name and placing photos there', { skip: noCorpus }, async (t) => {
  // rome.jpg has a place of its own; the others have none.
  const album = makeAlbum({ 'rome.jpg': 'Apple_iPhone_4.jpg', 'alps.jpg': 'Canon_40D.jpg', 'ricoh.jpg': 'Ricoh_Caplio_RR330.jpg' });
  const server = await startServer();
  const browser = await openBrowser({ allowedOrigins: [server.origin], tiles: 'refused' });
  const { page } = browser;
  t.after(async () => {
    await browser.close();
    await server.stop();
    removeDir(album);
  });
  const field = page.getByRole('combobox', { name: 'Find a place' });
  const options = page.getByRole('listbox', { name: 'Places' }).getByRole('option');
  const suggestions = async (text) => {
    await field.fill(text);
    await page.waitForFunction((text) => document.querySelector('.place-list').dataset.query === text, text);
    return options.allTextContents();
  };
  await page.goto(server.pageUrl(album));
  await page.getByRole('listbox', { name: 'Photos' }).getByRole('option').nth(2).waitFor();

  await t.test('suggestions, best first, whatever the accents, case and script', async () => {
    const cases = [
      // A prefix; its first place is the one whose whole name it is.
      { typed: 'Chamon', first: 'Chamonix-Mont-Blanc, Auvergne-Rhône-Alpes, France' },
      { typed: 'Cham', first: 'Cham, Zug, Switzerland', all: /^Cham/ },
      // Without the accents, in other letters' case, with letters no decomposition removes.
      { typed: 'zurich', first: 'Zürich, Switzerland' },
      { typed: 'LODZ', first: 'Łódź, Łódź Voivodeship, Poland' },
      { typed: 'sant julia de l', first: 'Sant Julià de Lòria, Andorra' },
      // A word of the name, hyphens typed as spaces.
      { typed: 'mont blanc', first: 'Chamonix-Mont-Blanc, Auvergne-Rhône-Alpes, France' },
      // Other scripts, where the data has them.
      { typed: 'октябр', first: 'Октябрьский, Minsk, Belarus' },
      { typed: 'سيدي', first: 'Sidi Senoussi سيدي سنوسي, Tlemcen, Algeria' },
      { typed: 'Μαξιμιανουπ', first: 'Mosynopolis, Maximianopolis, Μαξιμιανούπολις, East Macedonia and Thrace, Greece' },
    ];
    for (const { typed, first, all } of cases) {
      const shown = await suggestions(typed);
      assert.equal(shown[0], first, typed + ': ' + shown.join(' | '));
      if (all) {
        assert.equal(shown.length, 10, typed);
        for (const label of shown) assert.match(label, all, typed);
      }
    }
    await page.getByText('Place names © GeoNames, CC BY 4.0').first().waitFor();
    await suggestions('Cham');
    await screenshots(page, 'place-search');
    assert.deepEqual(await suggestions('xqzzyv'), []);
    await page.getByText('No place of that name.').waitFor();
  });

  await t.test('a place chosen is flown to, and the selected photos placed there and undone', async () => {
    const grid = page.getByRole('listbox', { name: 'Photos' });
    await grid.getByRole('option', { name: 'alps.jpg' }).click();
    await grid.getByRole('option', { name: 'ricoh.jpg' }).click({ modifiers: ['Control'] });
    await suggestions('Chamonix');
    // The keyboard's way: down to the first suggestion, Enter.
    await field.press('ArrowDown');
    await field.press('Enter');
    const place = page.getByRole('button', { name: 'Place the 2 selected photos here' });
    await place.waitFor();
    const centre = await page.evaluate(() => VL.page.map.map.getCenter());
    assert.ok(Math.abs(centre.lat - 45.92375) < 0.01 && Math.abs(centre.lng - 6.86933) < 0.01, 'the map is at Chamonix: ' + JSON.stringify(centre));
    assert.ok((await page.evaluate(() => VL.page.map.map.getZoom())) >= 12);
    await screenshots(page, 'place-found');
    await place.click();
    await page
      .locator('p.status')
      .getByText(/^Placed 2 photos at 45\.92375, 6\.86933\.$/)
      .waitFor();
    for (const name of ['alps.jpg', 'ricoh.jpg']) {
      const tags = exiftool(path.join(album, name));
      assert.ok(Math.abs(tags.GPSLatitude - 45.92375) < 1e-6, name + ' latitude ' + tags.GPSLatitude);
      assert.ok(Math.abs(tags.GPSLongitude - 6.86933) < 1e-6, name + ' longitude ' + tags.GPSLongitude);
    }
    const rome = exiftool(path.join(album, 'rome.jpg'));
    assert.ok(Math.abs(rome.GPSLatitude - 45.92375) > 1, 'the photo not selected keeps its place');
    await page.getByRole('button', { name: 'Undo', exact: true }).click();
    await page.locator('p.status').getByText('Undone: 2 photos are as before.').waitFor();
    for (const name of ['alps.jpg', 'ricoh.jpg']) assert.equal(exiftool(path.join(album, name)).GPSLatitude, undefined, name);
  });

  await t.test('with nothing selected, the place offers no placing until photos are selected', async () => {
    await page.getByRole('button', { name: 'Clear selection' }).click();
    await suggestions('Zürich');
    await options.first().click();
    const place = page.getByRole('button', { name: 'Place the selected photos here' });
    await place.waitFor();
    assert.equal(await place.isDisabled(), true);
    await page.getByRole('listbox', { name: 'Photos' }).getByRole('option', { name: 'ricoh.jpg' }).click();
    assert.equal(await page.getByRole('button', { name: 'Place the 1 selected photo here' }).isDisabled(), false);
    assert.deepEqual(browser.refused, []);
    assert.deepEqual(browser.errors, []);
  });
});
