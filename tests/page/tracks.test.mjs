// Placing photos from a GPS track in the album page, against the real server: the track
// chosen with the folder browser, the proposed places drawn on the map and moved by the
// offset (typed, and taken from a photo of known time), the photos written and read back
// with exiftool, Undo, and the album's places saved as a track.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import vm from 'node:vm';
import { corpusDir, exiftool, makeAlbum, run, screenshots, serveAlbumInBrowser, sourceDir, vistrelo } from './harness.mjs';

const noCorpus = !fs.existsSync(corpusDir) && 'no corpus';

// Ten minutes between fixes, from 10:00 to 10:20 UTC.
const walk = `<?xml version="1.0"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>
<trkpt lat="45.0" lon="6.0"><time>2024-06-01T10:00:00Z</time></trkpt>
<trkpt lat="45.1" lon="6.1"><time>2024-06-01T10:10:00Z</time></trkpt>
<trkpt lat="45.2" lon="6.2"><time>2024-06-01T10:20:00Z</time></trkpt>
</trkseg></trk></gpx>
`;

// The page's own arithmetic (lib/vl_tracks.js, in Node.js).
const sandbox = {};
sandbox.window = sandbox;
vm.createContext(sandbox);
for (const name of ['vl_core.js', 'vl_catalogue.js', 'vl_tracks.js']) vm.runInContext(fs.readFileSync(path.join(sourceDir, 'lib', name), 'utf8'), sandbox);
const { offsetFromPhoto, photoChunks } = sandbox.VL.tracks;

test('the offset from a photo of known time, as the server reads offsets', () => {
  const cases = [
    ['2024:06:01 10:05:00', '2024-06-01 10:10:00', { offset: '+00:05:00' }],
    ['2024:06:01 10:05:00', '2024:06:01 09:00:00', { offset: '-01:05:00' }],
    ['2024:06:01 23:00:00', '2024-06-03T01:30:15', { offset: '+1 02:30:15' }],
    ['2024:06:01 10:05:00', '2024-06-01 10:05', { offset: '+00:00:00' }],
    ['', '2024-06-01 10:05:00', { error: 'That photo has no date.' }],
    ['2024:06:01 10:05:00', '', { error: 'Write the time the photo was really taken.' }],
  ];
  for (const [date, typed, expected] of cases) assert.deepEqual({ ...offsetFromPhoto(date, typed) }, expected, date + ' / ' + typed);
  assert.match(offsetFromPhoto('2024:06:01 10:05:00', '2024-06-01').error, /needs its time/);
});

test('the photos to place go in requests the server accepts, every one once and in order', () => {
  const names = Array.from({ length: 5000 }, (_, i) => 'Été ' + String(i).padStart(5, '0') + '.jpg');
  const chunks = photoChunks(names);
  assert.ok(chunks.length > 1);
  for (const chunk of chunks) assert.ok(chunk.map((name) => '&PHOTO=' + encodeURIComponent(name)).join('').length <= 30000);
  assert.deepEqual(Array.from(chunks.flat()), names); // an array of this realm
});

const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-5, what + ': ' + actual + ' is not ' + expected);

test('photos placed from a track with a live preview, the offset from a photo, and undo', { skip: noCorpus }, async (t) => {
  // rome.jpg has a place (and a date of 2011, far from the walk); london.jpg a receiver's
  // place with its altitude and GPS stamps, dated in the walk; the others none.
  const album = makeAlbum(
    { 'a.jpg': 'Canon_40D.jpg', 'b.jpg': 'Canon_40D.jpg', 'c.jpg': 'Canon_40D.jpg', 'london.jpg': 'Nexus_4.jpg', 'rome.jpg': 'Apple_iPhone_4.jpg' },
    { thumbs: false },
  );
  const file = (name) => path.join(album, name);
  // The photos' clocks read UTC (the server runs on UTC and the photos have no zone).
  for (const [name, date] of [
    ['a.jpg', '2024:06:01 10:05:00'],
    ['b.jpg', '2024:06:01 10:15:00'],
    ['c.jpg', '2024:06:01 12:00:00'],
    ['london.jpg', '2024:06:01 10:12:00'],
  ]) {
    vistrelo(['-Date=', date, file(name)]);
  }
  vistrelo(['-thumbs', album]);
  fs.writeFileSync(file('walk.gpx'), walk);
  fs.writeFileSync(file('notes.txt'), 'not a track');
  const rome = exiftool(file('rome.jpg'));
  // Every GPS tag as exiftool shows it: what Undo must give back.
  const gpsTags = (name) => run('exiftool', ['-a', '-s', '-GPS:all', file(name)]);
  const london = gpsTags('london.jpg');
  assert.match(london, /GPSAltitude +: 63.2 m/);
  const { server, browser, page } = await serveAlbumInBrowser(t, album, { env: { TZ: 'UTC' } });
  const panel = page.getByRole('dialog', { name: 'Place from a track' });
  const summary = panel.locator('.track-summary');
  const offset = panel.getByLabel('Camera clock offset');
  // The proposed places drawn on the map, "name lat,lng", are the expected ones once the
  // answer to the latest question is drawn (typing asks again after a pause).
  const drawn = () => [...VL.page.tracks.markers].map(([name, marker]) => name + ' ' + marker.getLatLng().lat.toFixed(5) + ',' + marker.getLatLng().lng.toFixed(5)).sort();
  const expectProposed = async (expected) => {
    const wanted = JSON.stringify(expected);
    const matches = (text) =>
      JSON.stringify([...VL.page.tracks.markers].map(([name, marker]) => name + ' ' + marker.getLatLng().lat.toFixed(5) + ',' + marker.getLatLng().lng.toFixed(5)).sort()) === text;
    await page.waitForFunction(matches, wanted, { timeout: 10000 }).catch(() => {});
    assert.deepEqual(await page.evaluate(drawn), expected);
  };

  await page.goto(server.pageUrl(album));
  await page.getByRole('listbox', { name: 'Photos' }).getByRole('option').nth(4).waitFor();
  await page.getByRole('button', { name: 'Place from a track…' }).click();

  await t.test('the track is chosen in the folder browser and drawn with the places it gives', async () => {
    await panel.getByRole('button', { name: 'Browse for a track…' }).click();
    assert.equal(await panel.getByRole('button', { name: 'Use notes.txt' }).count(), 0, 'only track files are offered');
    await panel.getByRole('button', { name: 'Use walk.gpx' }).click();
    await expectProposed(['a.jpg 45.05000,6.05000', 'b.jpg 45.15000,6.15000', 'london.jpg 45.12000,6.12000']);
    await summary.getByText('3 fixes from 2024-06-01 10:00:00 UTC to 2024-06-01 10:20:00 UTC. 3 photos on the track, 2 off the track, 0 without a date.').waitFor();
    const line = await page.evaluate(() => VL.page.tracks.line.getLatLngs().map((segment) => segment.map((point) => [point.lat, point.lng])));
    assert.deepEqual(line, [
      [
        [45, 6],
        [45.1, 6.1],
        [45.2, 6.2],
      ],
    ]);
    // The photos without a place are chosen; those the track does not place cannot be.
    assert.equal(await panel.getByLabel('Place a.jpg').isChecked(), true);
    assert.equal(await panel.getByLabel('Place london.jpg').isChecked(), false);
    assert.equal(await panel.getByLabel('Place c.jpg').isDisabled(), true);
    assert.equal(await panel.getByLabel('Place rome.jpg').isDisabled(), true);
    await screenshots(page, 'track-preview');
  });

  await t.test('the zone and the offset move the places as they are typed, and a bad one says why', async () => {
    // Ten minutes west of UTC: the photos were taken ten minutes later in UTC; b.jpg then
    // falls after the track's end, at its last fix.
    const zone = panel.getByLabel('Time zone of the photos');
    await zone.fill('-0:10');
    await expectProposed(['a.jpg 45.15000,6.15000', 'b.jpg 45.20000,6.20000', 'london.jpg 45.20000,6.20000']);
    await panel.getByText('b.jpg at the nearest fix, 2024-06-01 10:25:00 UTC, 5 min 0 s from the track').waitFor();
    await zone.fill('');
    await offset.fill('-00:05:00');
    await expectProposed(['a.jpg 45.00000,6.00000', 'b.jpg 45.10000,6.10000', 'london.jpg 45.07000,6.07000']);
    await offset.fill('soon');
    await summary.getByText('Bad track offset soon: write it as [+|-][[DD ]HH:]MM:SS').waitFor();
  });

  await t.test('the offset taken from a photo whose true time is known', async () => {
    await panel.getByText('Take the offset from a photo').click();
    await panel.getByLabel('Photo whose time you know').selectOption('a.jpg');
    assert.equal(await panel.getByLabel('Its true time').inputValue(), '2024-06-01 10:05:00');
    await panel.getByLabel('Its true time').fill('2024-06-01 10:10:00');
    await panel.getByRole('button', { name: 'Take the offset' }).click();
    assert.equal(await offset.inputValue(), '+00:05:00');
    await expectProposed(['a.jpg 45.10000,6.10000', 'b.jpg 45.20000,6.20000', 'london.jpg 45.17000,6.17000']);
  });

  await t.test('the chosen photos are written, and Undo gives back what each held', async () => {
    // A photo with a place is placed again only when the user asks.
    await panel.getByLabel('Place london.jpg').check();
    await panel.getByRole('button', { name: 'Place the 3 chosen photos' }).click();
    await panel.getByText('Placed 3 of 3 photos from the track.').waitFor();
    near(exiftool(file('london.jpg')).GPSLatitude, 45.17, 'london latitude');
    // The track has no altitudes: the old place's height goes with it.
    assert.doesNotMatch(gpsTags('london.jpg'), /GPSAltitude/);
    assert.match(gpsTags('london.jpg'), /GPSTimeStamp +: 10:17:00/);
    near(exiftool(file('a.jpg')).GPSLatitude, 45.1, 'a latitude');
    near(exiftool(file('a.jpg')).GPSLongitude, 6.1, 'a longitude');
    near(exiftool(file('b.jpg')).GPSLatitude, 45.2, 'b latitude');
    assert.equal(exiftool(file('c.jpg')).GPSLatitude, undefined);
    near(exiftool(file('rome.jpg')).GPSLatitude, rome.GPSLatitude, 'rome is as it was');
    assert.equal(await page.getByRole('button', { name: /^With a place/ }).textContent(), 'With a place 4');
    await panel.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Undo', exact: true }).click();
    await page.locator('p.status').getByText('Undone: 3 photos are as before.').waitFor();
    for (const name of ['a.jpg', 'b.jpg']) assert.equal(gpsTags(name), '', name);
    assert.equal(gpsTags('london.jpg'), london, 'london has its own place, altitude and stamps again');
    assert.equal(await page.getByRole('button', { name: /^With a place/ }).textContent(), 'With a place 2');
  });

  await t.test('the album’s places saved as a track', async () => {
    await page.getByRole('button', { name: 'Place from a track…' }).click();
    await panel.getByRole('button', { name: 'Save the album’s places as a track' }).click();
    await panel.getByText('Saved the places of 2 photos as ' + file('places.gpx') + ' and ' + file('places.kml') + '.').waitFor();
    assert.match(fs.readFileSync(file('places.kml'), 'utf8'), /<name>rome\.jpg<\/name><TimeStamp><when>2011-01-13T14:33:39Z<\/when>/);
    assert.match(fs.readFileSync(file('places.gpx'), 'utf8'), /<trkpt lat="41\.85300" lon="12\.48883"><time>2011-01-13T14:33:39Z/);
  });

  assert.deepEqual(browser.refused, []);
  assert.deepEqual(browser.errors, []);
});
