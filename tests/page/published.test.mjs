// An album copied to a plain web server without its action script: the page works in the
// browser, read-only, reading the catalogue as a plain file.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, freePort, makeAlbum, openBrowser, removeDir, scratchDir } from './harness.mjs';

async function staticServer(root) {
  const port = await freePort();
  const child = spawn('python3', ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', root], { stdio: 'ignore' });
  const origin = 'http://127.0.0.1:' + port;
  for (let tries = 0; ; tries++) {
    try {
      await fetch(origin + '/');
      break;
    } catch (error) {
      if (tries > 100) throw new Error('the web server did not start');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  return { origin, stop: () => child.kill('SIGKILL') };
}

test('a published album without an action script is shown read-only', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const root = scratchDir('vl-page-site');
  const album = makeAlbum({ 'rome.jpg': 'Apple_iPhone_4.jpg', 'a b&c.jpg': 'Canon_40D.jpg' }, { parent: root, name: 'my album' });
  // Published: the library is a copy, as on a web server that does not follow links.
  const lib = path.join(album, 'lib');
  const target = fs.realpathSync(lib);
  fs.rmSync(lib);
  fs.cpSync(target, lib, { recursive: true, dereference: true });
  const site = await staticServer(root);
  const browser = await openBrowser({ allowedOrigins: [site.origin] });
  t.after(async () => {
    await browser.close();
    site.stop();
    removeDir(root);
  });
  const { page } = browser;
  await page.goto(site.origin + '/my%20album/gallery.html');
  const grid = page.getByRole('listbox', { name: 'Photos' });
  await grid.getByRole('option', { name: 'a b&c.jpg' }).waitFor();
  await page.getByText('The album’s action script does not answer: the album is shown read-only.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Make previews' }).isVisible(), false);
  await page.waitForFunction(() => [...document.querySelectorAll('.grid img')].filter((image) => image.naturalWidth > 0).length === 2);
  await grid.getByRole('option', { name: 'rome.jpg' }).dblclick();
  const view = page.getByRole('dialog');
  assert.equal(await view.getByLabel('Latitude').inputValue(), '41.85300');
  assert.equal(await view.getByRole('button', { name: 'Save' }).isVisible(), false);
  assert.deepEqual(browser.refused, []);
  assert.deepEqual(browser.errors, []);
});
