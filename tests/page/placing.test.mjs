// Placing as map tools offer it, against the real server: a place removed (one photo and a
// selection), copied and pasted, edits and batches undone, each read back from the photos
// with exiftool; and an album opened without previews, which makes them by itself.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, exiftool, makeAlbum, run, screenshots, serveAlbumInBrowser } from './harness.mjs';

const noCorpus = !fs.existsSync(corpusDir) && 'no corpus';

// Every GPS tag exiftool finds in the photo, by name.
function gpsTags(file) {
  const [read] = JSON.parse(run('exiftool', ['-j', '-n', '-GPS:all', '-Composite:GPSPosition', file]));
  delete read.SourceFile;
  return read;
}

const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-5, what + ': ' + actual + ' is not ' + expected);

test('removing, copying, pasting and undoing places', { skip: noCorpus }, async (t) => {
  // rome.jpg is the one photo with a place.
  const album = makeAlbum({ 'alps.jpg': 'Canon_40D.jpg', 'rome.jpg': 'Apple_iPhone_4.jpg', 'ricoh.jpg': 'Ricoh_Caplio_RR330.jpg', 'casio.jpg': 'Casio_QV-7000SX.jpg' });
  const file = (name) => path.join(album, name);
  const rome = exiftool(file('rome.jpg'));
  assert.ok(Object.keys(gpsTags(file('rome.jpg'))).length > 2, 'the corpus photo has a GPS position and more');
  const { server, browser, page } = await serveAlbumInBrowser(t, album);
  const grid = page.getByRole('listbox', { name: 'Photos' });
  const view = page.getByRole('dialog', { name: /\.jpg$/ });
  const batch = page.getByRole('dialog', { name: 'Edit the selected photos' });
  const status = page.locator('p.status');
  const undo = page.getByRole('button', { name: 'Undo', exact: true });
  const placed = () => page.getByRole('button', { name: /^With a place/ }).textContent();
  const catalogueRecord = (name) =>
    fs
      .readFileSync(file('photocatalogue.js'), 'utf8')
      .split('\n')
      .find((line) => line.includes('photo:"' + name + '"'));
  const select = async (names) => {
    await page.getByRole('button', { name: 'Clear selection' }).click();
    for (const [i, name] of names.entries()) await grid.getByRole('option', { name }).click(i ? { modifiers: ['Control'] } : {});
  };

  await page.goto(server.pageUrl(album));
  await grid.getByRole('option').nth(3).waitFor();
  assert.equal(await placed(), 'With a place 1');

  await t.test('a place removed in the photo view leaves no GPS tag, and Undo writes it back', async () => {
    await grid.getByRole('option', { name: 'rome.jpg' }).dblclick();
    await view.getByRole('button', { name: 'Remove place' }).click();
    await view.getByText('Removed the place of rome.jpg.').waitFor();
    assert.deepEqual(gpsTags(file('rome.jpg')), {});
    assert.equal(await view.getByLabel('Latitude').inputValue(), '');
    assert.equal(await view.getByRole('button', { name: 'Remove place' }).isDisabled(), true);
    assert.doesNotMatch(catalogueRecord('rome.jpg'), /Latitude|Longitude/);
    // The rest of the photo is as it was.
    assert.equal(exiftool(file('rome.jpg')).DateTimeOriginal, rome.DateTimeOriginal);
    await page.keyboard.press('Escape');
    assert.equal(await placed(), 'With a place 0');
    await screenshots(page, 'place-removed');
    await undo.click();
    await status.getByText('Undone: rome.jpg is as before.').waitFor();
    const back = exiftool(file('rome.jpg'));
    near(back.GPSLatitude, rome.GPSLatitude, 'latitude');
    near(back.GPSLongitude, rome.GPSLongitude, 'longitude');
    assert.equal(await placed(), 'With a place 1');
    assert.equal(await undo.isHidden(), true, 'one undo for one edit');
  });

  await t.test('a place copied from one photo is pasted on a selection, and the batch undone', async () => {
    await grid.getByRole('option', { name: 'rome.jpg' }).dblclick();
    await view.getByRole('button', { name: 'Copy place' }).click();
    await view.getByText(/^Copied the place: /).waitFor();
    await page.keyboard.press('Escape');
    await select(['alps.jpg', 'ricoh.jpg', 'casio.jpg']);
    await page.getByRole('button', { name: 'Edit selected…' }).click();
    await batch.getByRole('button', { name: 'Paste the copied place' }).click();
    await batch.getByText('3 written, 0 failed, 0 skipped.').waitFor();
    const from = exiftool(file('rome.jpg'));
    for (const name of ['alps.jpg', 'ricoh.jpg', 'casio.jpg']) {
      const tags = exiftool(file(name));
      near(tags.GPSLatitude, from.GPSLatitude, name + ' latitude');
      near(tags.GPSLongitude, from.GPSLongitude, name + ' longitude');
    }
    await batch.getByRole('button', { name: 'Close' }).click();
    assert.equal(await placed(), 'With a place 4');
    // Undo gives the three photos back their "no place".
    await undo.click();
    await status.getByText('Undone: 3 photos are as before.').waitFor();
    for (const name of ['alps.jpg', 'ricoh.jpg', 'casio.jpg']) assert.deepEqual(gpsTags(file(name)), {}, name);
    assert.equal(await placed(), 'With a place 1');
  });

  await t.test('the places of a selection are removed, photos without one skipped', async () => {
    // A place pasted in the photo view is saved at once.
    await grid.getByRole('option', { name: 'alps.jpg' }).dblclick();
    await view.getByRole('button', { name: 'Paste place' }).click();
    await view.getByText('Saved in alps.jpg.').waitFor();
    near(exiftool(file('alps.jpg')).GPSLatitude, rome.GPSLatitude, 'pasted latitude');
    await page.keyboard.press('Escape');
    await select(['alps.jpg', 'rome.jpg', 'casio.jpg']);
    await page.getByRole('button', { name: 'Edit selected…' }).click();
    await batch.getByRole('button', { name: 'Remove the places' }).click();
    await batch.getByText('2 written, 0 failed, 1 skipped.').waitFor();
    await batch.getByText('Skipped: it has no place (1 photo): casio.jpg').waitFor();
    for (const name of ['alps.jpg', 'rome.jpg']) assert.deepEqual(gpsTags(file(name)), {}, name);
    await batch.getByRole('button', { name: 'Close' }).click();
    assert.equal(await placed(), 'With a place 0');
    // The undo of a batch that removed places puts back each photo's own.
    await undo.click();
    await status.getByText('Undone: 2 photos are as before.').waitFor();
    near(exiftool(file('rome.jpg')).GPSLatitude, rome.GPSLatitude, 'rome.jpg latitude');
    near(exiftool(file('alps.jpg')).GPSLongitude, rome.GPSLongitude, 'alps.jpg longitude');
    assert.deepEqual(gpsTags(file('casio.jpg')), {});
  });

  await t.test('Undo of a caption and a date typed in the photo view writes back what they replaced', async () => {
    const before = exiftool(file('ricoh.jpg'));
    assert.equal(before.Description, undefined);
    await grid.getByRole('option', { name: 'ricoh.jpg' }).dblclick();
    await view.getByLabel('Caption').fill('First caption');
    await view.getByLabel('Date').fill('2011:03:04 05:06:07');
    await view.getByRole('button', { name: 'Save' }).click();
    await view.getByText('Saved in ricoh.jpg.').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(exiftool(file('ricoh.jpg')).Description, 'First caption');
    await undo.click();
    await status.getByText('Undone: ricoh.jpg is as before.').waitFor();
    const after = exiftool(file('ricoh.jpg'));
    assert.ok(!after.Description, 'no caption: ' + after.Description);
    assert.equal(after.DateTimeOriginal, before.DateTimeOriginal);
    assert.deepEqual(browser.errors, []);
  });
});

test('an album opened without previews makes them, and a photo left without says why', { skip: noCorpus }, async (t) => {
  const album = makeAlbum({ 'a.jpg': 'Canon_40D.jpg', 'b.jpg': 'Apple_iPhone_4.jpg' }, { thumbs: false });
  fs.writeFileSync(path.join(album, 'broken.jpg'), 'not a photo');
  const { server, browser, page } = await serveAlbumInBrowser(t, album);
  const grid = page.getByRole('listbox', { name: 'Photos' });
  const makes = [];
  page.on('request', (request) => {
    if (request.url().includes('ACTION=makethumbnails')) makes.push(request.url());
  });
  await page.goto(server.pageUrl(album));
  await page.getByText(/^Made previews: 3 photos\./).waitFor({ timeout: 60000 });
  await page.waitForFunction(() => [...document.querySelectorAll('.grid img')].filter((image) => image.naturalWidth > 0).length === 2);
  for (const name of ['a.jpg', 'b.jpg']) assert.ok(fs.existsSync(path.join(album, 'thumb_' + name)), name);
  const broken = grid.getByRole('option', { name: 'broken.jpg' });
  const why = await broken.getByText(/^No preview/).textContent();
  assert.match(why, /^No preview: \S/);
  assert.notEqual(why, 'No preview yet');
  assert.equal(makes.length, 1);
  await screenshots(page, 'previews-made-on-opening');
  // Opened again, the album has its previews: nothing more is made.
  await page.reload();
  await grid.getByRole('option', { name: 'broken.jpg' }).waitFor();
  await page.waitForTimeout(1500);
  assert.equal(makes.length, 1);
  assert.match(
    await grid
      .getByRole('option', { name: 'broken.jpg' })
      .getByText(/^No preview/)
      .textContent(),
    /^No preview: \S/,
  );
  assert.deepEqual(browser.errors, []);
});
