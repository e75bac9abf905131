// Edits in the album page when things go wrong: the server's reason is shown, what was typed
// stays, batches run several writes at once and stop or cancel cleanly, an album this server
// may not write opens read-only, and edits made while the album's work runs are kept.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { corpusDir, exiftool, generateAlbum, makeAlbum, openBrowser, removeDir, run, screenshots, startServer } from './harness.mjs';

const noCorpus = !fs.existsSync(corpusDir) && 'no corpus';

async function openAlbum(t, album, options = {}) {
  const server = await startServer(options);
  // A test may stop the server itself; the stop is done once.
  const stop = server.stop;
  let stopping = null;
  server.stop = () => (stopping = stopping || stop());
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  t.after(async () => {
    await browser.close();
    await server.stop();
  });
  const { page } = browser;
  await page.goto(server.pageUrl(album));
  const grid = page.getByRole('listbox', { name: 'Photos' });
  await grid.locator('[role=option]').first().waitFor();
  return { server, browser, page, grid };
}

// The captions exiftool reads from every photo of the folder, by name.
function captionsOnDisk(dir) {
  const files = fs
    .readdirSync(dir)
    .filter((name) => /^IMG_.*\.jpg$/.test(name))
    .map((name) => path.join(dir, name));
  const out = run('exiftool', ['-j', '-XMP-dc:Description', ...files]);
  return new Map(JSON.parse(out).map((entry) => [path.basename(entry.SourceFile), entry.Description]));
}

async function selectFirst(page, count) {
  await page.evaluate((n) => {
    const state = VL.page.state;
    state.clearSelection();
    state.changeSelection(
      state.photos.slice(0, n).map((photo) => photo.name),
      true,
    );
  }, count);
}

test('the photo view: the server’s reason beside the typed values, kept until saved', { skip: noCorpus }, async (t) => {
  const album = makeAlbum({ 'alps.jpg': 'Canon_40D.jpg', 'locked.jpg': 'Ricoh_Caplio_RR330.jpg' });
  t.after(() => removeDir(album));
  // Write-protected before the page opens: the page knows it and offers no edit.
  fs.chmodSync(path.join(album, 'alps.jpg'), 0o444);
  const { page, grid, browser } = await openAlbum(t, album);
  const view = page.getByRole('dialog');
  await page.getByText('1 photo of this album cannot be written; its view says why.').waitFor();
  await grid.getByRole('option', { name: 'alps.jpg' }).dblclick();
  await view.getByText('The photo is write-protected: it is shown read-only.').waitFor();
  assert.equal(await view.getByRole('button', { name: 'Save' }).isVisible(), false);
  await view.getByRole('button', { name: 'Close' }).click();
  await view.waitFor({ state: 'hidden' });
  // Write-protected after the page asked what it may write: the refusal comes from the write.
  fs.chmodSync(path.join(album, 'locked.jpg'), 0o444);
  const bytes = fs.readFileSync(path.join(album, 'locked.jpg'));
  await grid.getByRole('option', { name: 'locked.jpg' }).dblclick();
  await view.getByLabel('Caption').fill('typed, not stored');
  await view.getByLabel('Date').fill('2020:02:03 04:05:06');
  await view.getByLabel('Latitude').fill('12.5');
  await view.getByLabel('Longitude').fill('-7.25');
  await view.getByRole('button', { name: 'Save' }).click();
  const message = view.locator('.view-message.error');
  await message.waitFor();
  assert.match(await message.textContent(), /The photo is write-protected/);
  assert.doesNotMatch(await page.locator('.status').textContent(), /read back|no answer/);
  for (const [label, value] of [
    ['Caption', 'typed, not stored'],
    ['Date', '2020:02:03 04:05:06'],
    ['Latitude', '12.5'],
    ['Longitude', '-7.25'],
  ]) {
    assert.equal(await view.getByLabel(label).inputValue(), value, label);
  }
  assert.ok(fs.readFileSync(path.join(album, 'locked.jpg')).equals(bytes));
  await screenshots(page, 'refused-save');

  // Leaving asks first (the harness says no), by Close or by Escape.
  for (const leave of [() => view.getByRole('button', { name: 'Close' }).click(), () => page.keyboard.press('Escape')]) {
    const asked = browser.dialogs.length;
    await leave();
    for (let tries = 0; browser.dialogs.length === asked && tries < 100; tries++) await page.waitForTimeout(20);
    assert.equal(browser.dialogs.length, asked + 1);
    assert.match(browser.dialogs.at(-1), /not saved/);
    assert.equal(await view.isVisible(), true);
  }
  const leaving = await page.evaluate(() => {
    const event = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(leaving, true);

  // Once the cause is gone the same typed values are saved.
  fs.chmodSync(path.join(album, 'locked.jpg'), 0o644);
  await view.getByRole('button', { name: 'Save' }).click();
  await view.getByText('Saved in locked.jpg.').waitFor();
  const tags = exiftool(path.join(album, 'locked.jpg'));
  assert.equal(tags.Description, 'typed, not stored');
  assert.equal(tags.DateTimeOriginal, '2020:02:03 04:05:06');
  assert.ok(Math.abs(tags.GPSLatitude - 12.5) < 1e-5 && Math.abs(tags.GPSLongitude + 7.25) < 1e-5);
  await page.getByRole('button', { name: 'Close' }).click();
  await view.waitFor({ state: 'hidden' });
  assert.deepEqual(browser.errors, []);
});

test('a photo changed in another tab is not overwritten unasked', { skip: noCorpus }, async (t) => {
  const album = makeAlbum({ 'alps.jpg': 'Canon_40D.jpg' }, { captions: { 'alps.jpg': 'first' } });
  t.after(() => removeDir(album));
  const { page, browser, server } = await openAlbum(t, album);
  const other = await browser.context.newPage();
  await other.goto(server.pageUrl(album));
  for (const tab of [page, other]) {
    await tab.getByRole('listbox', { name: 'Photos' }).getByRole('option', { name: 'alps.jpg' }).dblclick();
  }
  await other.getByRole('dialog').getByLabel('Caption').fill('from the other tab');
  await other.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
  await other.getByText('Saved in alps.jpg.').waitFor();

  const view = page.getByRole('dialog');
  await view.getByLabel('Caption').fill('from this tab');
  await view.getByRole('button', { name: 'Save' }).click();
  await view.getByText(/changed elsewhere.*“from the other tab”.*Save again/).waitFor();
  assert.equal(exiftool(path.join(album, 'alps.jpg')).Description, 'from the other tab');
  assert.equal(await view.getByLabel('Caption').inputValue(), 'from this tab');
  await view.getByRole('button', { name: 'Save' }).click();
  await view.getByText('Saved in alps.jpg.').waitFor();
  assert.equal(exiftool(path.join(album, 'alps.jpg')).Description, 'from this tab');
  await other.close();
});

test('a batch: six writes at once, failures grouped by reason, stopped with the server, cancelled', { skip: noCorpus }, async (t) => {
  const album = generateAlbum(60);
  t.after(() => removeDir(album));
  const { page, server } = await openAlbum(t, album);
  // Each write held a moment, so that the writes in flight can be counted and a Cancel or
  // a stop lands in the middle.
  let inFlight = 0;
  let most = 0;
  let answered = 0;
  let afterAnswers = null;
  await page.route(/ACTION=writephototags/, async (route) => {
    inFlight++;
    most = Math.max(most, inFlight);
    await new Promise((resolve) => setTimeout(resolve, 120));
    try {
      await route.continue();
    } finally {
      inFlight--;
      answered++;
      if (afterAnswers && answered === afterAnswers.count) afterAnswers.run();
    }
  });
  const batch = page.getByRole('dialog', { name: 'Edit the selected photos' });
  const captionAll = async (text) => {
    if (await batch.isVisible()) await batch.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Edit selected…' }).click();
    await batch.getByLabel('Caption for all').fill(text);
    await batch.getByRole('button', { name: 'Caption the selected photos' }).click();
  };

  // Write-protected photos (a hard link shares the bits, so each gets its own copy first).
  const locked = ['IMG_000003.jpg', 'IMG_000007.jpg', 'IMG_000011.jpg'];
  for (const name of locked) {
    const file = path.join(album, name);
    const copy = fs.readFileSync(file);
    fs.rmSync(file);
    fs.writeFileSync(file, copy, { mode: 0o444 });
  }
  await selectFirst(page, 20);
  await captionAll('round one');
  await batch.getByText('17 written, 3 failed, 0 skipped.').waitFor();
  const groups = batch.locator('.batch-failures li');
  assert.equal(await groups.count(), 1);
  assert.equal(await groups.textContent(), 'The photo is write-protected (3 photos): ' + locked.join(', '));
  assert.equal(most, 6);
  const disk = captionsOnDisk(album);
  for (let i = 0; i < 20; i++) {
    const name = 'IMG_' + String(i).padStart(6, '0') + '.jpg';
    assert.equal(disk.get(name), locked.includes(name) ? undefined : 'round one', name);
  }
  await screenshots(page, 'batch-failures');

  // Cancel: the writes under way end, no new one starts.
  await selectFirst(page, 60);
  afterAnswers = { count: answered + 9, run: () => batch.getByRole('button', { name: 'Cancel' }).click() };
  await captionAll('round two');
  await batch.getByText(/^Cancelled: \d+ of 60 written\.$/).waitFor();
  const cancelled = Number(/Cancelled: (\d+)/.exec(await batch.locator('.batch-summary').textContent())[1]);
  assert.ok(cancelled >= 6 && cancelled < 30, String(cancelled));
  assert.equal([...captionsOnDisk(album).values()].filter((caption) => caption === 'round two').length, cancelled);
  assert.equal(await batch.getByRole('button', { name: 'Cancel' }).isVisible(), false);

  // The server gone: the batch stops at once instead of failing photo after photo.
  afterAnswers = { count: answered + 12, run: () => server.stop() };
  await batch.getByRole('button', { name: 'Caption the selected photos' }).click();
  const stopped = batch.locator('.batch-summary .error');
  await stopped.waitFor({ timeout: 20000 });
  const text = await stopped.textContent();
  const written = Number(/^The server stopped: (\d+) of 60 written\. The server gave no answer/.exec(text)[1]);
  // Some writes were answered before the stop (how many depends on the machine), far from all.
  assert.ok(written >= 1 && written < 40, text);
  // The refusals before the stop are listed; the photos after it are not failures.
  for (const line of await batch.locator('.batch-failures li').allTextContents()) assert.match(line, /^The photo is write-protected/);
});

test('an edit made while previews are made stays on the page when they end', { skip: noCorpus }, async (t) => {
  const album = makeAlbum({ 'alps.jpg': 'Canon_40D.jpg', 'rome.jpg': 'Apple_iPhone_4.jpg' }, { thumbs: false });
  t.after(() => removeDir(album));
  const { page, grid } = await openAlbum(t, album);
  // The previews' catalogue is read by the server before the caption is saved, and reaches
  // the page after it: the order that made a saved caption vanish.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let fetched;
  const catalogueFetched = new Promise((resolve) => (fetched = resolve));
  await page.route(/ACTION=makethumbnails/, async (route) => {
    const response = await route.fetch({ timeout: 0 });
    fetched();
    await held;
    await route.fulfill({ response });
  });
  await page.getByRole('button', { name: 'Make previews' }).click();
  await catalogueFetched;
  await grid.getByRole('option', { name: 'rome.jpg' }).dblclick();
  const view = page.getByRole('dialog');
  await view.getByLabel('Caption').fill('saved during the previews');
  await view.getByRole('button', { name: 'Save' }).click();
  await view.getByText('Saved in rome.jpg.').waitFor();
  release();
  await page
    .locator('.status.ok')
    .filter({ hasText: /Made previews/ })
    .waitFor();
  assert.equal(await view.getByLabel('Caption').inputValue(), 'saved during the previews');
  const onPage = await page.evaluate(() => VL.page.state.byName.get('rome.jpg').caption);
  assert.equal(onPage, 'saved during the previews');
  assert.equal(exiftool(path.join(album, 'rome.jpg')).Description, 'saved during the previews');
  await page.keyboard.press('Escape');
});

// A read-only mount needs root; the album is bind-mounted over itself read-only.
const root = process.getuid && process.getuid() === 0;
test('an album on a read-only mount opens read-only and says why', { skip: noCorpus || (!root && 'needs root for a read-only mount') }, async (t) => {
  const album = makeAlbum({ 'alps.jpg': 'Canon_40D.jpg' });
  try {
    execFileSync('mount', ['--bind', album, album]);
    execFileSync('mount', ['-o', 'remount,ro,bind', album]);
  } catch (error) {
    removeDir(album);
    t.skip('no bind mount here');
    return;
  }
  t.after(() => {
    execFileSync('umount', [album]);
    removeDir(album);
  });
  const { page, grid, browser } = await openAlbum(t, album);
  await page.getByText("This album is shown read-only: The album's folder is on a read-only file system.").waitFor();
  assert.equal(await page.getByRole('button', { name: 'Make previews' }).isVisible(), false);
  await grid.getByRole('option', { name: 'alps.jpg' }).dblclick();
  const view = page.getByRole('dialog');
  assert.equal(await view.getByRole('button', { name: 'Save' }).isVisible(), false);
  assert.equal(await view.getByLabel('Caption').getAttribute('readonly'), '');
  await screenshots(page, 'read-only-album');
  assert.deepEqual(browser.errors, []);
});

test('access: what this server may write, and a published album without writing', { skip: noCorpus }, async (t) => {
  const album = makeAlbum({ 'a.jpg': 'Canon_40D.jpg', 'b.jpg': 'Apple_iPhone_4.jpg' });
  t.after(() => removeDir(album));
  const server = await startServer();
  t.after(() => server.stop());
  const ask = async () => (await fetch(server.origin + '/vlserver.cgi?ACTION=access&DIRECTORY=' + encodeURIComponent(album))).json();
  assert.deepEqual(await ask(), { msg_result: 'OK', writable: true, reason: '', folder: true, catalogue: true, photos: 2, readonly: [] });
  fs.chmodSync(path.join(album, 'b.jpg'), 0o444);
  assert.deepEqual((await ask()).readonly, [{ name: 'b.jpg', reason: 'The photo is write-protected' }]);
  fs.chmodSync(path.join(album, 'a.jpg'), 0o444);
  const none = await ask();
  assert.equal(none.writable, false);
  assert.equal(none.reason, 'None of the photos may be written (a.jpg is write-protected)');

  // The album's own action script, run as a web server runs it: read-only until its
  // publisher allows writing.
  const script = path.join(album, 'cgi/vlserver.cgi');
  const cgi = () => {
    const out = execFileSync('sh', [script], { encoding: 'utf8', env: { ...process.env, QUERY_STRING: 'ACTION=access', ASAN_OPTIONS: 'detect_leaks=0' } });
    const body = out.slice(out.indexOf('\r\n\r\n') + 4);
    return { status: /^Status: (\d+)/.exec(out)[1], body };
  };
  const published = cgi();
  if (published.status === '500' && /Cannot find the program/.test(published.body)) {
    t.skip('the album names no installed program');
    return;
  }
  assert.equal(published.status, '200');
  assert.equal(JSON.parse(published.body).reason, 'This album is read-only');
  fs.writeFileSync(path.join(album, 'cgi/allow-writing'), '');
  fs.chmodSync(path.join(album, 'a.jpg'), 0o644);
  assert.equal(JSON.parse(cgi().body).writable, true);
});
