// The map's geometry in Chromium through the real server: every marker and cluster is drawn
// with its anchor on the point its position projects to (single markers in a row, a cluster,
// the markers of a spiderfied cluster, after zooms and after a drag), and a marker dragged to
// a point writes that point's position into its photo.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, exiftool, makeAlbum, screenshots, serveAlbumInBrowser, vistrelo } from './harness.mjs';

// Five photos in a row at one latitude, each far enough from the next to stay a marker of
// its own at zoom 13, and three at one spot, which only a spiderfied cluster can show apart.
const row = [0, 1, 2, 3, 4].map((i) => ({ name: 'row' + i + '.jpg', lat: 45.44, lng: 12.3 + 0.02 * i }));
const spot = [0, 1, 2].map((i) => ({ name: 'spot' + i + '.jpg', lat: 45.47, lng: 12.36 }));
const center = { lat: 45.455, lng: 12.34 };

function placedAlbum() {
  const all = [...row, ...spot];
  const dir = makeAlbum(Object.fromEntries(all.map((photo) => [photo.name, 'Canon_40D.jpg'])), { thumbs: false });
  for (const photo of all) {
    vistrelo(['-Latitude=', String(photo.lat), '-Longitude=', String(photo.lng), path.join(dir, photo.name)]);
  }
  vistrelo(['-thumbs', dir]);
  return dir;
}

// Every marker and cluster drawn on the map: which photo or how many, where its anchor (the
// middle of its icon) is drawn and where its position projects, in map container pixels.
function drawnLayers(page) {
  return page.evaluate(() => {
    const view = VL.page.map;
    const map = view.map;
    const box = map.getContainer().getBoundingClientRect();
    const seen = new Set();
    const drawn = [];
    for (const [name, marker] of view.markers) {
      const layer = view.cluster.getVisibleParent(marker);
      const icon = layer && layer.getElement();
      if (!icon || !icon.isConnected || seen.has(layer)) continue;
      seen.add(layer);
      const rect = icon.getBoundingClientRect();
      const at = map.latLngToContainerPoint(layer.getLatLng());
      drawn.push({
        what: layer === marker ? name : 'cluster of ' + layer.getChildCount(),
        drawn: [rect.left + rect.width / 2 - box.left, rect.top + rect.height / 2 - box.top],
        projected: [at.x, at.y],
      });
    }
    return drawn;
  });
}

function assertAnchored(layers) {
  for (const { what, drawn, projected } of layers) {
    const off = Math.hypot(drawn[0] - projected[0], drawn[1] - projected[1]);
    assert.ok(off <= 2, what + ' is drawn at ' + drawn.map(Math.round) + ', ' + off.toFixed(1) + ' px from ' + projected.map(Math.round));
  }
}

const names = (layers) => layers.map((layer) => layer.what).sort();

// Changes the view and waits until the clusters have been redrawn for it.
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

test('markers are drawn where their photos are', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const album = placedAlbum();
  const { server, browser, page } = await serveAlbumInBrowser(t, album);
  await page.goto(server.pageUrl(album));
  await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '8');
  const rowNames = row.map((photo) => photo.name);

  await t.test('single markers in a row and a cluster', async () => {
    await moveTo(page, center.lat, center.lng, 13);
    const layers = await drawnLayers(page);
    assert.deepEqual(names(layers), ['cluster of 3', ...rowNames]);
    assertAnchored(layers);
    // Each marker is where its own photo is, not merely where its marker thinks it is.
    const positions = await page.evaluate(() => [...VL.page.map.markers].map(([name, marker]) => [name, marker.getLatLng().lat, marker.getLatLng().lng]));
    for (const [name, lat, lng] of positions) {
      const photo = [...row, ...spot].find((p) => p.name === name);
      assert.ok(Math.abs(lat - photo.lat) < 1e-9 && Math.abs(lng - photo.lng) < 1e-9, name);
    }
    await screenshots(page, 'map-markers');
  });

  await t.test('after zooming out and in again with the zoom buttons', async () => {
    const zoomWith = async (label, times) => {
      for (let i = 0; i < times; i++) {
        const zoomed = page.evaluate(() => new Promise((resolve) => VL.page.map.map.once('zoomend', () => requestAnimationFrame(() => requestAnimationFrame(resolve)))));
        await page.getByRole('button', { name: label }).click();
        await zoomed;
      }
    };
    await zoomWith('Zoom out', 4);
    const out = await drawnLayers(page);
    assert.deepEqual(names(out), ['cluster of 8']);
    assertAnchored(out);
    await zoomWith('Zoom in', 4);
    const back = await drawnLayers(page);
    assert.deepEqual(names(back), ['cluster of 3', ...rowNames]);
    assertAnchored(back);
    // Deep in, the spot's cluster alone, off the middle of the map.
    await moveTo(page, 45.4705, 12.3605, 17);
    const deep = await drawnLayers(page);
    assert.deepEqual(names(deep), ['cluster of 3']);
    assertAnchored(deep);
  });

  await t.test('after the map is dragged from beyond the markers drawn around the view', async () => {
    // About a screen east of the photos: only the nearest are drawn, off screen.
    await moveTo(page, center.lat, center.lng + 0.1, 13);
    const box = await page.locator('.map').boundingBox();
    const moved = page.evaluate(() => new Promise((resolve) => VL.page.map.map.once('moveend', () => requestAnimationFrame(() => requestAnimationFrame(resolve)))));
    await page.mouse.move(box.x + 50, box.y + 300);
    await page.mouse.down();
    await page.mouse.move(box.x + 640, box.y + 300, { steps: 20 });
    // A rest before the release, so that the map does not glide on.
    await page.waitForTimeout(150);
    await page.mouse.up();
    await moved;
    const layers = await drawnLayers(page);
    assert.deepEqual(names(layers), ['cluster of 3', ...rowNames]);
    assertAnchored(layers);
  });

  await t.test('the markers of a spiderfied cluster sit at the ends of their legs', async () => {
    await moveTo(page, center.lat, center.lng, 13);
    // The legs start where the cluster's position projects; its icon stays there, faded.
    const spiderfied = page.evaluate(
      () =>
        new Promise((resolve) =>
          VL.page.map.cluster.once('spiderfied', ({ cluster }) => {
            const map = VL.page.map.map;
            const box = map.getContainer().getBoundingClientRect();
            const rect = cluster.getElement().getBoundingClientRect();
            const at = map.latLngToContainerPoint(cluster.getLatLng());
            resolve({ what: 'the spiderfied cluster', drawn: [rect.left + rect.width / 2 - box.left, rect.top + rect.height / 2 - box.top], projected: [at.x, at.y] });
          }),
        ),
    );
    await page.locator('.photo-cluster').click();
    const hub = await spiderfied;
    const layers = await drawnLayers(page);
    assert.deepEqual(names(layers), [...rowNames, ...spot.map((photo) => photo.name)]);
    assertAnchored([hub, ...layers]);
    // Apart from each other and from the cluster, as their legs spread them.
    const feet = layers.filter((layer) => layer.what.startsWith('spot')).map((layer) => layer.drawn);
    for (const [i, foot] of feet.entries()) {
      assert.ok(Math.hypot(foot[0] - hub.drawn[0], foot[1] - hub.drawn[1]) > 20, 'spot' + i + ' is at the end of its leg');
      for (const other of feet.slice(i + 1)) assert.ok(Math.hypot(foot[0] - other[0], foot[1] - other[1]) > 20, 'the feet are apart');
    }
    await screenshots(page, 'map-spiderfied');
    await page.evaluate(() => VL.page.map.cluster.unspiderfy());
  });

  // Each marker is taken by its anchor (whole pixels, as Leaflet places markers) and dropped
  // far enough from the others to stay a marker of its own.
  const drags = [
    { name: 'row2.jpg', by: [10, 120] },
    { name: 'spot1.jpg', by: [-120, -80], spiderfied: true },
  ];
  for (const { name, by, spiderfied } of drags) {
    await t.test('a ' + (spiderfied ? 'spiderfied ' : '') + 'marker dragged to a point writes that point and is drawn there', async () => {
      const status = page.locator('p.status');
      if (spiderfied) {
        const done = page.evaluate(() => new Promise((resolve) => VL.page.map.cluster.once('spiderfied', resolve)));
        await page.locator('.photo-cluster').click();
        await done;
      }
      const before = (await drawnLayers(page)).find((layer) => layer.what === name);
      const box = await page.locator('.map').boundingBox();
      const [x, y] = before.drawn.map(Math.round);
      const target = [x + by[0], y + by[1]];
      await page.mouse.move(box.x + x, box.y + y);
      await page.mouse.down();
      await page.mouse.move(box.x + x + by[0] / 2, box.y + y + by[1] / 2, { steps: 6 });
      await page.mouse.move(box.x + target[0], box.y + target[1], { steps: 6 });
      await page.mouse.up();
      await status.getByText('Placed ' + name + ' at').waitFor();
      const expected = await page.evaluate((point) => VL.page.map.map.containerPointToLatLng(point), target);
      const tags = exiftool(path.join(album, name));
      assert.ok(Math.abs(tags.GPSLatitude - expected.lat) <= 1e-5, 'latitude ' + tags.GPSLatitude + ' written for ' + expected.lat);
      assert.ok(Math.abs(tags.GPSLongitude - expected.lng) <= 1e-5, 'longitude ' + tags.GPSLongitude + ' written for ' + expected.lng);
      // The marker is made again for the photo's new place.
      let after, moved;
      for (let tries = 0; !moved && tries < 50; tries++) {
        if (tries) await page.waitForTimeout(100);
        after = await drawnLayers(page);
        moved = after.find((layer) => layer.what === name);
      }
      assert.ok(moved, name + ' is not drawn on its own: ' + names(after));
      assertAnchored(after);
      assert.ok(Math.hypot(moved.drawn[0] - target[0], moved.drawn[1] - target[1]) <= 2, name + ' is drawn at ' + moved.drawn + ', dropped at ' + target);
    });
  }

  await t.test('a marker shows the selection made while it was inside a cluster', async () => {
    const grid = page.getByRole('listbox', { name: 'Photos' });
    const selected = () => page.evaluate(() => [...document.querySelectorAll('.photo-marker.selected')].map((icon) => icon.getAttribute('aria-label')));
    await moveTo(page, center.lat, center.lng, 13);
    await grid.getByRole('option', { name: 'row1.jpg' }).click();
    assert.deepEqual(await selected(), ['row1.jpg']);
    await moveTo(page, center.lat, center.lng, 9);
    await grid.getByRole('option', { name: 'row3.jpg' }).click({ modifiers: ['Control'] });
    await grid.getByRole('option', { name: 'row1.jpg' }).click({ modifiers: ['Control'] });
    await moveTo(page, center.lat, center.lng, 13);
    assert.deepEqual(await selected(), ['row3.jpg']);
  });

  await t.test('the mark Google Earth is pointed at is served', async () => {
    const reply = await fetch(server.origin + '/lib/marker.gif');
    assert.equal(reply.status, 200);
    assert.equal(reply.headers.get('content-type'), 'image/gif');
    assert.equal(
      Buffer.from(await reply.arrayBuffer())
        .subarray(0, 6)
        .toString('latin1'),
      'GIF89a',
    );
  });

  await t.test('nothing left the machine and the page raised no error', () => {
    assert.deepEqual(browser.refused, []);
    assert.deepEqual(browser.errors, []);
  });
});
