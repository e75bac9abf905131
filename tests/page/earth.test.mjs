// The photo view's Google Earth buttons against the real server on a scratch desktop whose
// KML application is the tests' network-link client (on a display of the test's own): the
// photo's place is shown there, and the place the globe reports is written into a photo.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, exiftool, makeAlbum, openBrowser, removeDir, run, scratchDir, screenshots, startServer } from './harness.mjs';

const linkClient = process.env.EARTH_LINK_CLIENT;
const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 2e-5, what + ': ' + actual + ' is not ' + expected);

async function virtualDisplay(dir) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '800x600x24'], {
    stdio: ['ignore', 'ignore', fs.openSync(path.join(dir, 'xvfb.log'), 'a'), 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (data) => {
      text += data;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  return {
    name: ':' + number,
    stop: async () => {
      child.kill('SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

// HOME and the XDG folders in `dir`, with the link client the default KML application.
function scratchDesktop(dir) {
  const env = { HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_DATA_DIRS: '/usr/share', XDG_CURRENT_DESKTOP: '' };
  fs.mkdirSync(path.join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  const id = 'vistrelo-page-globe.desktop';
  fs.writeFileSync(
    path.join(env.XDG_DATA_HOME, 'applications', id),
    '[Desktop Entry]\nType=Application\nName=Test globe\nExec=' + linkClient + ' %f\nMimeType=application/vnd.google-earth.kml+xml;\n',
  );
  run('xdg-mime', ['default', id, 'application/vnd.google-earth.kml+xml'], { env: { ...process.env, ...env } });
  return env;
}

async function eventually(check, what) {
  for (const deadline = Date.now() + 20000; !check();) {
    if (Date.now() > deadline) throw new Error('never happened: ' + what);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('the Google Earth buttons with the network-link client', { skip: (!fs.existsSync(corpusDir) && 'no corpus') || (!linkClient && 'no link client') }, async (t) => {
  const root = scratchDir('vl-page-earth');
  const album = makeAlbum({ 'gps.jpg': 'gps_DSCN0010.jpg', 'alps.jpg': 'Canon_40D.jpg' }, { parent: root, name: 'trip' });
  const desktopDir = path.join(root, 'desktop');
  const display = await virtualDisplay(root);
  const record = path.join(root, 'globe-record');
  const recorded = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : '');
  const env = { ...scratchDesktop(desktopDir), DISPLAY: display.name, LINK_CLIENT_RECORD: record, LINK_CLIENT_VIEW: '10,20' };
  const server = await startServer({ env });
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  const { page } = browser;
  t.after(async () => {
    await browser.close();
    await server.stop();
    for (const [, pid] of recorded().matchAll(/^pid ([0-9]+)$/gm)) {
      try {
        process.kill(Number(pid), 'SIGTERM');
      } catch {
        // already gone
      }
    }
    await display.stop();
    removeDir(root);
  });
  const grid = page.getByRole('listbox', { name: 'Photos' });
  const view = page.getByRole('dialog');
  await page.goto(server.pageUrl(album));
  // The album is ready once its action script has answered and the map has its marker.
  await page.getByRole('button', { name: 'Make previews' }).waitFor();
  await page.waitForFunction(() => document.querySelector('.map').dataset.markers === '1');
  await grid.getByRole('option', { name: 'gps.jpg' }).dblclick();
  await view.getByRole('heading', { name: 'gps.jpg' }).waitFor();
  const lat = await view.getByLabel('Latitude').inputValue();
  const lng = await view.getByLabel('Longitude').inputValue();

  // Asked for its place before it runs, the globe is started on the network link.
  await view.getByRole('button', { name: 'Take the place from Google Earth' }).click();
  await view.getByText(/^No coordinates are available\./).waitFor();
  await eventually(() => recorded().includes('overlay\n'), 'the globe follows the link');

  // The photo's place goes to the globe, which flies there on its next call.
  await view.getByRole('button', { name: 'Show in Google Earth' }).click();
  await view
    .getByText('Shown in Google Earth.')
    .waitFor({ timeout: 5000 })
    .catch(async (error) => {
      throw new Error('after Show: ' + (await view.locator('.view-message').textContent()) + '\n' + recorded(), { cause: error });
    });
  // Its call after the flight (the one that brings the marker) reports the new view.
  const flown = 'placemark ' + Number(lat) + ',' + Number(lng) + ' range 2000\n';
  await eventually(() => recorded().includes(flown) && recorded().slice(recorded().indexOf(flown)).includes('overlay\n'), 'the globe flies to ' + lat + ',' + lng);
  await screenshots(page, 'earth-shown');
  await page.keyboard.press('Escape');

  // The place the globe then reports is taken into a photo that had none, and written.
  await grid.getByRole('option', { name: 'alps.jpg' }).dblclick();
  await view.getByRole('heading', { name: 'alps.jpg' }).waitFor();
  assert.equal(await view.getByLabel('Latitude').inputValue(), '');
  let taken = false;
  for (const deadline = Date.now() + 20000; !taken;) {
    await view.getByRole('button', { name: 'Take the place from Google Earth' }).click();
    taken = await view
      .getByText('Saved in alps.jpg.')
      .waitFor({ timeout: 2000 })
      .then(
        () => true,
        () => false,
      );
    if (!taken && Date.now() > deadline) throw new Error('the globe’s place never came: ' + (await view.locator('.view-message').textContent()));
  }
  assert.equal(await view.getByLabel('Latitude').inputValue(), lat);
  assert.equal(await view.getByLabel('Longitude').inputValue(), lng);
  const tags = exiftool(path.join(album, 'alps.jpg'));
  near(tags.GPSLatitude, Number(lat), 'latitude');
  near(tags.GPSLongitude, Number(lng), 'longitude');

  // For a photo without a place the globe is only made sure of, kept on top when asked.
  await view.getByRole('button', { name: 'Close' }).click();
  await grid.getByRole('option', { name: 'gps.jpg' }).dblclick();
  await view.getByRole('heading', { name: 'gps.jpg' }).waitFor();
  await view.getByLabel('Latitude').fill('');
  await view.getByLabel('Longitude').fill('');
  await view.getByLabel('Keep Google Earth on top').check();
  const asked = page.waitForRequest(/ACTION=seeongoogle/);
  await view.getByRole('button', { name: 'Show in Google Earth' }).click();
  const query = new URL((await asked).url()).searchParams;
  assert.deepEqual([query.get('LATITUDE'), query.get('LONGITUDE'), query.get('ONTOP')], ['', '', 'true']);
  await view.getByText('Google Earth is started; this photo has no place to show yet.').waitFor();
  assert.deepEqual(browser.refused, []);
  assert.deepEqual(browser.errors, []);
});
