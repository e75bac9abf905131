// Time to caption 200 photos of a generated 5,000-photo album from the page, through the
// real server: the batch as the page runs it (several writes at once) against the same
// writes sent one after the other.
import { generateAlbum, openBrowser, removeDir, startServer } from '../../tests/page/harness.mjs';

const count = Number(process.argv[2] || 5000);
const edits = Number(process.argv[3] || 200);
const album = generateAlbum(count);
const server = await startServer();
const browser = await openBrowser({ allowedOrigins: [server.origin] });
try {
  const { page } = browser;
  await page.goto(server.pageUrl(album));
  await page.waitForFunction(() => VL.page && VL.page.state.photos.length > 0 && VL.page.state.writable);
  const timings = await page.evaluate(async (n) => {
    const app = VL.page;
    const photos = app.state.photos;
    let start = performance.now();
    const batch = await app.writeMany(
      photos.slice(0, n),
      () => ({ Description: 'batch caption' }),
      () => {},
    );
    const together = performance.now() - start;
    start = performance.now();
    let written = 0;
    for (const photo of photos.slice(n, 2 * n)) if ((await app.writeTags(photo.name, { Description: 'one by one' })).ok) written++;
    const oneByOne = performance.now() - start;
    return { together, oneByOne, batchWritten: batch.written, written };
  }, edits);
  console.log(
    `${edits} captions in ${count} photos: batch ${(timings.together / 1000).toFixed(2)} s (${timings.batchWritten} written), one by one ${(timings.oneByOne / 1000).toFixed(2)} s (${timings.written} written), ratio ${(timings.oneByOne / timings.together).toFixed(1)}`,
  );
} finally {
  await browser.close();
  await server.stop();
  removeDir(album);
}
