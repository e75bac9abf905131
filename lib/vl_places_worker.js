// Finds places by their name, in a worker of its own: the place list (vl_places.json, made by
// the build from GeoNames) is read and prepared once here, off the page's thread, and each
// search walks it in a few milliseconds.
//
// Asked {id, query, limit}; answers {id, query, places: [{name, label, lat, lng}], took} or
// {id, error}. Matches come best first: the whole name, then a prefix of it, then a prefix
// of one of its words; at each of these a match with the accents as typed before one that
// only matches with accents set aside; then the more important place (the list's own order).
'use strict';

// Letters that no Unicode decomposition takes apart, as people type them without accents.
const plainLetters = { ł: 'l', ø: 'o', đ: 'd', ð: 'd', ß: 'ss', æ: 'ae', œ: 'oe', ı: 'i', þ: 'th', ħ: 'h', ŀ: 'l' };
const plainPattern = new RegExp('[' + Object.keys(plainLetters).join('') + ']', 'g');

// Small letters, one space between words (a hyphen or a run of blanks is one), one apostrophe.
function lowered(text) {
  return text
    .toLowerCase()
    .replace(/[‘’ʼʻ`´]/g, "'")
    .replace(/[\s\-‐–—_]+/g, ' ')
    .trim();
}

function folded(text) {
  return text
    .normalize('NFD')
    .replace(/\p{M}/gu, '')
    .replace(plainPattern, (letter) => plainLetters[letter]);
}

const wordCharacter = /[\p{L}\p{N}]/u;

// Where `part` begins a word of `text` after its start; -1 when it begins none.
function wordStart(text, part) {
  for (let at = text.indexOf(part, 1); at > 0; at = text.indexOf(part, at + 1)) {
    if (!wordCharacter.test(text[at - 1])) return at;
  }
  return -1;
}

let index = null;

async function load() {
  const reply = await fetch(new URL('vl_places.json', self.location.href));
  if (!reply.ok) throw new Error('the place list cannot be read (' + reply.status + ')');
  const data = await reply.json();
  const { places, regions, countries } = data;
  const lower = new Array(places.length);
  const plain = new Array(places.length);
  for (let i = 0; i < places.length; i++) {
    lower[i] = lowered(places[i][0]);
    plain[i] = folded(lower[i]);
  }
  return { places, regions, countries, lower, plain };
}

let ready = null;
function prepared() {
  if (!ready) {
    ready = load().then((loaded) => (index = loaded));
    // A failed read is tried again at the next search.
    ready.catch(() => (ready = null));
  }
  return ready;
}

// "Chamonix-Mont-Blanc, Auvergne-Rhône-Alpes, France": the region is left out where it only
// repeats the name.
function label(place) {
  const [name, , , country, region] = place;
  const parts = [name];
  const regionName = index.regions[country + '.' + region];
  if (regionName && folded(lowered(regionName)) !== folded(lowered(name))) parts.push(regionName);
  parts.push(index.countries[country] || country);
  return parts.join(', ');
}

function search(query, limit) {
  const typed = lowered(query);
  if (!typed) return [];
  const plainTyped = folded(typed);
  // Six ranks: whole name, prefix, word prefix; each as typed (even) or accent-folded (odd).
  const ranks = [[], [], [], [], [], []];
  const { lower, plain, places } = index;
  for (let i = 0; i < places.length; i++) {
    const name = plain[i];
    // Most names do not hold the text at all: one search rules them out.
    if (name.indexOf(plainTyped) < 0) continue;
    const asTyped = lower[i];
    let rank;
    if (asTyped === typed) rank = 0;
    else if (name === plainTyped) rank = 1;
    else if (asTyped.startsWith(typed)) rank = 2;
    else if (name.startsWith(plainTyped)) rank = 3;
    else if (wordStart(asTyped, typed) > 0) rank = 4;
    else if (wordStart(name, plainTyped) > 0) rank = 5;
    else continue;
    if (ranks[rank].length < limit * 2) ranks[rank].push(i);
  }
  const found = [];
  const labels = new Set();
  for (const rank of ranks) {
    for (const i of rank) {
      if (found.length >= limit) return found;
      const place = places[i];
      const text = label(place);
      // Two entries of one place (a town and its district of the same name) are one choice.
      if (labels.has(text)) continue;
      labels.add(text);
      found.push({ name: place[0], label: text, lat: place[1], lng: place[2] });
    }
  }
  return found;
}

self.onmessage = async (event) => {
  const { id, query, limit } = event.data;
  try {
    await prepared();
    const started = performance.now();
    const places = search(String(query || ''), Math.max(1, Math.min(50, Number(limit) || 10)));
    self.postMessage({ id, query, places, took: performance.now() - started });
  } catch (error) {
    self.postMessage({ id, query, error: error.message });
  }
};
