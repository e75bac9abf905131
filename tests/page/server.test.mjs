// The album page against the real server, on albums made from corpus photos: opening,
// the photo view, edits in the view, on the map and of a selection, read back from the
// photos with exiftool, previews made with progress, and what the page does when the
// server refuses an edit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, exiftool, generateAlbum, makeAlbum, mapAndShown, openBrowser, removeDir, scratchDir, screenshots, startServer, vistrelo } from './harness.mjs';

const photos = {
  'alps.jpg': 'Canon_40D.jpg',
  'rome.jpg': 'Apple_iPhone_4.jpg',
  'ricoh.jpg': 'Ricoh_Caplio_RR330.jpg',
  'casio.jpg': 'Casio_QV-7000SX.jpg',
  'fuji.jpg': 'Fujifilm_FinePix_E500.jpg',
};
const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 2e-5, what + ': ' + actual + ' is not ' + expected);

test('the album page through the server', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const root = scratchDir('vl-page-root');
  const album = makeAlbum(photos, { parent: root, name: 'Trip 2009' });
  makeAlbum({ 'one.jpg': 'Canon_40D.jpg' }, { parent: root, name: 'loose photos', thumbs: false });
  fs.rmSync(path.join(root, 'loose photos', 'photocatalogue.js'));
  fs.mkdirSync(path.join(root, 'empty'));
  const server = await startServer();
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  const { page } = browser;
  const writes = [];
  page.on('request', (request) => {
    if (request.url().includes('ACTION=writephototags')) writes.push(decodeURIComponent(request.url()));
  });
  t.after(async () => {
    await browser.close();
    await server.stop();
    removeDir(root);
  });
  const grid = page.getByRole('listbox', { name: 'Photos' });
  const view = page.getByRole('dialog');
  const status = page.locator('p.status');

  await t.test('the start page opens a folder through its folder browser', async () => {
    await page.goto(server.origin + '/');
    await page.getByLabel('Folder', { exact: true }).fill(root);
    await page.getByRole('button', { name: 'Browse…' }).click();
    await page.getByRole('button', { name: 'Open Trip 2009' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Open empty' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Browse empty' }).count(), 1);
    await screenshots(page, 'start-page');
    // A folder of photos without a catalogue is made an album on the way.
    await page.getByRole('button', { name: 'Open loose photos' }).click();
    await page.waitForURL(server.pageUrl(path.join(root, 'loose photos')));
    await grid.getByRole('option', { name: 'one.jpg' }).waitFor();
    assert.ok(fs.existsSync(path.join(root, 'loose photos', 'photocatalogue.js')));
    // The album is now among the recent ones.
    await page.goto(server.origin + '/');
    await page.getByRole('link', { name: 'loose photos' }).click();
    await grid.getByRole('option', { name: 'one.jpg' }).waitFor();
  });

  await t.test('an album folder’s own gallery.html shows it, writable', async () => {
    await page.goto(server.pageUrl(album));
    await grid.getByRole('option').nth(4).waitFor();
    assert.equal(await page.getByRole('button', { name: /^With a place/ }).textContent(), 'With a place 1');
    assert.equal(await page.getByRole('button', { name: /^Undated/ }).textContent(), 'Undated 1');
    await page.getByRole('button', { name: 'Make previews' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '1');
    await screenshots(page, 'album');
  });

  await t.test('caption, date and position edited in the photo view land in the photo', async () => {
    await grid.getByRole('option', { name: 'alps.jpg' }).dblclick();
    await view.getByRole('heading', { name: 'alps.jpg' }).waitFor();
    const caption = 'Line one\nLine "two" & <three> ünï';
    await view.getByLabel('Caption').fill(caption);
    await view.getByLabel('Date').fill('2010:01:02 03:04:05');
    // "lat, lng" pasted into either field fills both.
    await view.getByLabel('Latitude').evaluate((input) => {
      const data = new DataTransfer();
      data.setData('text/plain', '45.5, -1.25');
      input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await view.getByLabel('Longitude').inputValue(), '-1.25000');
    await screenshots(page, 'photo-view');
    await view.getByRole('button', { name: 'Save' }).click();
    await view.getByText('Saved in alps.jpg.').waitFor();
    const tags = exiftool(path.join(album, 'alps.jpg'));
    near(tags.GPSLatitude, 45.5, 'latitude');
    near(tags.GPSLongitude, -1.25, 'longitude');
    assert.equal(tags.DateTimeOriginal, '2010:01:02 03:04:05');
    // A line break is stored as the program stores one: a carriage return.
    assert.equal(tags.Description, caption.replace(/\n/g, '\r'));
    const catalogue = fs.readFileSync(path.join(album, 'photocatalogue.js'), 'utf8');
    assert.match(catalogue, /Latitude:"45.50000"/);
  });

  await t.test('the view steps with the arrow keys and closes with Escape', async () => {
    await view.getByRole('button', { name: 'Next' }).focus();
    const order = await page.evaluate(() => VL.page.state.shown().map((photo) => photo.name));
    const at = order.indexOf('alps.jpg');
    await page.keyboard.press('ArrowRight');
    await view.getByRole('heading', { name: order[at + 1] }).waitFor();
    await page.keyboard.press('ArrowLeft');
    await view.getByRole('heading', { name: 'alps.jpg' }).waitFor();
    await page.keyboard.press('Escape');
    await view.waitFor({ state: 'hidden' });
  });

  await t.test('an invalid date is refused in the page and nothing is written', async () => {
    const before = fs.readFileSync(path.join(album, 'ricoh.jpg'));
    const sent = writes.length;
    await grid.getByRole('option', { name: 'ricoh.jpg' }).dblclick();
    const original = await view.getByLabel('Date').inputValue();
    for (const date of ['2010:02:30 10:00:00', '2010-01-02', '2010:01:02 25:00:00']) {
      await view.getByLabel('Date').fill(date);
      await view.getByRole('button', { name: 'Save' }).click();
      await view.getByText(/Write the date with its time.*Nothing was written\./).waitFor();
      assert.equal(await view.getByLabel('Date').getAttribute('aria-invalid'), 'true');
    }
    assert.equal(writes.length, sent);
    assert.ok(before.equals(fs.readFileSync(path.join(album, 'ricoh.jpg'))));
    // The refused text stays in the field; put back, the view closes without asking.
    await view.getByLabel('Date').fill(original);
    await page.keyboard.press('Escape');
  });

  await t.test('a photo moved while another filter is shown is drawn at its new place', async () => {
    const filter = (label) => page.getByRole('button', { name: new RegExp('^' + label + ' \\d+$') }).click();
    const matches = async (what) => {
      const { mapped, shown } = await mapAndShown(page);
      assert.deepEqual(mapped, shown, what);
    };
    await filter('Without a place');
    await matches('without a place');
    const place = (lat, lng) => page.evaluate(([Latitude, Longitude]) => VL.page.writeTags('rome.jpg', { Latitude, Longitude }).then((outcome) => outcome.message), [lat, lng]);
    assert.equal(await place('41.00000', '12.00000'), 'OK');
    await filter('All');
    await matches('all, after the move');
    assert.equal(await place('41.85300', '12.48883'), 'OK');
    await matches('all, moved back');
  });

  const map = page.locator('.map');
  // Where a point of the map is, give or take two pixels.
  const pointToLatLng = (x, y) =>
    page.evaluate(
      ([px, py]) => {
        const map = VL.page.map.map;
        const at = map.containerPointToLatLng([px, py]);
        const off = map.containerPointToLatLng([px + 2, py + 2]);
        return { lat: at.lat, lng: at.lng, slack: Math.max(Math.abs(off.lat - at.lat), Math.abs(off.lng - at.lng)) };
      },
      [x, y],
    );
  const placedAt = (tags, expected, what) => {
    assert.ok(Math.abs(tags.GPSLatitude - expected.lat) <= expected.slack, what + ' latitude ' + tags.GPSLatitude + ' / ' + expected.lat);
    assert.ok(Math.abs(tags.GPSLongitude - expected.lng) <= expected.slack, what + ' longitude ' + tags.GPSLongitude + ' / ' + expected.lng);
  };

  await t.test('a photo dragged from the grid onto the map is placed there', async () => {
    await grid.getByRole('option', { name: 'casio.jpg' }).dragTo(map, { targetPosition: { x: 200, y: 150 } });
    await status.getByText(/^Placed casio\.jpg at/).waitFor();
    const expected = await pointToLatLng(200, 150);
    placedAt(exiftool(path.join(album, 'casio.jpg')), expected, 'casio.jpg');
  });

  await t.test('a marker dragged moves its photo', async () => {
    await page.evaluate(() => VL.page.map.map.setView([41.853, 12.48883], 12, { animate: false }));
    const marker = page.locator('.photo-marker[aria-label="rome.jpg"]');
    await marker.waitFor();
    const box = await marker.boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 40, y + 30, { steps: 8 });
    await page.mouse.move(x + 80, y + 60, { steps: 8 });
    await page.mouse.up();
    await status.getByText(/^Placed rome\.jpg at/).waitFor();
    const placed = await page.evaluate(() => {
      const photo = VL.page.state.byName.get('rome.jpg');
      return { lat: photo.lat, lng: photo.lng };
    });
    assert.ok(Math.abs(placed.lat - 41.853) > 1e-3, 'the marker moved');
    const tags = exiftool(path.join(album, 'rome.jpg'));
    near(tags.GPSLatitude, placed.lat, 'latitude');
    near(tags.GPSLongitude, placed.lng, 'longitude');
  });

  await t.test('a selection is placed at once from the map’s context menu', async () => {
    await grid.getByRole('option', { name: 'ricoh.jpg' }).click();
    await grid.getByRole('option', { name: 'fuji.jpg' }).click({ modifiers: ['Control'] });
    assert.equal(await page.getByText('2 selected').count(), 1);
    await map.click({ button: 'right', position: { x: 250, y: 220 } });
    await page.getByRole('menuitem', { name: 'Place the 2 selected photos here' }).click();
    await status.getByText(/^Placed 2 photos at/).waitFor();
    const expected = await pointToLatLng(250, 220);
    const first = exiftool(path.join(album, 'ricoh.jpg'));
    placedAt(first, expected, 'ricoh.jpg');
    const second = exiftool(path.join(album, 'fuji.jpg'));
    assert.deepEqual([second.GPSLatitude, second.GPSLongitude], [first.GPSLatitude, first.GPSLongitude]);
  });

  await t.test('a date shift of the selection, photo by photo with a summary', async () => {
    await page.getByRole('button', { name: 'Clear selection' }).click();
    await grid.getByRole('option', { name: 'alps.jpg' }).click();
    await grid.getByRole('option', { name: 'ricoh.jpg' }).click({ modifiers: ['Control'] });
    await grid.getByRole('option', { name: 'casio.jpg' }).click({ modifiers: ['Control'] });
    await page.getByRole('button', { name: 'Edit selected…' }).click();
    const batch = page.getByRole('dialog', { name: 'Edit the selected photos' });
    await batch.getByLabel('Direction').selectOption('-1');
    await batch.getByLabel('Days').fill('1');
    await batch.getByLabel('Hours').fill('2');
    await batch.getByLabel('Minutes').fill('30');
    await batch.getByRole('button', { name: 'Shift the dates' }).click();
    await batch.getByText('2 written, 0 failed, 1 skipped.').waitFor();
    await batch.getByText('Skipped: it has no date (1 photo): casio.jpg').waitFor();
    await screenshots(page, 'batch-edit');
    assert.equal(exiftool(path.join(album, 'alps.jpg')).DateTimeOriginal, '2010:01:01 00:34:05');
    assert.equal(exiftool(path.join(album, 'ricoh.jpg')).DateTimeOriginal, '2004:08:30 17:22:58');
    assert.equal(exiftool(path.join(album, 'casio.jpg')).DateTimeOriginal, undefined);
    // One caption for the three.
    await batch.getByLabel('Caption for all').fill('Holiday & friends');
    await batch.getByRole('button', { name: 'Caption the selected photos' }).click();
    await batch.getByText('3 written, 0 failed, 0 skipped.').waitFor();
    for (const name of ['alps.jpg', 'ricoh.jpg', 'casio.jpg']) assert.equal(exiftool(path.join(album, name)).Description, 'Holiday & friends', name);
    await batch.getByRole('button', { name: 'Close' }).click();
  });

  await t.test('Rebuild reads the album again from its photos', async () => {
    // A caption written by another program, behind the server's back.
    vistrelo(['-Description=', 'Set from the command line', path.join(album, 'fuji.jpg')]);
    const before = await page.getByRole('button', { name: /^Without a caption/ }).textContent();
    await page.getByRole('button', { name: 'Rebuild' }).click();
    await status.getByText('Rebuilt the album: 5 photos.').waitFor();
    const count = Number(before.match(/\d+$/)[0]);
    assert.equal(await page.getByRole('button', { name: /^Without a caption/ }).textContent(), 'Without a caption ' + (count - 1));
    await grid.getByRole('option', { name: 'fuji.jpg' }).dblclick();
    assert.equal(await view.getByLabel('Caption').inputValue(), 'Set from the command line');
    await page.keyboard.press('Escape');
  });

  await t.test('the Google Earth buttons show what the server answers and change nothing', async () => {
    const before = fs.readFileSync(path.join(album, 'rome.jpg'));
    await grid.getByRole('option', { name: 'rome.jpg' }).dblclick();
    const message = view.locator('.view-message');
    // Without a KML application the buttons say so and cannot be pressed.
    const status = await (await fetch(server.origin + '/vlserver.cgi?ACTION=earthstatus')).text();
    if (status.includes("earth_installed = 'false'")) {
      await view.getByText('Google Earth is not installed on this computer (no application opens KML files).').waitFor();
      assert.ok(await view.getByRole('button', { name: 'Show in Google Earth' }).isDisabled());
      await page.keyboard.press('Escape');
      return;
    }
    for (const name of ['Show in Google Earth', 'Take the place from Google Earth']) {
      await view.getByRole('button', { name }).click();
      await page.waitForFunction(() => {
        const text = document.querySelector('.view-message').textContent;
        return text && !/…$/.test(text);
      });
      assert.ok((await message.textContent()).length > 0);
    }
    assert.ok(before.equals(fs.readFileSync(path.join(album, 'rome.jpg'))));
    await page.keyboard.press('Escape');
  });

  await t.test('an edit the server refuses shows its reason and the photo stays as it was', async () => {
    // A photo that is no JPEG any more, and a write-protected one: the server says why.
    const refusals = [
      { name: 'fuji.jpg', spoil: (file) => fs.writeFileSync(file, 'no longer a photo'), reason: /The file is not a JPEG photo/ },
      { name: 'ricoh.jpg', spoil: (file) => fs.chmodSync(file, 0o444), reason: /The photo is write-protected/ },
    ];
    for (const refusal of refusals) {
      const file = path.join(album, refusal.name);
      refusal.spoil(file);
      const bytes = fs.readFileSync(file);
      await grid.getByRole('option', { name: refusal.name }).dblclick();
      const caption = await view.getByLabel('Caption').inputValue();
      await view.getByLabel('Caption').fill('never stored');
      await view.getByRole('button', { name: 'Save' }).click();
      await view.locator('.view-message.error').waitFor();
      const message = await view.locator('.view-message').textContent();
      assert.doesNotMatch(message, /Saved|no answer/);
      assert.match(message, refusal.reason);
      assert.equal(await view.getByLabel('Caption').inputValue(), 'never stored');
      assert.ok(fs.readFileSync(file).equals(bytes));
      await view.getByLabel('Caption').fill(caption);
      await page.keyboard.press('Escape');
    }
  });

  await t.test('a remote album is asked for through the local server only', async () => {
    const remote = 'http://127.0.0.1:9/album';
    await page.goto(server.origin + '/');
    await page.getByLabel('Remote album address').fill(remote);
    await page.getByRole('button', { name: 'Open remote album' }).click();
    await page.waitForURL(server.origin + '/#remote=' + encodeURIComponent(remote));
    await page.locator('p.status.error').waitFor();
    assert.ok((await page.locator('p.status').textContent()).length > 0);
  });

  assert.deepEqual(browser.refused, []);
  assert.deepEqual(browser.dialogs, []);
  assert.deepEqual(browser.errors, []);
});

test('making previews shows its progress and the photos it could not make previews of', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const names = {};
  for (let i = 0; i < 10; i++) names['big' + i + '.jpg'] = i % 2 ? 'Blackberry_Z10.jpg' : 'Apple_iPhone_4.jpg';
  const album = makeAlbum(names, { thumbs: false });
  // Joins the album with the rebuild that making previews does.
  fs.writeFileSync(path.join(album, 'broken.jpg'), 'not a photo');
  const server = await startServer({ oneProcessor: true });
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  t.after(async () => {
    await browser.close();
    await server.stop();
    removeDir(album);
  });
  const { page } = browser;
  await page.goto(server.pageUrl(album));
  const grid = page.getByRole('listbox', { name: 'Photos' });
  // Opening the album starts making its previews. They may be made before the test looks, so
  // the progress line is read once the work is done: it keeps the last count it showed.
  await page.getByText('Made previews: 11 photos. The previews of 1 photo could not be made: broken.jpg (the log says why)').waitFor({ timeout: 120000 });
  assert.match(await page.locator('.progress-text').textContent(), /^Making previews: \d+ of 11/);
  await screenshots(page, 'made-previews');
  await page.waitForFunction(() => [...document.querySelectorAll('.grid img')].filter((image) => image.naturalWidth > 0).length === 10);
  assert.equal(await grid.getByText(/^No preview/).count(), 1);
  assert.deepEqual(browser.refused, []);
});

test('a generated album of 5,000 photos', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const album = generateAlbum(5000);
  const server = await startServer();
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  t.after(async () => {
    await browser.close();
    await server.stop();
    removeDir(album);
  });
  const { page } = browser;
  await page.goto(server.pageUrl(album));
  const grid = page.getByRole('listbox', { name: 'Photos' });
  await grid.getByRole('option').first().waitFor();
  // Four photos in five have a place, one in 97 has no date.
  const counts = { All: 5000, 'With a place': 4000, 'Without a place': 1000, Undated: 52 };
  for (const [label, count] of Object.entries(counts)) {
    assert.equal(await page.getByRole('button', { name: new RegExp('^' + label + ' \\d+$') }).textContent(), label + ' ' + count);
  }
  await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '4000', null, { timeout: 60000 });
  // Only what is in view is in the page, and the end of the grid is reached by scrolling.
  assert.ok((await grid.getByRole('option').count()) < 200);
  await grid.evaluate((node) => (node.scrollTop = node.scrollHeight));
  await page.keyboard.press('End');
  const last = await page.evaluate(() => VL.page.state.shown().at(-1).name);
  await grid.getByRole('option', { name: last }).waitFor();
  // In the order by date, the undated photos come last under a heading of their own.
  await grid.getByRole('group', { name: 'Undated, 52 photos', exact: true }).waitFor();
  await page.waitForFunction((name) => {
    const image = document.querySelector('.cell[aria-label="' + name + '"] img');
    return image && image.complete && image.naturalWidth > 0;
  }, last);
  await page.getByRole('button', { name: /^Undated/ }).click();
  assert.equal(await page.evaluate(() => VL.page.state.shown().length), 52);
  // The map follows filter switches, also ones made while it is still busy with the last.
  for (const clicks of [['Without a place'], ['With a place', 'Undated', 'All'], ['Undated', 'Without a caption'], ['All']]) {
    for (const label of clicks) await page.getByRole('button', { name: new RegExp('^' + label + ' \\d+$') }).click();
    const { mapped, shown } = await mapAndShown(page);
    assert.equal(mapped.length, shown.length, clicks.join(', '));
    assert.deepEqual(mapped, shown, clicks.join(', '));
  }
  assert.equal(await page.evaluate(() => document.querySelector('.map').dataset.markers), '4000');
  assert.deepEqual(browser.refused, []);
});
