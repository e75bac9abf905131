// What the album page's browser tests share: Debian's Chromium driven by playwright-core,
// with every request that would leave the machine refused (map tiles get a blank tile from
// the test itself); albums made by the real program from corpus photos; the real server;
// screenshots of the main views under the build folder.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');
export const program = process.env.VISTRELO_PROGRAM || path.join(sourceDir, 'obj/x86_64-linux/vistrelo');
export const buildDir = process.env.VISTRELO_BUILD_DIR || path.join(sourceDir, 'build');
export const corpusDir = path.resolve(sourceDir, '../shared/corpus');
export const screenshotDir = path.join(buildDir, 'page-screenshots');

const { chromium } = await import(path.join(sourceDir, 'node_modules/playwright-core/index.mjs'));

// A blank 256 x 256 tile, made here so that nothing is fetched for it.
function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}
function pngOf(width, height, rgb) {
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3).map((_, i) => rgb[i % 3])]);
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(Array(height).fill(row)))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
const blankTile = pngOf(256, 256, [0xe8, 0xec, 0xee]);
const tilePattern = /^https?:\/\/([a-z0-9-]+\.)*tile\.openstreetmap\.org\//;

export const desktop = { width: 1366, height: 850 };
export const phone = { width: 390, height: 844 };

export function scratchDir(stem) {
  return fs.mkdtempSync(path.join(os.tmpdir(), stem + '-'));
}

// A browser of the test's own: a fresh profile, no network but the local server.
export async function openBrowser({ allowedOrigins = [], tiles = 'blank' } = {}) {
  const profile = scratchDir('vl-page-profile');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
    viewport: desktop,
  });
  const session = { context, profile, refused: [], tiles: 0, dialogs: [], errors: [] };
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:') || url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    if (allowedOrigins.some((origin) => url.startsWith(origin + '/'))) return route.continue();
    if (tilePattern.test(url)) {
      session.tiles++;
      if (tiles === 'blank') return route.fulfill({ status: 200, contentType: 'image/png', body: blankTile });
      return route.abort('internetdisconnected');
    }
    session.refused.push(url);
    return route.abort('blockedbyclient');
  });
  session.page = await context.newPage();
  watchPage(session, session.page);
  session.close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return session;
}

function watchPage(session, page) {
  page.on('dialog', (dialog) => {
    session.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (error) => session.errors.push(error.message));
}

// Saves the page as it stands at a desktop and a phone size (to look at; nothing compares them).
export async function screenshots(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const size = page.viewportSize();
  for (const [label, viewport] of [
    ['desktop', desktop],
    ['phone', phone],
  ]) {
    await page.setViewportSize(viewport);
    await page.waitForTimeout(250);
    await page.screenshot({ path: path.join(screenshotDir, name + '-' + label + '.png') });
  }
  await page.setViewportSize(size);
  await page.waitForTimeout(100);
}

export function run(file, args, options = {}) {
  return execFileSync(file, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// An album folder made by the real program: corpus photos copied under the names given
// (name -> corpus file), optional captions set with the program's tag option, then -thumbs.
export function makeAlbum(photos, { captions = {}, thumbs = true, parent = null, name = null } = {}) {
  const dir = parent ? path.join(parent, name) : scratchDir('vl-page-album');
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, corpusName] of Object.entries(photos)) {
    const target = path.join(dir, name);
    fs.copyFileSync(path.join(corpusDir, corpusName), target);
    fs.chmodSync(target, 0o644);
  }
  for (const [name, caption] of Object.entries(captions)) {
    vistrelo(['-Description=', caption, path.join(dir, name)]);
  }
  vistrelo([thumbs ? '-thumbs' : '-catalogue', dir]);
  return dir;
}

// An album of `count` photos: one small real JPEG (and its previews, made by the program)
// hard-linked under every name, and the catalogue written in the program's own format with
// a place for four photos in five (spread over Europe) and a date for all but a few.
export function generateAlbum(count) {
  const dir = scratchDir('vl-bench-page');
  const seed = path.join(dir, 'seed');
  fs.mkdirSync(seed);
  fs.copyFileSync(path.join(corpusDir, 'Canon_40D.jpg'), path.join(seed, 'p.jpg'));
  fs.chmodSync(path.join(seed, 'p.jpg'), 0o644);
  vistrelo(['-thumbs', seed]);
  let random = 12345;
  const next = () => (random = (random * 1103515245 + 12345) % 2147483648) / 2147483648;
  const lines = [];
  for (let i = 0; i < count; i++) {
    const name = 'IMG_' + String(i).padStart(6, '0') + '.jpg';
    for (const kind of ['', 'thumb_', 'lores_']) fs.linkSync(path.join(seed, kind + 'p.jpg'), path.join(dir, kind + name));
    const attrs = [
      ['photo', name],
      ['large', name],
      ['largesize', '7958'],
      ['largemodtime', '1797762892.2'],
      ['thumb', 'thumb_' + name],
      ['lores', 'lores_' + name],
    ];
    if (i % 97) {
      const day = 1 + (i % 28);
      attrs.push(['DateTimeOriginal', '2012:' + String(1 + (i % 12)).padStart(2, '0') + ':' + String(day).padStart(2, '0') + ' 12:' + String(i % 60).padStart(2, '0') + ':00']);
    }
    if (i % 5) {
      attrs.push(['Latitude', (36 + next() * 24).toFixed(5)], ['Longitude', (-9 + next() * 35).toFixed(5)]);
    }
    lines.push('{' + attrs.map(([k, v]) => k + ':"' + v + '"').join(',') + '}');
  }
  const catalogue =
    '// -*- Mode: java -*-\n// Do not modify this file, or else Vistrelo might not be able to use it\n' +
    "var msg_result = 'OK';\nvar versionNumber = 6;\nvar photos = \n[\n\n" +
    lines.join(',\n') +
    '\n];\n';
  fs.writeFileSync(path.join(dir, 'photocatalogue.js'), catalogue.replace(/\n/g, '\r\n'));
  fs.copyFileSync(path.join(seed, 'gallery.html'), path.join(dir, 'gallery.html'));
  fs.symlinkSync(fs.readlinkSync(path.join(seed, 'lib')), path.join(dir, 'lib'));
  fs.symlinkSync(path.join(seed, 'cgi'), path.join(dir, 'cgi'));
  return dir;
}

export function removeDir(dir) {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
}

// What exiftool reads from a photo: position, date and caption.
export function exiftool(file) {
  const out = run('exiftool', ['-j', '-n', '-GPSLatitude', '-GPSLongitude', '-DateTimeOriginal', '-XMP-dc:Description', file]);
  return JSON.parse(out)[0];
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// An installation of the program for this test run: copies of the program under names of
// this run's own (a server start ends the other serving copy of the same name), with a
// library whose files link to the repository's.
let installed = null;
function installation() {
  if (installed) return installed;
  const dir = scratchDir('vl-page-install');
  process.on('exit', () => removeDir(dir));
  // The server writes its Google Earth start file into its library, which must not be the
  // repository's: the library links to the repository's files one by one.
  const lib = path.join(dir, 'lib');
  fs.mkdirSync(lib);
  for (const name of fs.readdirSync(path.join(sourceDir, 'lib'))) {
    if (!['vistrelo.kml', 'vistrelo.log'].includes(name)) fs.symlinkSync(path.join(sourceDir, 'lib', name), path.join(lib, name));
  }
  const cgi = path.join(sourceDir, 'cgi');
  if (fs.existsSync(cgi)) fs.symlinkSync(cgi, path.join(dir, 'cgi'));
  else fs.mkdirSync(path.join(dir, 'cgi'));
  installed = {
    dir,
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
    copy(name) {
      const file = path.join(dir, name);
      if (!fs.existsSync(file)) {
        fs.copyFileSync(program, file);
        fs.chmodSync(file, 0o755);
      }
      return file;
    },
  };
  return installed;
}

export function vistrelo(args) {
  const setup = installation();
  return run(setup.copy('vistrelo-page-' + process.pid), args, { env: setup.env });
}

// The real server on a free port, from a copy of its own.
// `env` adds to or replaces the server's environment (a scratch desktop, a display).
export async function startServer({ oneProcessor = false, env = {} } = {}) {
  const setup = installation();
  const environment = { ...setup.env, ...env };
  const copy = setup.copy('vistrelo-page-' + process.pid + '-' + Math.random().toString(36).slice(2, 8));
  const dir = scratchDir('vl-page-server');
  const port = await freePort();
  const log = path.join(dir, 'server.log');
  const options = ['-nobrowser', '-port', String(port), '-log', log];
  // On one processor the previews are made one after the other, slowly enough to be watched.
  const child = oneProcessor
    ? spawn('taskset', ['-c', '0', copy, ...options], { cwd: dir, stdio: 'ignore', env: environment })
    : spawn(copy, options, { cwd: dir, stdio: 'ignore', env: environment });
  const origin = 'http://127.0.0.1:' + port;
  const deadline = Date.now() + 15000;
  for (;;) {
    try {
      const reply = await fetch(origin + '/vlserver.cgi?ACTION=ping');
      if (reply.ok) break;
    } catch (error) {
      // not listening yet
      if (process.env.VL_DEBUG) console.log(error.cause || error);
    }
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
      throw new Error('The server did not start (status ' + child.exitCode + '):\n' + text);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return {
    origin,
    port,
    log: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : ''),
    pageUrl: (folder) => origin + folder.split('/').map(encodeURIComponent).join('/') + '/gallery.html',
    stop: async () => {
      child.kill('SIGKILL');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      removeDir(dir);
      fs.rmSync(copy, { force: true });
    },
  };
}

// The real server and a browser that may reach it, both ended, and `album` removed, when
// the test `t` ends.
export async function serveAlbumInBrowser(t, album, serverOptions) {
  const server = await startServer(serverOptions);
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  t.after(async () => {
    await browser.close();
    await server.stop();
    removeDir(album);
  });
  return { server, browser, page: browser.page };
}

// Once the map is done with its markers: where it draws a marker (none when its markers are
// not on the map) and where the shown photos with a place are, each as "name lat,lng" sorted.
export async function mapAndShown(page) {
  await page.waitForFunction(() => document.querySelector('.map').dataset.markers !== 'loading', null, { timeout: 60000 });
  return page.evaluate(() => {
    const at = (name, lat, lng) => name + ' ' + lat.toFixed(5) + ',' + lng.toFixed(5);
    const { map, cluster } = VL.page.map;
    const markers = map.hasLayer(cluster) ? cluster.getLayers() : [];
    return {
      mapped: markers.map((marker) => at(marker.options.photoName, marker.getLatLng().lat, marker.getLatLng().lng)).sort(),
      shown: VL.page.state
        .shown()
        .filter((photo) => photo.lat !== null)
        .map((photo) => at(photo.name, photo.lat, photo.lng))
        .sort(),
    };
  });
}

export function fileUrl(file) {
  return 'file://' + file.split('/').map(encodeURIComponent).join('/');
}
