// An album's gallery.html opened straight from disk (file://): the album shows read-only
// from its photocatalogue.js, and names and captions that look like code stay text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, fileUrl, makeAlbum, mapAndShown, openBrowser, removeDir, screenshots } from './harness.mjs';

const hostile = {
  'javascript:alert(1).jpg': 'Canon_40D.jpg',
  '<img src=x onerror=alert(2)>.jpg': 'Ricoh_Caplio_RR330.jpg',
  '50% off #1.jpg': 'Issue_508.jpg',
  'Apple_iPhone_4.jpg': 'Apple_iPhone_4.jpg',
  'Casio_QV-7000SX.jpg': 'Casio_QV-7000SX.jpg',
};
const hostileCaption = '<img src=x onerror=alert(1)>';

test('an album opened from disk', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const dir = makeAlbum(hostile, { captions: { 'Apple_iPhone_4.jpg': hostileCaption } });
  const browser = await openBrowser();
  t.after(async () => {
    await browser.close();
    removeDir(dir);
  });
  const { page } = browser;
  await page.goto(fileUrl(path.join(dir, 'gallery.html')));
  const grid = page.getByRole('listbox', { name: 'Photos' });
  await assert.doesNotReject(grid.getByRole('option').nth(4).waitFor());

  await t.test('says it is read-only and how to start the server', async () => {
    const note = page.getByText(/Opened from disk: the album is shown read-only/);
    await note.waitFor();
    assert.match(await note.textContent(), /start the server with “vistrelo”/);
    assert.equal(await page.getByRole('button', { name: 'Make previews' }).isVisible(), false);
  });

  await t.test('counts every filter and filters the grid', async () => {
    const expected = { All: 5, 'Without a place': 3, 'With a place': 2, 'Without a caption': 4, Undated: 1 };
    for (const [label, count] of Object.entries(expected)) {
      const filter = page.getByRole('button', { name: new RegExp('^' + label + ' \\d+$') });
      assert.equal(await filter.textContent(), label + ' ' + count);
      await filter.click();
      assert.equal(await grid.getByRole('option').count(), count, label);
      const { mapped, shown } = await mapAndShown(page);
      assert.deepEqual(mapped, shown, label);
    }
    await page.getByRole('button', { name: /^With a place/ }).click();
    assert.deepEqual((await grid.getByRole('option').evaluateAll((nodes) => nodes.map((n) => n.getAttribute('aria-label')))).sort(), ['50% off #1.jpg', 'Apple_iPhone_4.jpg']);
    await page.getByRole('button', { name: /^All/ }).click();
  });

  await t.test('names and captions that look like code are shown as text and run nothing', async () => {
    for (const name of Object.keys(hostile)) {
      await grid.getByRole('option', { name, exact: true }).getByText(name, { exact: true }).waitFor();
    }
    // Every thumbnail, whatever its name, was found.
    const sizes = await grid.locator('img').evaluateAll((images) => images.map((image) => image.naturalWidth));
    assert.equal(sizes.length, 5);
    assert.ok(
      sizes.every((width) => width > 0),
      String(sizes),
    );
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await grid.getByRole('option', { name: 'Apple_iPhone_4.jpg' }).dblclick();
    const view = page.getByRole('dialog');
    assert.equal(await view.getByLabel('Caption').inputValue(), hostileCaption);
    assert.equal(await view.getByRole('img').getAttribute('alt'), hostileCaption);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(browser.dialogs, []);
    assert.deepEqual(browser.errors, []);
    await page.keyboard.press('Escape');
  });

  await t.test('the photo view: fields read-only, arrows step, Escape closes', async () => {
    await page.getByRole('button', { name: /^Name/ }).count(); // the sort control is a select
    await page.getByLabel('Sort by').selectOption('name');
    await grid.getByRole('option', { name: '50% off #1.jpg' }).dblclick();
    const view = page.getByRole('dialog');
    await view.waitFor();
    assert.equal(await view.getByRole('heading').textContent(), '50% off #1.jpg');
    assert.equal(await view.getByLabel('Latitude').inputValue(), '43.85947');
    assert.equal(await view.getByLabel('Longitude').inputValue(), '15.50328');
    assert.equal(await view.getByLabel('Caption').getAttribute('readonly'), '');
    assert.equal(await view.getByRole('button', { name: 'Save' }).isVisible(), false);
    await screenshots(page, 'disk-photo-view');
    await view.getByRole('button', { name: 'Next' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await view.getByRole('heading').textContent(), '<img src=x onerror=alert(2)>.jpg');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await view.getByRole('heading').textContent(), '50% off #1.jpg');
    await page.keyboard.press('Escape');
    await view.waitFor({ state: 'hidden' });
  });

  await t.test('selection by click, shift-click, ctrl-click and all shown', async () => {
    const order = await page.evaluate(() => VL.page.state.shown().map((photo) => photo.name));
    const selected = async () => (await grid.locator('[aria-selected="true"]').evaluateAll((nodes) => nodes.map((n) => n.getAttribute('aria-label')))).sort();
    await grid.getByRole('option', { name: order[0], exact: true }).click();
    await grid.getByRole('option', { name: order[3], exact: true }).click({ modifiers: ['Shift'] });
    assert.deepEqual(await selected(), order.slice(0, 4).sort());
    await grid.getByRole('option', { name: order[1], exact: true }).click({ modifiers: ['Control'] });
    assert.deepEqual(await selected(), [order[0], order[2], order[3]].sort());
    await grid.getByRole('option', { name: order[4], exact: true }).click();
    assert.deepEqual(await selected(), [order[4]]);
    await page.getByRole('button', { name: /^With a place/ }).click();
    await page.getByRole('button', { name: 'Select all shown' }).click();
    await page.getByRole('button', { name: /^All/ }).click();
    const placed = await page.evaluate(() => VL.page.state.photos.filter((p) => p.lat !== null).map((p) => p.name));
    assert.deepEqual(await selected(), [...new Set([order[4], ...placed])].sort());
    await page.getByRole('button', { name: 'Clear selection' }).click();
    assert.deepEqual(await selected(), []);
  });

  await t.test('the grid from the keyboard', async () => {
    await page.getByRole('button', { name: 'Clear selection' }).click();
    await grid.focus();
    const active = () => page.evaluate(() => document.getElementById(document.querySelector('.grid').getAttribute('aria-activedescendant')).getAttribute('aria-label'));
    const order = await page.evaluate(() => VL.page.state.shown().map((photo) => photo.name));
    await page.keyboard.press('Home');
    assert.equal(await active(), order[0]);
    await page.keyboard.press('ArrowRight');
    assert.equal(await active(), order[1]);
    await page.keyboard.press('Space');
    await page.keyboard.press('Shift+ArrowRight');
    const selected = await grid.locator('[aria-selected="true"]').evaluateAll((nodes) => nodes.map((n) => n.getAttribute('aria-label')));
    assert.deepEqual(selected.sort(), [order[1], order[2]].sort());
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').getByRole('heading', { name: order[2] }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'hidden' });
    // Closing the view gives the focus back to the grid.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'listbox');
  });

  await t.test('the map shows the placed photos and works without tiles', async () => {
    const map = page.getByRole('region', { name: 'Map' });
    await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '2');
    assert.ok(browser.tiles > 0);
    await screenshots(page, 'disk-album');
    assert.deepEqual(browser.refused, []);
    assert.ok(await map.isVisible());
  });

  await t.test('the tile address is a setting of the page, kept in the browser', async () => {
    const address = 'https://tiles.example.invalid/{z}/{x}/{y}.png';
    await page.getByRole('button', { name: 'Map settings…' }).click();
    await page.getByLabel('Map tile address').fill(address);
    await page.getByRole('button', { name: 'Save' }).click();
    await page.waitForFunction(() => document.querySelector('.map-notice:not([hidden])'));
    assert.ok(browser.refused.length > 0 && browser.refused.every((url) => url.startsWith('https://tiles.example.invalid/')), String(browser.refused));
    await page.reload();
    await page.getByRole('button', { name: 'Map settings…' }).click();
    assert.equal(await page.getByLabel('Map tile address').inputValue(), address);
    await page.getByRole('button', { name: 'Use OpenStreetMap' }).click();
    await page.getByRole('button', { name: 'Save' }).click();
    browser.refused.length = 0;
  });
});

test('without map tiles the page says so and the map still works', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const dir = makeAlbum({ 'rome.jpg': 'Apple_iPhone_4.jpg' });
  const browser = await openBrowser({ tiles: 'none' });
  t.after(async () => {
    await browser.close();
    removeDir(dir);
  });
  const { page } = browser;
  await page.goto(fileUrl(path.join(dir, 'gallery.html')));
  await page.getByText(/Map tiles cannot be loaded/).waitFor();
  await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '1');
  await page.locator('.photo-marker[aria-label="rome.jpg"]').click();
  await page.getByRole('dialog').getByRole('heading', { name: 'rome.jpg' }).waitFor();
  assert.deepEqual(browser.refused, []);
});

test('a page without its catalogue says how to make one', async (t) => {
  const dir = fs.mkdtempSync('/tmp/vl-page-empty-');
  fs.copyFileSync(new URL('../../lib/gallery_src.html', import.meta.url), path.join(dir, 'gallery.html'));
  fs.symlinkSync(new URL('../../lib', import.meta.url).pathname, path.join(dir, 'lib'));
  const browser = await openBrowser({ tiles: 'none' });
  t.after(async () => {
    await browser.close();
    removeDir(dir);
  });
  await browser.page.goto(fileUrl(path.join(dir, 'gallery.html')));
  await browser.page.getByText('This folder has no photocatalogue.js yet: make the album with vistrelo -thumbs.').waitFor();
  assert.deepEqual(browser.errors, []);
});
