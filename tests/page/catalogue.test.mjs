// The page's own reader of catalogues and action replies, and its text forms for captions,
// dates and positions, run on the catalogue the real program writes and on tables of cases.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import vm from 'node:vm';
import { corpusDir, makeAlbum, openBrowser, removeDir, sourceDir, startServer } from './harness.mjs';

const sandbox = {};
vm.createContext(sandbox);
vm.runInContext(fs.readFileSync(path.join(sourceDir, 'lib/vl_catalogue.js'), 'utf8'), sandbox);
const C = sandbox.VL.catalogue;
const plain = (value) => JSON.parse(JSON.stringify(value));

test('reads the catalogue the program writes, also inside the catalogue script', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, () => {
  const dir = makeAlbum({ 'a b.jpg': 'Canon_40D.jpg', 'c.jpg': 'Apple_iPhone_4.jpg' }, { captions: { 'c.jpg': 'Say "hi" & <go>\\ there' } });
  try {
    const text = fs.readFileSync(path.join(dir, 'photocatalogue.js'), 'utf8');
    for (const form of [text, '<script>\r\n' + text + '</script>\r\n']) {
      const album = C.parseCatalogue(form);
      assert.equal(album.version, 6);
      assert.deepEqual(plain(album.records.map((r) => r.photo).sort()), ['a b.jpg', 'c.jpg']);
      const c = album.records.find((r) => r.photo === 'c.jpg');
      assert.equal(C.decodeCaption(c.Description), 'Say "hi" & <go>\\ there');
      assert.equal(c.Latitude, '41.85300');
    }
  } finally {
    removeDir(dir);
  }
});

// Texts that end a script string, a line, a script element or open a comment when written
// as they stand.
const trickyValues = [
  ['CR', 'a\rb'],
  ['LF', 'a\nb'],
  ['CR LF', 'a\r\nb'],
  ['quotes', `say "hi" 'you'`],
  ['backslashes', 'C:\\new\\"x\\'],
  ['script end', '</script><script>alert(1)</script>'],
  ['comment', '<!-- x --> <!--'],
  ['ampersand', 'Tom & Jerry, R&D'],
  ['separators', 'line\u2028para\u2029end'],
];
const variableName = (i) => 'value' + String.fromCharCode(97 + i);

async function get(url) {
  const reply = await fetch(url);
  return { type: reply.headers.get('content-type'), sniff: reply.headers.get('x-content-type-options'), text: await reply.text() };
}

// Runs the catalogue file as the page's script element would, in an engine of its own.
function runCatalogue(text) {
  const context = {};
  vm.createContext(context);
  vm.runInContext(text, context);
  return context;
}

test('stored values are the same data for the page’s readers, for a script engine and in every reply', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const names = trickyValues.map((_, i) => 'p' + i + '.jpg');
  const dir = makeAlbum(Object.fromEntries(names.map((name) => [name, 'Canon_40D.jpg'])), { thumbs: false });
  const server = await startServer();
  t.after(async () => {
    await server.stop();
    removeDir(dir);
  });
  // Header variables come from a catalogue the program found: written here as a script
  // engine reads them, kept by the program through its rewrites.
  const file = path.join(dir, 'photocatalogue.js');
  const variables = trickyValues.map(([, value], i) => 'var ' + variableName(i) + ' = ' + JSON.stringify(value) + ';\r\n').join('');
  fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('var photos = ', variables + 'var photos = '));

  const action = (query) => server.origin + '/vlserver.cgi?' + new URLSearchParams(query).toString().replace(/\+/g, '%20');
  for (const [i, [, value]] of trickyValues.entries()) {
    // A key that is no script name is kept out of the file.
    const odd = i === 0 ? { 'odd-key</script>': value } : {};
    const reply = await get(action({ ACTION: 'writephototags', DIRECTORY: dir, PHOTO: names[i], Description: value, note: value, ...odd }));
    assert.equal(C.readReplyVariables(reply.text).msg_result, 'OK', trickyValues[i][0]);
  }
  // The record of the last write may land just after its answer.
  let text = '';
  for (let round = 0; round < 100; round++) {
    text = fs.readFileSync(file, 'utf8');
    if (C.parseCatalogue(text).records.filter((r) => r.note !== undefined).length === names.length) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.doesNotMatch(text, /[<>&\u2028\u2029]/);

  const engine = runCatalogue(text);
  const fast = C.parseCatalogue(text);
  assert.deepEqual(plain(fast.records), plain(engine.photos));
  for (const [i, [label, value]] of trickyValues.entries()) {
    const record = fast.records.find((r) => r.photo === names[i]);
    assert.equal(record.note, value, label);
    assert.deepEqual(
      Object.keys(record).filter((key) => !/^[A-Za-z_$][\w$]*$/.test(key)),
      [],
      label,
    );
    // A caption is kept as XML character data, line breaks as one form.
    assert.equal(C.decodeCaption(record.Description), value.replace(/\r\n?/g, '\n'), label);
    assert.equal(fast.variables[variableName(i)], value, label);
    assert.equal(engine[variableName(i)], value, label);
  }

  // The replies built from these values: data, never a page.
  const list = await get(action({ ACTION: 'photolist', DIRECTORY: dir }));
  assert.equal(list.type, 'text/plain');
  assert.equal(list.sniff, 'nosniff');
  assert.deepEqual(plain(C.parseCatalogue(list.text).records), plain(engine.photos));
  for (const [i, [label]] of trickyValues.entries()) {
    const tags = await get(action({ ACTION: 'readphototags', DIRECTORY: dir, PHOTO: names[i] }));
    assert.equal(tags.type, 'text/plain', label);
    assert.equal(tags.sniff, 'nosniff', label);
    assert.doesNotMatch(tags.text.slice(tags.text.indexOf('{'), tags.text.lastIndexOf('}')), /[<>&]/, label);
    const record = fast.records.find((r) => r.photo === names[i]);
    assert.equal(C.parseTagsPage(tags.text).Description, record.Description, label);
  }
});

test('a caption that closes the script runs nowhere in the browser', { skip: !fs.existsSync(corpusDir) && 'no corpus' }, async (t) => {
  const dir = makeAlbum({ 'a.jpg': 'Canon_40D.jpg' }, { thumbs: false });
  const server = await startServer();
  const browser = await openBrowser({ allowedOrigins: [server.origin] });
  t.after(async () => {
    await browser.close();
    await server.stop();
    removeDir(dir);
  });
  // No double quote in it: the catalogue escapes those, which would spoil the script.
  const planted = "</script><script>window.planted = 1; fetch('/planted-script')</script><img src=/planted-image onerror=window.planted=2><!--";
  const query = (fields) => server.origin + '/vlserver.cgi?' + new URLSearchParams({ DIRECTORY: dir, ...fields }).toString();
  const written = await get(query({ ACTION: 'writephototags', PHOTO: 'a.jpg', Description: planted, note: planted }));
  assert.equal(C.readReplyVariables(written.text).msg_result, 'OK');
  const requests = [];
  browser.page.on('request', (request) => requests.push(request.url()));
  for (const address of [query({ ACTION: 'photolist' }), query({ ACTION: 'readphototags', PHOTO: 'a.jpg' }), server.pageUrl(dir)]) {
    await browser.page.goto(address);
    await browser.page.waitForLoadState('networkidle');
    assert.equal(await browser.page.evaluate(() => window.planted), undefined, address);
  }
  // The album page read the catalogue and shows the caption as text.
  await browser.page.getByRole('listbox', { name: 'Photos' }).getByRole('option', { name: 'a.jpg' }).waitFor();
  assert.deepEqual(
    requests.filter((url) => url.includes('planted')),
    [],
  );
  assert.deepEqual(browser.errors, []);
});

test('catalogue texts and what the reader makes of them', () => {
  const head = '// c\r\nvar msg_result = \'OK\';\r\nvar versionNumber = 6;\r\nvar title = "Trip";\r\nvar photos = \r\n';
  const cases = [
    ['[\r\n\r\n];', []],
    ['[ ]', []],
    ['[\r\n\r\n{photo:"a.jpg",x:"1"},\r\n{photo:"b.jpg"}\r\n];', [{ photo: 'a.jpg', x: '1' }, { photo: 'b.jpg' }]],
    ['[{photo:"q\\"u\\\\o\\r\\nte.jpg"}]', [{ photo: 'q"u\\o\r\nte.jpg' }]],
    ['[{ photo : "s p.jpg" , Description:"&lt;b&gt;" }]', [{ photo: 's p.jpg', Description: '&lt;b&gt;' }]],
    // An entry without a name gives its attributes to the next one; a quoted key keeps its quotes.
    ['[{x:"no name"},{photo:"a.jpg"},{y:"1"}]', [{ x: 'no name', photo: 'a.jpg' }]],
    ['[{"photo":"a.jpg"},{photo:"b.jpg"}]', [{ '"photo"': 'a.jpg', photo: 'b.jpg' }]],
    // Text that looks like a key inside a value, and escapes JSON does not know.
    ['[{photo:"a.jpg",Description:"b,c:\\"d{e:\\"f"}]', [{ photo: 'a.jpg', Description: 'b,c:"d{e:"f' }]],
    ['[{photo:"\\x41\\v.jpg"}]', [{ photo: 'A\v.jpg' }]],
    // A key that names the prototype is an attribute like any other.
    ['[{photo:"a.jpg",__proto__:"x"}]', [JSON.parse('{"photo":"a.jpg","__proto__":"x"}')]],
    // An escaped backslash before "x" begins no escape; the program's escapes of "<", ">", "&".
    ['[{photo:"a\\\\x41\\\\\\x42",d:"\\x3C/script\\x3E \\x26amp;\\u2028"}]', [{ photo: 'a\\x41\\B', d: '</script> &amp;\u2028' }]],
  ];
  for (const [list, expected] of cases) {
    const album = C.parseCatalogue(head + list);
    assert.deepEqual(plain(album.records), expected, list);
    assert.equal(album.variables.title, 'Trip');
  }
  const failures = [
    ['x', 'Expecting ['],
    ['[x', 'Expecting {'],
    ['[{photo "a"}]', 'Expecting :'],
    ['[{photo:a}]', 'Expecting string start'],
    ['[{photo:"a" x}]', 'Expecting , or }'],
    ['[{photo:"a"} {', 'Expecting , or ]'],
    ['[{photo:"a', 'The catalogue ends inside a value'],
    ['[{photo:"a"},', 'The catalogue ends inside the list'],
  ];
  for (const [list, message] of failures) assert.throws(() => C.parseCatalogue(head + list), { message }, list);
  // A failure page in place of the catalogue script carries the server's message.
  assert.throws(() => C.parseCatalogue('<html><script>var msg_result = "Cannot open local directory /x";\r\n</script></html>\r\n'), {
    message: 'Cannot open local directory /x',
  });
});

// The entries a script engine makes of a catalogue's list, merged into records as the
// page merges them; nothing where the engine refuses the text or makes other data of it
// (values that are not texts, keys in quotes, which the page keeps as written), or where
// the text has a backslash before a digit, an old octal escape that strict code refuses
// and no catalogue holds.
function engineRecords(text) {
  const listAt = text.search(/var photos\s*=/);
  if (listAt < 0 || /[{,]\s*"|\\[0-9]/.test(text.slice(listAt))) return null;
  let photos;
  try {
    photos = runCatalogue(text).photos;
  } catch {
    return null;
  }
  if (!Array.isArray(photos)) return null;
  const records = [];
  let pending = null;
  for (const entry of photos) {
    if (!entry || typeof entry !== 'object' || Object.values(entry).some((value) => typeof value !== 'string')) return null;
    pending = { ...pending, ...entry };
    if (pending.photo !== undefined) {
      records.push(pending);
      pending = null;
    }
  }
  return plain(records);
}

test('damaged catalogues are refused with an error, or read as a script engine reads them', () => {
  const good =
    'var versionNumber = 6;\r\nvar photos = \r\n[\r\n\r\n' +
    '{photo:"a.jpg",Description:"x &amp; \\"y\\"",Latitude:"1.00000"},\r\n{photo:"b c.jpg",thumb:"thumb_b c.jpg"}\r\n];\r\n';
  const pieces = ['"', '\\', '{', '}', '[', ']', ',', ':', ' ', 'x', '\r\n', '\\x4', '"y":"'];
  let seed = 7;
  const random = (n) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
  let compared = 0;
  for (let round = 0; round < 3000; round++) {
    let text = good;
    for (let edits = 1 + random(3); edits > 0; edits--) {
      const at = random(text.length);
      const kind = random(3);
      const piece = pieces[random(pieces.length)];
      text =
        kind === 0 ? text.slice(0, at) + piece + text.slice(at) : kind === 1 ? text.slice(0, at) + text.slice(at + 1 + random(4)) : text.slice(0, at) + piece + text.slice(at + 1);
    }
    let read;
    try {
      read = plain(C.parseCatalogue(text).records);
    } catch (error) {
      // A refusal, not a fault of the reader (a TypeError, a RangeError).
      assert.equal(error.name, 'Error', String(error));
      continue;
    }
    const engine = engineRecords(text);
    if (engine === null) continue;
    assert.deepEqual(read, engine, JSON.stringify(text));
    compared++;
  }
  assert.ok(compared > 300, `only ${compared} readings compared`);
});

test('action replies are read as data', () => {
  const earth =
    "<html><script language='Javascript'>\r\n   var msg_result = \"No coordinates are available.\\nAttempting\";\r\n  var kml_lat = '0.0';\r\n  var kml_lng = '-1.25';\r\n</script></html>\r\n";
  assert.deepEqual(plain(C.readReplyVariables(earth)), { msg_result: 'No coordinates are available.\nAttempting', kml_lat: '0.0', kml_lng: '-1.25' });
  assert.deepEqual(plain(C.readReplyVariables("<script>var msg_result = 'OK';</script>\r\n")), { msg_result: 'OK' });
  assert.deepEqual(plain(C.readReplyVariables('var msg_result = "a\\x01\\"b";')), { msg_result: 'a\u0001"b' });
  const tags = '<html><script laguage=\'Javascript\'>\r\nvar catalogue = \r\n{Latitude:"45.50000",Longitude:"-1.25000",Description:"x &amp; y"}\r\n;\r\n</script></html>\r\n';
  assert.deepEqual(plain(C.parseTagsPage(tags)), { Latitude: '45.50000', Longitude: '-1.25000', Description: 'x &amp; y' });
  assert.deepEqual(plain(C.parseTagsPage('var catalogue = {}\r\n;')), {});
});

test('captions go to the server in their stored form and come back as the same text', () => {
  for (const text of ['plain', 'a & b < c > d', 'say "hi"', 'two\nlines', 'tab\there', 'ünïcødé ✓', '<img src=x onerror=alert(1)>', '&amp; stays literal']) {
    const stored = C.encodeCaption(text);
    assert.doesNotMatch(stored, /["<>\n\r\t]/, text);
    assert.equal(C.decodeCaption(stored), text);
  }
  // A line break in any form is stored as the program stores it.
  assert.equal(C.encodeCaption('a\nb\r\nc\rd'), 'a&#xD;b&#xD;c&#xD;d');
  assert.equal(C.decodeCaption('one&#xD;two&#x22;&#65;&unknown;'), 'one\ntwo"A&unknown;');
});

test('dates in the program form, and shifts of them', () => {
  const valid = [
    ['2009:07:14 10:32:00', '2009:07:14 10:32:00'],
    ['2009:7:4 1:2:3', '2009:07:04 01:02:03'],
    ['2024:02:29', '2024:02:29 12:00:00'],
  ];
  for (const [text, formatted] of valid) assert.equal(C.formatDate(C.parseDate(text)), formatted, text);
  for (const text of [
    '',
    '2009-07-14 10:32:00',
    '2009:13:01 00:00:00',
    '2023:02:29 00:00:00',
    '2009:07:14 24:00:00',
    '1899:12:31 00:00:00',
    'yesterday',
    '2009:07:14 10:32:00 x',
  ]) {
    assert.equal(C.parseDate(text), null, text);
  }
  assert.equal(C.shiftDate('2009:12:31 23:30:00', 3600), '2010:01:01 00:30:00');
  assert.equal(C.shiftDate('2009:03:01 00:10:00', -86400 - 600), '2009:02:28 00:00:00');
  assert.equal(C.shiftDate('1900:01:01 00:00:00', -1), null);
});

test('dates and zones as the user types them', () => {
  const fields = [
    ['2021-06-15 10:20:30', { date: '2021:06:15 10:20:30' }],
    ['2021:06:15 10:20:30', { date: '2021:06:15 10:20:30' }],
    [' 2021-6-5T7:08 ', { date: '2021:06:05 07:08:00' }],
    ['', { date: '' }],
    ['2021-06-15', /needs its time/],
    ['2021:06:15', /needs its time/],
    ['2021-02-29 10:00:00', /not on the calendar/],
    ['2021-06:15 10:20:30', /not a date/],
    ['15/06/2021 10:20', /not a date/],
  ];
  for (const [text, expected] of fields) {
    const read = plain(C.readDateField(text));
    if (expected instanceof RegExp) {
      assert.match(read.error, expected, text);
      assert.match(read.error, /2021-06-15 10:20:30/, text + ': the hint shows the forms');
    } else {
      assert.deepEqual(read, expected, text);
    }
  }
  const zones = [
    ['+02:00', '+02:00'],
    ['+2', '+02:00'],
    ['-0530', '-05:30'],
    ['+14:00', '+14:00'],
    ['-12:00', '-12:00'],
    [' ', ''],
    ['+15:00', null],
    ['-13:00', null],
    ['+02:60', null],
    ['02:00', null],
    ['CET', null],
  ];
  for (const [text, expected] of zones) assert.equal(C.parseZone(text), expected, text);
});

test('positions typed or pasted', () => {
  assert.deepEqual(plain(C.parseLatLng('45.83264, 6.86527')), { lat: 45.83264, lng: 6.86527 });
  assert.deepEqual(plain(C.parseLatLng(' -33.85678,151.2153 ')), { lat: -33.85678, lng: 151.2153 });
  for (const text of ['', '91, 0', '0, 181', 'a, b', '45.1', '1,2,3']) assert.equal(C.parseLatLng(text), null, text);
  assert.equal(C.formatCoordinate(-1.25), '-1.25000');
});
