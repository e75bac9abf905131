// Everything the page asks of a server: where an album's files and action script are, every
// request address (built with encodeURIComponent), and every reply read as data. Failures
// come back as messages for the views to show; nothing here touches the page.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { parseCatalogue, parseTagsPage, readReplyVariables } = VL.catalogue;

  function encodePath(path) {
    return path.split('/').map(encodeURIComponent).join('/');
  }

  // Where an album lives and how it is reached.
  //   served: a folder served by the local server or published on a web server; the page
  //           is that folder's gallery.html, the action script its cgi/vlserver.cgi.
  //   remote: an album at an http address, reached through the local server's relay.
  //   disk:   gallery.html opened from disk; read-only, the catalogue loaded as a script.
  class AlbumSource {
    constructor(kind, address, options) {
      this.kind = kind;
      this.address = address;
      const opts = options || {};
      if (kind === 'remote') {
        const base = address.replace(/\/+$/, '');
        this.directory = base;
        this.fileBase = '/' + encodeURIComponent(base) + '/';
        this.actionUrl = this.fileBase + 'cgi/vlserver.cgi';
      } else if (kind === 'served') {
        // address: the folder's URL path, ending in "/".
        this.fileBase = address;
        this.directory = opts.directory || decodeURIComponent(address.replace(/\/$/, '')) || '/';
        this.actionUrl = address + 'cgi/vlserver.cgi';
      } else {
        this.fileBase = '';
        this.directory = opts.directory || '';
        this.actionUrl = null;
      }
    }
    get name() {
      const parts = this.directory.split('/').filter(Boolean);
      return parts.length ? parts[parts.length - 1] : this.directory || 'Album';
    }
    fileUrl(fileName) {
      return this.fileBase + encodeURIComponent(fileName);
    }
  }

  // A local folder path as the address of its gallery.html on the local server.
  function folderPageUrl(directory) {
    const path = directory.endsWith('/') ? directory : directory + '/';
    return encodePath(path.startsWith('/') ? path : '/' + path) + 'gallery.html';
  }

  // noAnswer: the server did not answer at all (no connection, a timeout), as opposed to a
  // reply that says why it refused; status: the reply's HTTP status, 0 without one.
  class ServerError extends Error {
    constructor(message, options) {
      super(message);
      this.noAnswer = !!(options && options.noAnswer);
      this.status = (options && options.status) || 0;
    }
  }

  async function fetchText(url, timeoutMs) {
    const controller = new AbortController();
    const timer = timeoutMs ? setTimeout(() => controller.abort(), timeoutMs) : null;
    let response;
    try {
      // A redirect is never ours to follow: a reply that names another address is a
      // failure the page shows, not a request made on the user's behalf.
      response = await fetch(url, { cache: 'no-store', redirect: 'manual', signal: controller.signal });
    } catch (error) {
      throw new ServerError(controller.signal.aborted ? 'The server took too long to answer' : 'The server gave no answer (is Vistrelo running? Its log tells more.)', {
        noAnswer: true,
      });
    } finally {
      if (timer) clearTimeout(timer);
    }
    if (response.type === 'opaqueredirect') {
      throw new ServerError('The server answered with a redirect to another address, which the page does not follow');
    }
    let text;
    try {
      text = await response.text();
    } catch (error) {
      throw new ServerError('The server broke off its answer', { noAnswer: true });
    }
    if (!response.ok) {
      const message = readReplyVariables(text).msg_result || text.trim().split('\n')[0];
      throw new ServerError(message || 'The server answered ' + response.status, { status: response.status });
    }
    return text;
  }

  class ServerClient {
    constructor(source) {
      this.source = source;
    }

    actionAddress(action, parameters) {
      const base = this.source.actionUrl || '/vlserver.cgi';
      const query = ['ACTION=' + encodeURIComponent(action)];
      // A list is the key repeated, one value each.
      for (const [key, value] of Object.entries(parameters || {})) {
        for (const item of Array.isArray(value) ? value : [value]) query.push(encodeURIComponent(key) + '=' + encodeURIComponent(item));
      }
      return base + '?' + query.join('&');
    }

    async action(action, parameters, timeoutMs) {
      return fetchText(this.actionAddress(action, parameters), timeoutMs === undefined ? 30000 : timeoutMs);
    }

    // msg_result and the other variables of a PageReply; a reply without msg_result (an
    // empty page after a failure on the server's side) is a failure too.
    async pageReply(action, parameters, timeoutMs) {
      const text = await this.action(action, parameters, timeoutMs);
      const variables = readReplyVariables(text);
      if (variables.msg_result === undefined) {
        throw new ServerError('The server did not carry out ' + action + ' (see its log)');
      }
      return variables;
    }

    withDirectory(parameters) {
      return Object.assign({ DIRECTORY: this.source.directory }, parameters || {});
    }

    async ping() {
      const variables = await this.pageReply('ping', {}, 5000);
      return variables.msg_result === 'OK';
    }

    // The album's catalogue: its own file first (a plain file on every kind of server),
    // then photolist, which also builds the album where no catalogue was written yet.
    async catalogue() {
      if (this.source.kind === 'remote') {
        // The local server's own photolist fetches the remote catalogue file.
        const address = '/vlserver.cgi?ACTION=photolist&DIRECTORY=' + encodeURIComponent(this.source.directory);
        return parseCatalogue(await fetchText(address, 60000));
      }
      try {
        return parseCatalogue(await fetchText(this.source.fileUrl('photocatalogue.js'), 60000));
      } catch (error) {
        return parseCatalogue(await this.action('photolist', this.withDirectory(), 60000));
      }
    }

    async readTags(photo) {
      return parseTagsPage(await this.action('readphototags', this.withDirectory({ PHOTO: photo })));
    }

    // The names of the places of the photos named (of every placed photo with null):
    // {places: [{text, city, region, country, code}], photos: {name: index into places}}.
    async placeNames(names) {
      const address = this.actionAddress('placenames', this.withDirectory()) + (names || []).map((name) => '&PHOTO=' + encodeURIComponent(name)).join('');
      const reply = JSON.parse(await fetchText(address, 30000));
      if (!reply || reply.msg_result !== 'OK') throw new ServerError((reply && reply.msg_result) || 'The place names could not be read');
      return { places: Array.isArray(reply.places) ? reply.places : [], photos: reply.photos || {} };
    }

    // {ok, message, noAnswer, status}: message is "OK" or the server's reason in words.
    async writeTags(photo, tags) {
      try {
        const variables = await this.pageReply('writephototags', this.withDirectory(Object.assign({ PHOTO: photo }, tags)));
        return { ok: variables.msg_result === 'OK', message: variables.msg_result, noAnswer: false, status: 200 };
      } catch (error) {
        return { ok: false, message: error.message, noAnswer: !!error.noAnswer, status: error.status || 0 };
      }
    }

    // Whether this server may write the album: {writable, reason, readOnly: Map of photo
    // name to why}. null where the album's action script does not know the question (an
    // older published copy), so that the page falls back on whether it answers at all.
    async access() {
      let text;
      try {
        text = await this.action('access', this.withDirectory(), 15000);
      } catch (error) {
        if (error.noAnswer) throw error;
        // A published album without writing refuses what it does not know as read-only.
        if (/read-only/i.test(error.message)) return { writable: false, reason: error.message, readOnly: new Map() };
        return null;
      }
      let reply;
      try {
        reply = JSON.parse(text);
      } catch (error) {
        return null;
      }
      if (!reply || reply.msg_result !== 'OK') return null;
      const readOnly = new Map();
      for (const entry of Array.isArray(reply.readonly) ? reply.readonly : []) {
        if (entry && typeof entry.name === 'string') readOnly.set(entry.name, String(entry.reason || 'The photo may not be written'));
      }
      return { writable: reply.writable === true, reason: typeof reply.reason === 'string' ? reply.reason : '', readOnly };
    }

    // The long album work gives the new catalogue (or the server's message as an error).
    async makePreviews() {
      const text = await this.action('makethumbnails', this.withDirectory(), 0);
      const catalogue = parseCatalogue(text);
      // The photos whose previews could not be made are named after the catalogue.
      const tail = text.slice(text.lastIndexOf('<script>'));
      if (tail.startsWith('<script>var msg_result')) catalogue.note = readReplyVariables(tail).msg_result;
      return catalogue;
    }
    async rebuild() {
      return parseCatalogue(await this.action('remakecatalogue', this.withDirectory(), 0));
    }

    async progress() {
      const reply = JSON.parse(await this.action('progress', this.withDirectory(), 5000));
      return {
        running: !!reply.running,
        stage: typeof reply.stage === 'string' ? reply.stage : '',
        done: Number(reply.done) || 0,
        total: Number(reply.total) || 0,
      };
    }

    // A JSON reply whose msg_result is "OK"; a failure's reason otherwise.
    async jsonAction(action, parameters, timeoutMs) {
      const text = await this.action(action, parameters, timeoutMs);
      let reply;
      try {
        reply = JSON.parse(text);
      } catch (error) {
        throw new ServerError(readReplyVariables(text).msg_result || 'The server did not carry out ' + action + ' (see its log)');
      }
      if (!reply || reply.msg_result !== 'OK') throw new ServerError((reply && reply.msg_result) || 'The server did not carry out ' + action);
      return reply;
    }

    // The photos' places on a track: TRACK (a list of paths), TIMEZONE and OFFSET.
    async trackMatch(parameters) {
      return this.jsonAction('trackmatch', this.withDirectory(parameters), 60000);
    }
    // Writes the places of the photos named in PHOTO: {placed: [{name, Latitude,
    // Longitude}], failed: [{name, reason}]}.
    async trackPlace(parameters) {
      const reply = await this.jsonAction('trackplace', this.withDirectory(parameters), 0);
      return { placed: Array.isArray(reply.placed) ? reply.placed : [], failed: Array.isArray(reply.failed) ? reply.failed : [] };
    }
    async saveTrack() {
      return this.jsonAction('savetrack', this.withDirectory(), 60000);
    }

    // options.tracks: the track files of the folder are listed too.
    async folders(directory, options) {
      const parameters = directory ? { DIRECTORY: directory } : {};
      if (options && options.tracks) parameters.FILES = 'tracks';
      const text = await this.action('folders', parameters, 15000);
      let reply;
      try {
        reply = JSON.parse(text);
      } catch (error) {
        throw new ServerError(readReplyVariables(text).msg_result || 'The folder list could not be read');
      }
      if (reply.msg_result !== 'OK') throw new ServerError(reply.msg_result || 'The folder cannot be listed');
      return reply;
    }

    async seeOnGoogle(lat, lng) {
      const variables = await this.pageReply('seeongoogle', { LATITUDE: lat, LONGITUDE: lng, RANGE: '2000', ONTOP: 'false' });
      return variables.msg_result;
    }
    async getFromGoogle() {
      return this.pageReply('getfromgoogle', {});
    }
  }

  VL.AlbumSource = AlbumSource;
  VL.ServerClient = ServerClient;
  VL.ServerError = ServerError;
  VL.folderPageUrl = folderPageUrl;
  VL.encodePath = encodePath;
})(window);
