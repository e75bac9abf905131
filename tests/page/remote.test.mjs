// A remote album: published on lighttpd with its action script, made by -thumbs from corpus
// photos, and shown by the page through the local server's relay. Writing is not turned on,
// so the page shows it read-only, and nothing the page asks for goes past the local server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, freePort, makeAlbum, openBrowser, removeDir, scratchDir, screenshots, startServer } from './harness.mjs';

const lighttpd = ['/usr/sbin/lighttpd', '/usr/bin/lighttpd'].find((file) => fs.existsSync(file));

async function listening(port, child, log) {
  for (const deadline = Date.now() + 10000; ;) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => resolve(socket.end() && true));
      socket.on('error', () => resolve(false));
    });
    if (up) return;
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error('lighttpd did not start:\n' + (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : ''));
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function publish(album, root) {
  const site = path.join(root, 'site');
  fs.mkdirSync(site);
  fs.symlinkSync(album, path.join(site, 'album'));
  const port = await freePort();
  const log = path.join(root, 'lighttpd.log');
  const config = path.join(root, 'lighttpd.conf');
  fs.writeFileSync(
    config,
    [
      `server.document-root = "${site}"`,
      'server.bind = "127.0.0.1"',
      `server.port = ${port}`,
      'server.modules = ("mod_setenv", "mod_cgi")',
      `server.errorlog = "${log}"`,
      'cgi.assign = (".cgi" => "")',
      'setenv.add-environment = ("ASAN_OPTIONS" => "detect_leaks=0")',
      'mimetype.assign = (".jpg" => "image/jpeg", ".js" => "application/javascript", ".html" => "text/html")',
      '',
    ].join('\n'),
  );
  const child = spawn(lighttpd, ['-D', '-f', config], { stdio: 'ignore' });
  await listening(port, child, log);
  return {
    address: 'http://127.0.0.1:' + port + '/album',
    stop: async () => {
      child.kill('SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

test('a remote album on lighttpd is shown read-only through the local server', { skip: (!fs.existsSync(corpusDir) && 'no corpus') || (!lighttpd && 'no lighttpd') }, async (t) => {
  const root = scratchDir('vl-page-remote');
  const album = makeAlbum({ 'alps.jpg': 'Canon_40D.jpg', 'gps.jpg': 'gps_DSCN0010.jpg' }, { parent: root, name: 'trip' });
  const remote = await publish(album, root);
  const server = await startServer();
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  const { page } = browser;
  const requested = [];
  page.on('request', (request) => requested.push(request.url()));
  t.after(async () => {
    await browser.close();
    await server.stop();
    await remote.stop();
    removeDir(root);
  });
  await page.goto(server.origin + '/#remote=' + encodeURIComponent(remote.address));
  const grid = page.getByRole('listbox', { name: 'Photos' });
  await grid.getByRole('option', { name: 'gps.jpg' }).waitFor();
  await grid.getByRole('option', { name: 'alps.jpg' }).waitFor();
  // The thumbnails are the remote album's own, relayed.
  await page.waitForFunction(() => [...document.querySelectorAll('.grid img')].filter((image) => image.naturalWidth > 0).length === 2);
  const thumbs = await page.evaluate(() => [...document.querySelectorAll('.grid img')].map((image) => image.src));
  const relayed = server.origin + '/' + encodeURIComponent(remote.address) + '/thumb_';
  for (const src of thumbs) assert.ok(src.startsWith(relayed), src);
  const relayedThumb = await (await fetch(thumbs.find((src) => src.endsWith('thumb_alps.jpg')))).arrayBuffer();
  assert.ok(Buffer.from(relayedThumb).equals(fs.readFileSync(path.join(album, 'thumb_alps.jpg'))));
  assert.equal(await page.getByRole('button', { name: 'Make previews' }).isVisible(), false);
  await screenshots(page, 'remote-album');
  await grid.getByRole('option', { name: 'gps.jpg' }).dblclick();
  const view = page.getByRole('dialog');
  await view.getByRole('heading', { name: 'gps.jpg' }).waitFor();
  assert.equal(await view.getByLabel('Latitude').inputValue(), '43.46745');
  assert.equal(await view.getByRole('button', { name: 'Save' }).isVisible(), false);
  // Google Earth is this computer's: its buttons stay, answered by the local server.
  await view.getByRole('button', { name: 'Show in Google Earth' }).waitFor();
  // The preview too comes through the relay.
  await page.waitForFunction(() => document.querySelector('img.view-image').naturalWidth > 0);
  assert.deepEqual(browser.refused, []);
  assert.deepEqual(
    requested.filter((url) => !url.startsWith(server.origin + '/') && !/tile\.openstreetmap\.org/.test(url)),
    [],
  );
  assert.deepEqual(browser.errors, []);
});

test('a remote album that answers with a redirect to an action is shown as a failure, not followed', async (t) => {
  const hostile = http.createServer((request, response) => {
    response.writeHead(302, {
      Location: '/vlserver.cgi?ACTION=writephototags&DIRECTORY=/tmp&PHOTO=x.jpg&Description=taken',
      'Set-Cookie': 'session=taken',
    });
    response.end();
  });
  const port = await freePort();
  await new Promise((resolve) => hostile.listen(port, '127.0.0.1', resolve));
  const server = await startServer();
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  const { page } = browser;
  const requested = [];
  page.on('request', (request) => requested.push(request.url()));
  t.after(async () => {
    await browser.close();
    await server.stop();
    await new Promise((resolve) => hostile.close(resolve));
  });
  await page.goto(server.origin + '/#remote=' + encodeURIComponent('http://127.0.0.1:' + port + '/album'));
  await page.locator('.status.error').filter({ hasText: 'The remote album answered 302' }).waitFor();
  assert.deepEqual(
    requested.filter((url) => url.includes('writephototags')),
    [],
  );
  assert.deepEqual(await browser.context.cookies(), []);
  assert.deepEqual(browser.errors, []);
});
