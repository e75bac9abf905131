// A shared album, someone else's folder, opened through the real server: its own changed
// gallery.html and lib/ (newer than the library's, so that making the album keeps them) and
// HTML and SVG files of its own. Whatever the folder holds, no script of it runs in the
// server's origin: the album page is the library's, and the folder's documents are inert.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, makeAlbum, openBrowser, removeDir, scratchDir, startServer } from './harness.mjs';

// Each planted script would set this marker on its page and ask the server for /planted-<what>.
function planted(what) {
  return `document.documentElement.dataset.planted = '${what}'; fetch('/planted-${what}').catch(() => {});`;
}

function plantAlbum(album) {
  // The folder's lib/ becomes a real folder with a changed copy of the library's scripts.
  const libraryLib = fs.realpathSync(path.join(album, 'lib'));
  fs.rmSync(path.join(album, 'lib'));
  fs.cpSync(libraryLib, path.join(album, 'lib'), { recursive: true, dereference: true });
  const core = path.join(album, 'lib', 'vl_core.js');
  fs.writeFileSync(core, planted('core') + '\n' + fs.readFileSync(core, 'utf8'));
  const later = new Date(Date.now() + 3600 * 1000);
  fs.utimesSync(core, later, later);
  const page = path.join(album, 'gallery.html');
  fs.writeFileSync(page, fs.readFileSync(page, 'utf8').replace('<head>', '<head><script>' + planted('page') + '</script>'));
  fs.writeFileSync(path.join(album, 'notes.html'), '<!doctype html><title>notes</title><script>' + planted('html') + '</script>');
  fs.writeFileSync(path.join(album, 'map.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>' + planted('svg') + '</script></svg>');
}

test('a shared album runs no script of its own', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const root = scratchDir('vl-page-shared');
  const album = makeAlbum({ 'alps.jpg': 'Canon_40D.jpg', 'rome.jpg': 'Apple_iPhone_4.jpg' }, { parent: root, name: 'From a friend' });
  plantAlbum(album);
  const server = await startServer();
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  const { page } = browser;
  const plantedRequests = [];
  browser.context.on('request', (request) => {
    if (request.url().includes('/planted-')) plantedRequests.push(request.url());
  });
  t.after(async () => {
    await browser.close();
    await server.stop();
    removeDir(root);
  });
  const grid = page.getByRole('listbox', { name: 'Photos' });
  const folderUrl = server.origin + album.split('/').map(encodeURIComponent).join('/');

  const opened = [
    [
      'through Open folder',
      async () => {
        await page.goto(server.origin + '/');
        await page.getByLabel('Folder', { exact: true }).fill(album);
        await page.getByRole('button', { name: 'Open folder' }).click();
        await page.waitForURL(server.pageUrl(album));
      },
    ],
    ['through its gallery.html', () => page.goto(server.pageUrl(album))],
  ];
  for (const [how, open] of opened) {
    await t.test('the album opened ' + how + ' works with the library’s page', async () => {
      await open();
      await grid.getByRole('option', { name: 'alps.jpg' }).waitFor();
      await grid.getByRole('option', { name: 'rome.jpg' }).waitFor();
      // The folder's changed script is still there: the server just never hands it out.
      assert.match(fs.readFileSync(path.join(album, 'lib', 'vl_core.js'), 'utf8'), /planted-core/);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.planted), undefined);
      assert.deepEqual(plantedRequests, []);
    });
  }

  for (const file of ['notes.html', 'map.svg']) {
    await t.test('its ' + file + ' opens as an inert document', async () => {
      const reply = await page.goto(folderUrl + '/' + file);
      assert.equal(reply.headers()['content-security-policy'], 'sandbox');
      assert.equal(reply.headers()['x-content-type-options'], 'nosniff');
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.planted), undefined);
      assert.deepEqual(plantedRequests, []);
    });
  }
  assert.deepEqual(browser.errors, []);
});
