// The names of the photos' places in the album page: the grid's tooltips, the photo view's
// line with its credit, the filter by country and place, the order by place, and the names
// written into a selection of photos, as exiftool reads them back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, makeAlbum, openBrowser, removeDir, run, screenshots, sourceDir, startServer } from './harness.mjs';

const skip = (!fs.existsSync(corpusDir) && 'no corpus') || (!fs.existsSync(path.join(sourceDir, 'lib/vl_names_places.tsv')) && 'no place names data (the build makes it)');

function locationOnDisk(file) {
  const out = run('exiftool', ['-j', '-XMP-photoshop:City', '-XMP-photoshop:State', '-XMP-photoshop:Country', '-XMP-iptcCore:CountryCode', '-XMP-dc:Description', file]);
  const entry = JSON.parse(out)[0];
  delete entry.SourceFile;
  return entry;
}

test('place names: tooltips, the photo view, the filters, and writing them into photos', { skip }, async (t) => {
  const album = makeAlbum(
    {
      'rome.jpg': 'Apple_iPhone_4.jpg',
      'arezzo.jpg': 'gps_DSCN0010.jpg',
      'paris.jpg': 'FujiFilm_FinePixS2Pro.jpg',
      'unplaced.jpg': 'Canon_40D.jpg',
      'boat.jpg': 'Canon_40D.jpg',
    },
    { captions: { 'arezzo.jpg': 'Piazza Grande' } },
  );
  t.after(() => removeDir(album));
  const server = await startServer();
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  t.after(async () => {
    await browser.close();
    await server.stop();
  });
  const { page, refused, errors } = browser;
  await page.goto(server.pageUrl(album));
  const grid = page.getByRole('listbox', { name: 'Photos' });
  const cell = (name) => grid.getByRole('option', { name, exact: true });
  await cell('rome.jpg').waitFor();

  // The grid's tooltips, once the names came.
  await page.waitForFunction(() => document.querySelector('.cell[aria-label="rome.jpg"]').title !== '');
  assert.equal(await cell('rome.jpg').getAttribute('title'), 'Testaccio, Italy');
  assert.equal(await cell('arezzo.jpg').getAttribute('title'), 'Arezzo, Italy');
  assert.equal(await cell('paris.jpg').getAttribute('title'), 'Paris 16 Passy, France');
  assert.equal(await cell('unplaced.jpg').getAttribute('title'), null);
  await page.getByText('Place names © GeoNames, CC BY 4.0').first().waitFor();

  // A photo placed on the page is named as soon as its write is stored: out at sea.
  const placed = await page.evaluate(() => VL.page.writeTags('boat.jpg', { Latitude: '30.00000', Longitude: '-40.00000' }));
  assert.equal(placed.ok, true, placed.message);
  await page.waitForFunction(() => document.querySelector('.cell[aria-label="boat.jpg"]').title === 'At sea');

  // The photo view: the name, its credit, and its writing button.
  await cell('arezzo.jpg').dblclick();
  const view = page.getByRole('dialog');
  await view.locator('.place-name', { hasText: 'Arezzo, Italy' }).waitFor();
  await view.getByText('Place names © GeoNames, CC BY 4.0').waitFor();
  assert.equal(await view.getByRole('button', { name: 'Write the place names into the photo' }).isVisible(), true);
  await screenshots(page, 'placenames-view');
  await view.getByRole('button', { name: 'Close' }).click();
  await view.waitFor({ state: 'hidden' });

  // The filter by country, then by place within it.
  const country = page.getByLabel('Country', { exact: true });
  const options = await country.locator('option').allTextContents();
  assert.deepEqual(options, ['All countries', 'France (1)', 'Italy (2)', 'At sea (1)']);
  await country.selectOption('Italy');
  const shownNames = () => page.evaluate(() => VL.page.state.shown().map((photo) => photo.name));
  assert.deepEqual((await shownNames()).sort(), ['arezzo.jpg', 'rome.jpg']);
  assert.equal(await grid.locator('[role=option]').count(), 2);
  await page.getByLabel('Place', { exact: true }).selectOption('Arezzo, Italy (1)');
  assert.deepEqual(await shownNames(), ['arezzo.jpg']);
  await country.selectOption('');
  assert.equal((await shownNames()).length, 5);
  // The order by place: by country, then by place; photos without a name last.
  await page.getByLabel('Sort by', { exact: true }).selectOption('place');
  assert.deepEqual(await shownNames(), ['paris.jpg', 'arezzo.jpg', 'rome.jpg', 'boat.jpg', 'unplaced.jpg']);
  await screenshots(page, 'placenames-grid');

  // Writing the names of a selection: the photo at sea and the one without a place are
  // skipped, saying why; the others hold the names, their caption kept.
  const before = fs.readFileSync(path.join(album, 'boat.jpg'));
  await page.evaluate(() => VL.page.state.selectAllShown());
  await page.getByRole('button', { name: 'Write place names' }).click();
  const status = page.locator('.status');
  await page.waitForFunction(() => /^Wrote the place names/.test(document.querySelector('.status').textContent));
  const said = await status.textContent();
  assert.match(said, /^Wrote the place names of 3 photos\./);
  assert.match(said, /Skipped, its place is at sea: boat\.jpg\./);
  assert.match(said, /Skipped, it has no place: unplaced\.jpg\./);
  assert.deepEqual(locationOnDisk(path.join(album, 'arezzo.jpg')), {
    City: 'Arezzo',
    State: 'Tuscany',
    Country: 'Italy',
    CountryCode: 'IT',
    Description: 'Piazza Grande',
  });
  assert.deepEqual(locationOnDisk(path.join(album, 'paris.jpg')), { City: 'Paris 16 Passy', State: 'Île-de-France', Country: 'France', CountryCode: 'FR' });
  assert.equal(locationOnDisk(path.join(album, 'rome.jpg')).City, 'Testaccio');
  assert.deepEqual(fs.readFileSync(path.join(album, 'boat.jpg')), before);
  // The page offers no undo of the names: nothing it knows would take them back.
  assert.deepEqual(errors, []);
  assert.deepEqual(refused, []);
});

test('the grid in groups: a heading for each place or day with its count, and the keyboard across them', { skip }, async (t) => {
  const album = makeAlbum({
    'rome.jpg': 'Apple_iPhone_4.jpg',
    'rome2.jpg': 'Apple_iPhone_4.jpg',
    'arezzo.jpg': 'gps_DSCN0010.jpg',
    'paris.jpg': 'FujiFilm_FinePixS2Pro.jpg',
    'unplaced.jpg': 'Canon_40D.jpg',
    'unplaced2.jpg': 'Canon_40D.jpg',
  });
  t.after(() => removeDir(album));
  const server = await startServer();
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  t.after(async () => {
    await browser.close();
    await server.stop();
  });
  const { page, errors } = browser;
  await page.goto(server.pageUrl(album));
  const grid = page.getByRole('listbox', { name: 'Photos' });
  await grid.getByRole('option', { name: 'rome.jpg', exact: true }).waitFor();
  const groups = () => grid.getByRole('group').evaluateAll((nodes) => nodes.map((node) => node.getAttribute('aria-label')));
  const headings = () => grid.locator('.grid-heading:visible').allInnerTexts();
  const optionsOf = (name) =>
    grid
      .getByRole('group', { name, exact: true })
      .getByRole('option')
      .evaluateAll((nodes) => nodes.map((node) => node.getAttribute('aria-label')));

  // By date (the first order): a day a group, the undated ones last.
  const days = await groups();
  assert.equal(days.length, 4, days.join(' | '));
  [/2002.*, 1 photo$/, /2008.*, 2 photos$/, /2008.*, 1 photo$/, /2011.*, 2 photos$/].forEach((pattern, at) => assert.match(days[at], pattern));
  assert.deepEqual(await optionsOf(days[3]), ['rome.jpg', 'rome2.jpg']);
  // By name: no headings.
  const sort = page.getByLabel('Sort by', { exact: true });
  await sort.selectOption('name');
  assert.deepEqual(await groups(), []);
  assert.equal(await grid.getByRole('option').count(), 6);
  assert.deepEqual(await headings(), []);

  // By place, once the names came: country and town, at sea, no place, each with its count,
  // in the order of the grid; each group holds its own photos.
  await sort.selectOption('place');
  const byPlace = ['France — Paris 16 Passy, 1 photo', 'Italy — Arezzo, 1 photo', 'Italy — Testaccio, 2 photos', 'No place, 2 photos'];
  await page.waitForFunction((count) => document.querySelectorAll('.grid [role=group]').length === count, byPlace.length);
  assert.deepEqual(await groups(), byPlace);
  assert.deepEqual(
    (await headings()).map((text) => text.replace(/\s+/g, ' ')),
    ['France — Paris 16 Passy 1 photo', 'Italy — Arezzo 1 photo', 'Italy — Testaccio 2 photos', 'No place 2 photos'],
  );
  assert.deepEqual(await optionsOf('Italy — Testaccio, 2 photos'), ['rome.jpg', 'rome2.jpg']);
  assert.deepEqual(await optionsOf('No place, 2 photos'), ['unplaced.jpg', 'unplaced2.jpg']);
  // A heading takes room of its own: no cell lies under it.
  const boxes = await grid.evaluate((node) =>
    [...node.querySelectorAll('.grid-heading, [role=option]')].map((item) => {
      const box = item.getBoundingClientRect();
      return { top: box.top, bottom: box.bottom, heading: item.classList.contains('grid-heading') };
    }),
  );
  for (const heading of boxes.filter((box) => box.heading)) {
    for (const cell of boxes.filter((box) => !box.heading)) assert.ok(cell.bottom <= heading.top + 0.5 || cell.top >= heading.bottom - 0.5, 'a cell under a heading');
  }
  await screenshots(page, 'placenames-groups');

  // The keyboard goes from group to group: down keeps the column as far as the next group
  // reaches, right goes on to the next group's first photo, and the selection follows.
  const active = () => grid.evaluate((node) => document.getElementById(node.getAttribute('aria-activedescendant')).getAttribute('aria-label'));
  const selected = () => page.evaluate(() => [...VL.page.state.selection].sort());
  // A photo below the first screen is selected by the click that brings it into view: the
  // grid's focus does not scroll it away first.
  await grid.getByRole('option', { name: 'unplaced2.jpg' }).click();
  assert.deepEqual(await selected(), ['unplaced2.jpg']);
  await grid.getByRole('option', { name: 'paris.jpg' }).click();
  assert.equal(await active(), 'paris.jpg');
  await page.keyboard.press('ArrowDown');
  assert.equal(await active(), 'arezzo.jpg');
  await page.keyboard.press('Shift+ArrowDown');
  assert.equal(await active(), 'rome.jpg');
  assert.deepEqual(await selected(), ['arezzo.jpg', 'paris.jpg', 'rome.jpg']);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  assert.equal(await active(), 'unplaced2.jpg');
  await page.keyboard.press('Space');
  assert.deepEqual(await selected(), ['arezzo.jpg', 'paris.jpg', 'rome.jpg', 'unplaced2.jpg']);
  await page.keyboard.press('ArrowUp');
  assert.equal(await active(), 'rome2.jpg');
  await page.keyboard.press('ArrowUp');
  assert.equal(await active(), 'arezzo.jpg');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await active(), 'paris.jpg');
  await page.keyboard.press('End');
  await page.keyboard.press('Shift+ArrowLeft');
  assert.equal(await active(), 'unplaced.jpg');
  assert.deepEqual(await selected(), ['unplaced.jpg', 'unplaced2.jpg']);
  assert.deepEqual(errors, []);
});
