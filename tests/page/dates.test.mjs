// Dates as other photo tools read them, set through the real server and the album page:
// the capture date pair, its time zone, a removed date, a camera-clock shift of a selection,
// and photos whose EXIF pointer other readers do not follow, all read back with exiftool.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, makeAlbum, run, screenshots, serveAlbumInBrowser, vistrelo } from './harness.mjs';

const dateTags = ['DateTimeOriginal', 'CreateDate', 'ModifyDate', 'OffsetTime', 'OffsetTimeOriginal', 'OffsetTimeDigitized'];
function dates(file) {
  const read = JSON.parse(run('exiftool', ['-j', ...dateTags.map((tag) => '-' + tag), file]))[0];
  return Object.fromEntries(dateTags.filter((tag) => read[tag] !== undefined).map((tag) => [tag, read[tag]]));
}

// A copy of a corpus photo whose IFD 0 pointer to the Exif IFD is damaged: its count (other
// readers then skip the Exif IFD) or its target (beyond the block).
function damagedCopy(corpusName, target, damage) {
  const bytes = fs.readFileSync(path.join(corpusDir, corpusName));
  const tiff = bytes.indexOf('Exif\0\0') + 6;
  const little = bytes.toString('latin1', tiff, tiff + 2) === 'II';
  const u16 = (at) => (little ? bytes.readUInt16LE(at) : bytes.readUInt16BE(at));
  const u32 = (at) => (little ? bytes.readUInt32LE(at) : bytes.readUInt32BE(at));
  const put32 = (value, at) => (little ? bytes.writeUInt32LE(value, at) : bytes.writeUInt32BE(value, at));
  const ifd0 = tiff + u32(tiff + 4);
  let found = false;
  for (let i = 0; i < u16(ifd0); ++i) {
    const entry = ifd0 + 2 + 12 * i;
    if (u16(entry) !== 0x8769) continue;
    if (damage === 'count') put32(2, entry + 4);
    else put32(0x7fffff00, entry + 8);
    found = true;
  }
  assert.ok(found, 'the photo has an Exif IFD pointer');
  fs.writeFileSync(target, bytes, { mode: 0o644 });
}

test('dates and zones as other tools read them', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const album = makeAlbum({ 'alps.jpg': 'Canon_40D.jpg', 'rome.jpg': 'Apple_iPhone_4.jpg' });
  damagedCopy('Canon_40D.jpg', path.join(album, 'skipped.jpg'), 'count');
  damagedCopy('Canon_40D.jpg', path.join(album, 'beyond.jpg'), 'target');
  // A camera whose three dates differ, as after edits in other tools.
  fs.writeFileSync(path.join(album, 'clock.jpg'), fs.readFileSync(path.join(corpusDir, 'Canon_40D.jpg')), { mode: 0o644 });
  run('exiftool', [
    '-q',
    '-overwrite_original',
    '-DateTimeOriginal=2019:12:31 23:00:00',
    '-CreateDate=2019:12:31 22:59:58',
    '-ModifyDate=2020:01:02 08:00:00',
    path.join(album, 'clock.jpg'),
  ]);
  vistrelo(['-thumbs', album]);
  const { server, page } = await serveAlbumInBrowser(t, album);
  const action = async (query) => {
    const reply = await fetch(server.origin + '/vlserver.cgi?' + new URLSearchParams({ DIRECTORY: album, ...query }));
    return reply.text();
  };
  const grid = page.getByRole('listbox', { name: 'Photos' });
  const view = page.getByRole('dialog');
  const cell = (name) => grid.getByRole('option', { name });

  await t.test('writephototags sets both capture dates and the zone; readphototags and a rebuild give the zone back', async () => {
    const written = await action({ ACTION: 'writephototags', PHOTO: 'rome.jpg', DateTimeOriginal: '2021:06:15 10:20:30', OffsetTimeOriginal: '+02:00' });
    assert.match(written, /OK/);
    assert.deepEqual(dates(path.join(album, 'rome.jpg')), {
      DateTimeOriginal: '2021:06:15 10:20:30',
      CreateDate: '2021:06:15 10:20:30',
      ModifyDate: '2011:01:13 14:33:39', // the file's last change is not the capture date
      OffsetTime: '+02:00',
      OffsetTimeOriginal: '+02:00',
      OffsetTimeDigitized: '+02:00',
    });
    assert.match(run('exiftool', ['-validate', '-warning', '-s3', path.join(album, 'rome.jpg')]), /^(OK|\d+ Warnings?)/);
    for (const reply of [await action({ ACTION: 'readphototags', PHOTO: 'rome.jpg' }), fs.readFileSync(path.join(album, 'photocatalogue.js'), 'utf8')]) {
      assert.match(reply, /OffsetTimeOriginal:"\+02:00"/);
    }
    vistrelo(['-catalogue', album]);
    assert.match(fs.readFileSync(path.join(album, 'photocatalogue.js'), 'utf8'), /OffsetTimeOriginal:"\+02:00"/);
  });

  await t.test('an empty date and zone remove every date and zone', async () => {
    assert.match(await action({ ACTION: 'writephototags', PHOTO: 'rome.jpg', DateTimeOriginal: '', OffsetTimeOriginal: '' }), /OK/);
    assert.deepEqual(dates(path.join(album, 'rome.jpg')), {});
    assert.doesNotMatch(await action({ ACTION: 'readphototags', PHOTO: 'rome.jpg' }), /DateTimeOriginal|OffsetTime/);
  });

  await t.test('the photo view refuses a date without its time, and sets a date with dashes and a zone shown in the grid', async () => {
    await page.goto(server.pageUrl(album));
    await cell('alps.jpg').dblclick();
    await view.getByRole('heading', { name: 'alps.jpg' }).waitFor();
    const before = fs.readFileSync(path.join(album, 'alps.jpg'));
    await view.getByLabel('Date', { exact: true }).fill('2021-06-15');
    await view.getByRole('button', { name: 'Save' }).click();
    await view.getByText(/needs its time too.*2021-06-15 10:20:30.*Nothing was written\./).waitFor();
    assert.ok(before.equals(fs.readFileSync(path.join(album, 'alps.jpg'))));

    await view.getByLabel('Date', { exact: true }).fill('2021-06-15 10:20:30');
    await view.getByLabel('Time zone').fill('+2');
    await view.getByRole('button', { name: 'Save' }).click();
    await view.getByText('Saved in alps.jpg.').waitFor();
    const read = dates(path.join(album, 'alps.jpg'));
    assert.equal(read.DateTimeOriginal, '2021:06:15 10:20:30');
    assert.equal(read.CreateDate, '2021:06:15 10:20:30');
    assert.equal(read.OffsetTimeOriginal, '+02:00');
    await page.keyboard.press('Escape');
    await cell('alps.jpg').getByText('+02:00').waitFor();
    await screenshots(page, 'grid-zone');
    // Stored in the catalogue, not only on the page.
    await page.reload();
    await cell('alps.jpg').getByText('+02:00').waitFor();
    assert.equal(await cell('rome.jpg').locator('.zone').isVisible(), false);
  });

  await t.test('a shift of a selection moves both capture dates and keeps the zone; a photo whose date cannot be written where others read it fails', async () => {
    const beyond = fs.readFileSync(path.join(album, 'beyond.jpg'));
    assert.equal(dates(path.join(album, 'skipped.jpg')).DateTimeOriginal, undefined, 'other readers skip its Exif IFD');
    for (const name of ['alps.jpg', 'skipped.jpg', 'beyond.jpg', 'clock.jpg']) await cell(name).click({ modifiers: ['Control'] });
    await page.getByRole('button', { name: 'Edit selected…' }).click();
    const batch = page.getByRole('dialog', { name: 'Edit the selected photos' });
    await batch.getByLabel('Hours').fill('1');
    await batch.getByLabel('Minutes').fill('30');
    await batch.getByRole('button', { name: 'Shift the dates' }).click();
    await batch.getByText('3 written, 1 failed, 0 skipped.').waitFor();
    await batch.getByText(/\(1 photo\): beyond\.jpg$/).waitFor();
    assert.ok(beyond.equals(fs.readFileSync(path.join(album, 'beyond.jpg'))), 'a failed photo is left as it was');
    assert.deepEqual(dates(path.join(album, 'alps.jpg')), {
      DateTimeOriginal: '2021:06:15 11:50:30',
      CreateDate: '2021:06:15 11:50:30',
      ModifyDate: '2008:07:31 12:08:11',
      OffsetTime: '+02:00',
      OffsetTimeOriginal: '+02:00',
      OffsetTimeDigitized: '+02:00',
    });
    // Each date from its own value, across the turn of the year; the page shows the new one.
    const clock = dates(path.join(album, 'clock.jpg'));
    assert.deepEqual([clock.DateTimeOriginal, clock.CreateDate, clock.ModifyDate], ['2020:01:01 00:30:00', '2020:01:01 00:29:58', '2020:01:02 09:30:00']);
    const onPage = await page.evaluate(() => VL.page.state.byName.get('clock.jpg').attrs);
    assert.equal(onPage.DateTimeOriginal, '2020:01:01 00:30:00');
    assert.equal(onPage.DateTimeShift, undefined);
    const catalogue = fs.readFileSync(path.join(album, 'photocatalogue.js'), 'utf8');
    assert.ok(catalogue.includes('DateTimeOriginal:"2020:01:01 00:30:00"') && !catalogue.includes('DateTimeShift'), 'the record keeps the date, not the amount');
    // Written where every reader finds it: the pointer is mended on the way.
    const skipped = dates(path.join(album, 'skipped.jpg'));
    assert.equal(skipped.DateTimeOriginal, '2008:05:30 17:26:01');
    assert.equal(skipped.CreateDate, '2008:05:30 17:26:01');

    await batch.getByLabel('Time zone of the dates').fill('-05:30');
    await batch.getByRole('button', { name: 'Set the time zone' }).click();
    await batch.getByText('3 written, 1 failed, 0 skipped.').waitFor();
    assert.equal(dates(path.join(album, 'skipped.jpg')).OffsetTimeOriginal, '-05:30');
    await batch.getByRole('button', { name: 'Close' }).click();
    await cell('skipped.jpg').getByText('-05:30').waitFor();
  });
});
