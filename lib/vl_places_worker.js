// Reads the place list (vl_places.json, made by the build from GeoNames) off the page's
// thread: fetching, parsing and lowering 170,000 names takes most of a second, which the
// page would otherwise spend unable to answer. It hands the page the names as a few long
// texts, a line a place, and the positions as typed arrays; the page searches them itself,
// as an answer from a worker waits behind the page's next frame.
//
// Asked anything; answers once { names, lower, plain, codes: { text, starts }, regions,
// countries, lat, lng } (see lines below) or { error }.
'use strict';
importScripts('vl_placenames.js');

const { loweredName, foldedName } = self.VL.placeNames;

async function prepare() {
  const reply = await fetch(new URL('vl_places.json', self.location.href));
  if (!reply.ok) throw new Error('the place list cannot be read (' + reply.status + ')');
  const data = await reply.json();
  const count = data.places.length;
  const names = new Array(count);
  const lower = new Array(count);
  const plain = new Array(count);
  const codes = new Array(count);
  const lat = new Float64Array(count);
  const lng = new Float64Array(count);
  for (let i = 0; i < count; i++) {
    const [name, latitude, longitude, country, region] = data.places[i];
    // A line a name: a line break inside one would shift every place after it.
    names[i] = String(name).replace(/\n/g, ' ');
    lower[i] = loweredName(names[i]);
    plain[i] = foldedName(lower[i]);
    codes[i] = country + '.' + region;
    lat[i] = latitude;
    lng[i] = longitude;
  }
  return {
    names: lines(names),
    lower: lines(lower),
    plain: lines(plain),
    codes: lines(codes),
    regions: data.regions,
    countries: data.countries,
    lat,
    lng,
  };
}

// The texts as one text, a line each (with a line break before the first too), and where
// each line begins: the page takes a line out when it needs it, and splits nothing.
function lines(texts) {
  const starts = new Int32Array(texts.length + 1);
  let offset = 1;
  for (let i = 0; i < texts.length; i++) {
    starts[i] = offset;
    offset += texts[i].length + 1;
  }
  starts[texts.length] = offset;
  return { text: '\n' + texts.join('\n') + '\n', starts };
}

let asked = false;
self.onmessage = async () => {
  if (asked) return;
  asked = true;
  try {
    const prepared = await prepare();
    const { names, lower, plain, codes, lat, lng } = prepared;
    self.postMessage(prepared, [lat.buffer, lng.buffer, ...[names, lower, plain, codes].map((column) => column.starts.buffer)]);
  } catch (error) {
    asked = false;
    self.postMessage({ error: error.message });
  }
};
