// The album's order and filters as the page holds them (lib/vl_state.js, in Node.js): the
// orders kept through edits must always be the ones a fresh sort of the same photos gives.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import vm from 'node:vm';
import { sourceDir } from './harness.mjs';

const sandbox = {};
sandbox.window = sandbox;
vm.createContext(sandbox);
for (const file of ['vl_core.js', 'vl_catalogue.js', 'vl_state.js']) {
  vm.runInContext(fs.readFileSync(path.join(sourceDir, 'lib', file), 'utf8'), sandbox);
}
const { AlbumState } = sandbox.VL;

function albumOf(records) {
  const state = new AlbumState();
  state.setAlbum(records);
  return state;
}
const names = (state) => Array.from(state.shown(), (photo) => photo.name);
function namesBy(state, sort, filter = 'all') {
  state.setSort(sort);
  state.setFilter(filter);
  return names(state);
}

test('names sort by their code units, accents and numbers included; undated photos come last', () => {
  const records = [
    { photo: 'b2.jpg', DateTimeOriginal: '2020:01:01 10:00:00' },
    { photo: 'é.jpg' },
    { photo: 'Zed.jpg', DateTimeOriginal: '2020:01:01 10:00:00' },
    { photo: 'b10.jpg', DateTimeOriginal: '2019:12:31 23:59:59' },
    { photo: 'Été.jpg', Latitude: '1', Longitude: '2' },
    { photo: 'ete.jpg', DateTimeOriginal: '2021:06:15 10:20:30', Latitude: '1', Longitude: '2' },
    { photo: 'a.jpg' },
  ];
  const state = albumOf(records);
  assert.deepEqual(namesBy(state, 'name'), ['Zed.jpg', 'a.jpg', 'b10.jpg', 'b2.jpg', 'ete.jpg', 'Été.jpg', 'é.jpg']);
  assert.deepEqual(namesBy(state, 'date'), ['b10.jpg', 'Zed.jpg', 'b2.jpg', 'ete.jpg', 'a.jpg', 'Été.jpg', 'é.jpg']);
  assert.deepEqual(namesBy(state, 'date', 'place'), ['ete.jpg', 'Été.jpg']);
  assert.deepEqual(namesBy(state, 'name', 'undated'), ['a.jpg', 'Été.jpg', 'é.jpg']);
  assert.equal(state.indexOf('Été.jpg'), 1);
  assert.equal(state.indexOf('b2.jpg'), -1);
});

test('after every edit of a date the orders and filters are those of a fresh sort', () => {
  const records = [];
  for (let i = 0; i < 40; i++) {
    const record = { photo: 'p' + String((i * 7) % 40).padStart(2, '0') + '.jpg' };
    if (i % 4) record.DateTimeOriginal = '2020:01:' + String(1 + (i % 5)).padStart(2, '0') + ' 10:00:00';
    if (i % 3) Object.assign(record, { Latitude: '45', Longitude: '7' });
    records.push(record);
  }
  const state = albumOf(records);
  // Both orders are kept from the start, so that each edit moves a photo in both.
  namesBy(state, 'name');
  namesBy(state, 'date');
  const edits = [
    ['p03.jpg', { DateTimeOriginal: '2019:05:05 05:05:05' }],
    ['p10.jpg', { DateTimeOriginal: '' }],
    ['p00.jpg', { DateTimeOriginal: '2020:01:03 10:00:00' }],
    ['p39.jpg', { DateTimeOriginal: '2030:01:01 00:00:00' }],
    ['p03.jpg', { DateTimeOriginal: '2020:01:03 10:00:00' }],
    ['p21.jpg', { Latitude: '', Longitude: '' }],
    ['p10.jpg', { DateTimeOriginal: '2020:01:01 10:00:00' }],
  ];
  for (const [name, changes] of edits) {
    state.updatePhoto(name, changes);
    const fresh = albumOf(state.photos.map((photo) => photo.attrs));
    for (const sort of ['date', 'name']) {
      for (const filter of ['all', 'place', 'undated']) {
        assert.deepEqual(namesBy(state, sort, filter), namesBy(fresh, sort, filter), `${sort}/${filter} after ${name}`);
      }
    }
    assert.equal(state.photos.length, 40);
  }
});
