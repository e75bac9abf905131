// Reading the album's data as data: the catalogue file "photocatalogue.js" (and the action
// replies that carry script variables) by a small reader of their own format, never by
// running them; and the text forms the program uses for captions, dates and positions.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});

  function isBlank(c) {
    return c === ' ' || c === '\t' || c === '\n' || c === '\r';
  }

  // The escapes of a script string literal, which is how the program writes a value that
  // holds a quote, a backslash or a line break.
  function unescapeLiteral(text) {
    if (text.indexOf('\\') < 0) return text;
    let out = '';
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (c !== '\\' || i + 1 >= text.length) {
        out += c;
        continue;
      }
      const next = text[++i];
      const simple = { n: '\n', r: '\r', t: '\t', b: '\b', f: '\f', v: '\v', 0: '\0' }[next];
      if (simple !== undefined) {
        out += simple;
      } else if (next === 'x' && /^[0-9a-fA-F]{2}$/.test(text.substr(i + 1, 2))) {
        out += String.fromCharCode(parseInt(text.substr(i + 1, 2), 16));
        i += 2;
      } else if (next === 'u' && /^[0-9a-fA-F]{4}$/.test(text.substr(i + 1, 4))) {
        out += String.fromCharCode(parseInt(text.substr(i + 1, 4), 16));
        i += 4;
      } else {
        out += next;
      }
    }
    return out;
  }

  // One attribute as the program writes it, from just after "{" or ",": blanks, a bare key,
  // blanks, ":", blanks and a value in double quotes with its escapes. The browser's own
  // pattern engine takes it in one step; anything else is read on step by step, to name
  // what is wrong.
  const attributePattern = /[ \t\r\n]*([^: \t\r\n]*)[ \t\r\n]*:[ \t\r\n]*"([^"\\]*(?:\\[\s\S][^"\\]*)*)"/y;

  // Reads the list of records that follows "var photos =" (or any "{key:"value",...}"
  // object list), starting at `start`. Keys stand bare, values in double quotes.
  function readEntries(text, start, single) {
    const entries = [];
    let i = start;
    const fail = (message) => {
      throw new Error(message);
    };
    const skipBlanks = () => {
      while (i < text.length && isBlank(text[i])) i++;
    };
    // Where an attribute is not as the program writes it, names what is wrong there.
    const refuseAttribute = () => {
      skipBlanks();
      while (i < text.length && text[i] !== ':' && !isBlank(text[i])) i++;
      if (i >= text.length) fail('The catalogue ends inside the list');
      skipBlanks();
      if (text[i] !== ':') fail('Expecting :');
      i++;
      skipBlanks();
      if (text[i] !== '"') fail('Expecting string start');
      fail('The catalogue ends inside a value');
    };
    skipBlanks();
    if (!single) {
      if (text[i] !== '[') fail('Expecting [');
      i++;
      skipBlanks();
      if (text[i] === ']') return entries;
    }
    for (;;) {
      if (text[i] !== '{') fail(i >= text.length ? 'The catalogue ends inside the list' : 'Expecting {');
      i++;
      // A plain object, as the browser's JSON reader would make: records of the same keys
      // share one shape, which the grid and the map read many times over.
      const entry = {};
      skipBlanks();
      if (single && text[i] === '}') {
        entries.push(entry);
        return entries;
      }
      for (;;) {
        attributePattern.lastIndex = i;
        const match = attributePattern.exec(text);
        if (!match) refuseAttribute();
        const raw = match[2];
        const value = raw.indexOf('\\') < 0 ? raw : unescapeLiteral(raw);
        // Set as an own attribute, never as the object's prototype.
        if (match[1] === '__proto__') {
          Object.defineProperty(entry, '__proto__', { value, enumerable: true, writable: true, configurable: true });
        } else {
          entry[match[1]] = value;
        }
        i = attributePattern.lastIndex;
        skipBlanks();
        if (text[i] === ',') {
          i++;
          continue;
        }
        if (text[i] === '}') {
          i++;
          break;
        }
        fail('Expecting , or }');
      }
      entries.push(entry);
      if (single) return entries;
      skipBlanks();
      if (text[i] === ',') {
        i++;
        skipBlanks();
        continue;
      }
      if (text[i] === ']') return entries;
      fail('Expecting , or ]');
    }
  }

  // The script variables of an action reply: var name = "text" or 'text' (or a number).
  function readReplyVariables(text) {
    const variables = {};
    const pattern = /var\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*("(?:[^"\\\r\n]|\\.)*"|'(?:[^'\\\r\n]|\\.)*'|-?[0-9.]+)/g;
    let match;
    while ((match = pattern.exec(text))) {
      const raw = match[2];
      variables[match[1]] = raw[0] === '"' || raw[0] === "'" ? unescapeLiteral(raw.slice(1, -1)) : raw;
    }
    return variables;
  }

  // A catalogue, as the file or as the catalogue script of an action reply. A reply without
  // the photo list is a failure page: its msg_result is the message.
  function parseCatalogue(text) {
    const listAt = text.search(/var photos\s*=/);
    if (listAt < 0) {
      const message = readReplyVariables(text).msg_result;
      throw new Error(message || 'This is not an album catalogue');
    }
    const header = text.slice(0, listAt);
    const variables = {};
    let version = 0;
    for (const line of header.split(/\r?\n/)) {
      const versionMatch = /^var versionNumber = ([0-9]+)/.exec(line);
      if (versionMatch) {
        version = Number(versionMatch[1]);
        continue;
      }
      const variable = /^[ \t]*(?:var[ \t]+)?([A-Za-z]+)[ \t]*=[ \t]*"(.+)"[ \t]*;/.exec(line);
      if (variable) variables[variable[1]] = unescapeLiteral(variable[2]);
    }
    const start = text.indexOf('=', listAt) + 1;
    return { version, variables, records: recordsOf(readEntries(text, start, false)) };
  }

  // As the program reads them: an entry without "photo" is not a record of its own, its
  // attributes go with the next entry's.
  function recordsOf(entries) {
    const records = [];
    let pending = null;
    for (const entry of entries) {
      // The usual case, kept cheap for albums of many thousand photos.
      if (!pending && entry.photo !== undefined) {
        records.push(entry);
        continue;
      }
      pending = pending || Object.create(null);
      for (const key of Object.keys(entry)) pending[key] = entry[key];
      if (pending.photo !== undefined) {
        records.push(pending);
        pending = null;
      }
    }
    return records;
  }

  // The tags page of readphototags: "var catalogue = {...};".
  function parseTagsPage(text) {
    const at = text.search(/var catalogue\s*=/);
    if (at < 0) {
      const message = readReplyVariables(text).msg_result;
      throw new Error(message || 'The photo could not be read');
    }
    return readEntries(text, text.indexOf('=', at) + 1, true)[0];
  }

  // Captions are kept as XML character data: "&amp;", "&lt;", "&#xD;" and the like.
  const namedEntities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
  function decodeCaption(stored) {
    if (!stored) return '';
    return stored
      .replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, name) => {
        if (name[0] === '#') {
          const code = name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
          return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
        }
        return namedEntities[name] !== undefined ? namedEntities[name] : whole;
      })
      .replace(/\r\n?/g, '\n');
  }
  function encodeCaption(text) {
    return (
      text
        .replace(/&/g, '&amp;')
        .replace(/</g, '&lt;')
        .replace(/>/g, '&gt;')
        .replace(/"/g, '&#x22;')
        .replace(/\r\n?|\n/g, '&#xD;')
        .replace(/\t/g, '&#x9;')
        // Control characters are what this strips: XML 1.0 allows none of them.
        // eslint-disable-next-line no-control-regex
        .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g, '')
    );
  }

  // Dates as the program stores them: "YYYY:MM:DD HH:MM:SS" (the time may be left out).
  function parseDate(text) {
    const match = /^\s*(\d{4}):(\d{1,2}):(\d{1,2})(?:[ T](\d{1,2}):(\d{1,2})(?::(\d{1,2}))?)?\s*$/.exec(text || '');
    if (!match) return null;
    const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
    const hour = match[4] === undefined ? 12 : Number(match[4]);
    const minute = match[5] === undefined ? 0 : Number(match[5]);
    const second = match[6] === undefined ? 0 : Number(match[6]);
    if (year < 1900 || year > 9999 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) {
      return null;
    }
    const probe = new Date(Date.UTC(year, month - 1, day));
    if (probe.getUTCMonth() !== month - 1 || day < 1) return null;
    return Date.UTC(year, month - 1, day, hour, minute, second);
  }
  function formatDate(time) {
    const d = new Date(time);
    const two = (n) => String(n).padStart(2, '0');
    return (
      String(d.getUTCFullYear()).padStart(4, '0') +
      ':' +
      two(d.getUTCMonth() + 1) +
      ':' +
      two(d.getUTCDate()) +
      ' ' +
      two(d.getUTCHours()) +
      ':' +
      two(d.getUTCMinutes()) +
      ':' +
      two(d.getUTCSeconds())
    );
  }
  const dateHint = 'Write the date with its time, as 2021-06-15 10:20:30 or 2021:06:15 10:20:30';
  // What the user typed in a date field, in the stored form or with "-" between year, month
  // and day as most other programs write it: the date to store, '' to remove it, or why
  // not. A date without its time is refused: noon would be a time the user never gave.
  function readDateField(text) {
    const typed = (text || '').trim();
    if (!typed) return { date: '' };
    const found = /^(\d{4})([-:])(\d{1,2})\2(\d{1,2})(?:(?:\s+|T)(\d{1,2}:\d{1,2}(?::\d{1,2})?))?$/.exec(typed);
    if (!found) return { error: 'That is not a date. ' + dateHint + '.' };
    if (found[5] === undefined) return { error: 'The date needs its time too. ' + dateHint + '.' };
    const time = parseDate(found[1] + ':' + found[3] + ':' + found[4] + ' ' + found[5]);
    if (time === null) return { error: 'That date is not on the calendar. ' + dateHint + '.' };
    return { date: formatDate(time) };
  }
  // A time zone as "+HH:MM" (from "+2", "+0200", "-05:30"); '' for none; null when the text
  // is no zone in use (-12:00 to +14:00).
  function parseZone(text) {
    const typed = (text || '').trim();
    if (!typed) return '';
    const match = /^([+-])(\d{1,2})(?::?(\d{2}))?$/.exec(typed);
    if (!match) return null;
    const hours = Number(match[2]);
    const minutes = match[3] === undefined ? 0 : Number(match[3]);
    if (hours > 14 || minutes > 59 || (match[1] === '-' && hours > 12)) return null;
    return match[1] + String(hours).padStart(2, '0') + ':' + String(minutes).padStart(2, '0');
  }

  // The stored date moved by a signed number of seconds; null when it cannot be.
  function shiftDate(text, seconds) {
    const time = parseDate(text);
    if (time === null) return null;
    const shifted = time + seconds * 1000;
    return parseDate(formatDate(shifted)) === null ? null : formatDate(shifted);
  }

  function parseCoordinate(text, limit) {
    if (!/^\s*[-+]?(\d+(\.\d*)?|\.\d+)\s*$/.test(text || '')) return null;
    const value = Number(text);
    return Math.abs(value) <= limit ? value : null;
  }
  // "lat, lng" text as copied from a map site or another photo.
  function parseLatLng(text) {
    const match = /^\s*([-+]?[\d.]+)\s*[,;\s]\s*([-+]?[\d.]+)\s*$/.exec(text || '');
    if (!match) return null;
    const lat = parseCoordinate(match[1], 90);
    const lng = parseCoordinate(match[2], 180);
    return lat === null || lng === null ? null : { lat, lng };
  }
  function formatCoordinate(value) {
    return Number(value).toFixed(5);
  }

  VL.catalogue = {
    readReplyVariables,
    parseCatalogue,
    parseTagsPage,
    decodeCaption,
    encodeCaption,
    parseDate,
    formatDate,
    shiftDate,
    readDateField,
    parseZone,
    parseCoordinate,
    parseLatLng,
    formatCoordinate,
  };
})(typeof window !== 'undefined' ? window : globalThis);
