// The page itself: finds out what it was opened on (the start page, an album folder on the
// local server or a web server, a remote album through the relay, or a file on disk), reads
// the album, builds the views and carries out what they ask for.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, button, field } = VL;
  const C = VL.catalogue;

  const tagNames = ['Latitude', 'Longitude', 'DateTimeOriginal', 'OffsetTimeOriginal', 'Description'];

  class AlbumPage {
    constructor(source) {
      this.source = source;
      this.client = new VL.ServerClient(source);
      this.state = new VL.AlbumState();
      this.state.source = source;
      this.writes = Promise.resolve();
      // The writes of the last edit or batch, with the values they replaced, for Undo.
      this.lastEdit = null;
      // The place copied from a photo, for pasting on others.
      this.copiedPlace = null;
      // The write in progress of each photo: writes of one photo keep their order, writes of
      // different photos run side by side.
      this.photoWrites = new Map();
      // What was written while the album's long work runs, kept over the catalogue it ends with.
      this.writtenDuringWork = null;
      this.build();
    }

    build() {
      const state = this.state;
      document.title = this.source.name + ' — Vistrelo';
      this.status = el('p', { class: 'status', attrs: { role: 'status', 'aria-live': 'polite' } });
      this.modeNote = el('p', { class: 'mode-note', attrs: { hidden: true } });
      this.filterButtons = new Map();
      const filterGroup = el('div', { class: 'filters', attrs: { role: 'group', 'aria-label': 'Show' } });
      for (const [key, filter] of Object.entries(VL.filters)) {
        const b = button(filter.label, () => state.setFilter(key), { attrs: { 'aria-pressed': key === 'all' ? 'true' : 'false', 'data-filter': key } });
        b.append(el('span', { class: 'count' }));
        this.filterButtons.set(key, b);
        filterGroup.append(b);
      }
      const sort = el(
        'select',
        { on: { change: () => state.setSort(sort.value) } },
        el('option', { text: 'Date', attrs: { value: 'date' } }),
        el('option', { text: 'Name', attrs: { value: 'name' } }),
      );
      this.selectionCount = el('span', { class: 'selection-count', attrs: { 'aria-live': 'polite' } });
      this.editButton = button('Edit selected…', () => this.batch.open());
      this.previewButton = button('Make previews', () => this.albumWork('Making previews', () => this.client.makePreviews()));
      this.rebuildButton = button('Rebuild', () => this.albumWork('Rebuilding the album', () => this.client.rebuild()));
      const home = this.source.kind !== 'disk' ? el('a', { class: 'home', text: 'All albums', attrs: { href: '/' } }) : null;
      const header = el(
        'header',
        { class: 'bar' },
        el('div', { class: 'title-row' }, el('h1', { text: this.source.name }), home),
        el(
          'div',
          { class: 'tools' },
          filterGroup,
          field('Sort by', sort),
          el(
            'div',
            { class: 'selection', attrs: { role: 'group', 'aria-label': 'Selection' } },
            button('Select all shown', () => state.selectAllShown()),
            button('Clear selection', () => state.clearSelection()),
            this.selectionCount,
            this.editButton,
          ),
          el('div', { class: 'work', attrs: { role: 'group', 'aria-label': 'Album' } }, this.previewButton, this.rebuildButton, button('Map settings…', () => this.openSettings())),
        ),
      );
      const mapPane = el('div', { class: 'map-pane' });
      const gridPane = el('div', { class: 'grid-pane' });
      this.undoButton = button('Undo', () => this.undoLastEdit(), { class: 'undo', attrs: { hidden: true } });
      const statusLine = el('div', { class: 'status-line' }, this.status, this.undoButton);
      document.body.append(header, this.modeNote, statusLine, el('div', { class: 'workspace' }, mapPane, gridPane));
      this.progress = new VL.ProgressView(header);
      this.map = new VL.MapView(mapPane, state, this);
      this.grid = new VL.GridView(gridPane, state, this);
      this.view = new VL.PhotoView(document.body, state, this);
      this.batch = new VL.BatchView(document.body, state, this);
      this.buildSettings();
      state.on('album', () => this.refreshCounts());
      state.on('photo', () => this.refreshCounts());
      state.on('view', () => {
        for (const [key, b] of this.filterButtons) b.setAttribute('aria-pressed', key === state.filter ? 'true' : 'false');
      });
      state.on('selection', () => this.refreshSelection());
      this.refreshSelection();
      this.setWritable(false);
    }

    buildSettings() {
      const input = el('input', { attrs: { type: 'text', name: 'tiles', spellcheck: 'false' } });
      this.settings = el(
        'dialog',
        { class: 'settings', attrs: { 'aria-labelledby': 'vl-settings-title' } },
        el('h2', { text: 'Map settings', attrs: { id: 'vl-settings-title' } }),
        field('Map tile address', input, 'With {z}, {x} and {y}, for example ' + VL.defaultTiles),
        el(
          'div',
          { class: 'actions' },
          button('Save', () => {
            VL.setTileAddress(input.value.trim());
            this.map.setTiles(VL.tileAddress());
            this.settings.close();
          }, { class: 'primary' }),
          button('Use OpenStreetMap', () => {
            input.value = VL.defaultTiles;
          }),
          button('Cancel', () => this.settings.close()),
        ),
      );
      this.settingsInput = input;
      document.body.append(this.settings);
    }

    openSettings() {
      this.settingsInput.value = VL.tileAddress();
      this.settings.showModal();
    }

    refreshCounts() {
      const counts = this.state.counts();
      for (const [key, b] of this.filterButtons) b.lastChild.textContent = ' ' + counts[key];
    }

    refreshSelection() {
      const count = this.state.selection.size;
      this.selectionCount.textContent = count ? count + ' selected' : '';
      this.editButton.disabled = !count || !this.state.writable;
    }

    setWritable(writable) {
      this.state.writable = writable;
      this.previewButton.hidden = this.rebuildButton.hidden = !writable;
      this.map.setWritable();
      this.refreshSelection();
    }

    note(text) {
      this.modeNote.hidden = !text;
      this.modeNote.textContent = text || '';
    }

    say(text, kind) {
      this.status.textContent = text;
      this.status.className = 'status' + (kind ? ' ' + kind : '');
    }

    async load() {
      this.say('Reading the album…');
      // Whether the action script answers is asked meanwhile, so that the views are made
      // writable or not from the start.
      const answers = this.client.ping().catch(() => false);
      let catalogue;
      try {
        catalogue = await this.client.catalogue();
        performance.mark('vl-catalogue-read');
      } catch (error) {
        this.say(error.message, 'error');
        return;
      }
      const apply = (writable) => {
        this.actionScriptAnswers = writable;
        this.setWritable(writable);
        this.note(writable ? '' : 'The album’s action script does not answer: the album is shown read-only.');
        // Previews are made on opening only where the server may write the album.
        if (writable) this.checkAccess().then(() => this.state.writable && this.startPreviewsIfMissing());
      };
      // A slow action script (a remote one through the relay) does not hold the album back:
      // it is shown read-only until the answer comes.
      const early = await Promise.race([answers, new Promise((resolve) => setTimeout(() => resolve(null), 1000))]);
      if (early === null) answers.then(apply);
      else apply(early);
      this.state.setAlbum(catalogue.records);
      this.say('');
      performance.mark('vl-album-read');
      if (this.state.writable) this.startPreviewsIfMissing();
      VL.rememberAlbum(this.source.kind === 'remote' ? 'remote' : 'served', this.source.kind === 'remote' ? this.source.address : this.source.directory, this.source.name);
    }

    // An album this server may not write opens read-only and says why, instead of offering
    // edits that would all fail.
    async checkAccess() {
      let access;
      try {
        access = await this.client.access();
      } catch (error) {
        access = null;
      }
      if (!access) return;
      this.state.readOnlyPhotos = access.readOnly;
      if (!access.writable) {
        this.setWritable(false);
        this.note('This album is shown read-only: ' + (access.reason || 'this server may not write it') + '.');
      } else if (access.readOnly.size) {
        const count = access.readOnly.size;
        this.note(count === 1 ? '1 photo of this album cannot be written; its view says why.' : count + ' photos of this album cannot be written; their views say why.');
      }
      this.view.refresh();
    }

    loadRecords(records) {
      this.state.setAlbum(records);
    }

    // Google Earth is reached through the action script; the page shows what it answers.
    earthAvailable() {
      return !!this.actionScriptAnswers;
    }

    openPhoto(name) {
      this.view.open(name);
    }

    photoViewClosed() {
      this.grid.node.focus();
    }

    // Writes of one photo take turns in the order asked (the map and the photo view may both
    // be busy with it); gives {ok, message, noAnswer}. A write joins `journal` (the batch it
    // belongs to) with the values it replaces; a write outside a batch is an edit of its own,
    // which Undo can take back.
    writeTags(name, tags, journal = undefined) {
      const run = async () => {
        if (!this.state.writable) return { ok: false, message: 'This album is read-only', noAnswer: false };
        const replaced = this.valuesBefore(name, tags);
        const outcome = await this.client.writeTags(name, tags);
        if (outcome.ok) {
          this.state.updatePhoto(name, tags);
          if (this.writtenDuringWork) this.writtenDuringWork.set(name, Object.assign(this.writtenDuringWork.get(name) || {}, tags));
          if (journal) {
            journal.push({ name, tags: replaced });
          } else {
            this.offerUndo([{ name, tags: replaced }]);
            this.say('Saved ' + name + '.', 'ok');
          }
          return outcome;
        }
        if (/read-only/i.test(outcome.message)) this.setWritable(false);
        // A refusal leaves the photo as it was; only a failure of the server's own may
        // have left it changed, and only then is it worth reading again.
        if (!outcome.noAnswer && (outcome.status >= 500 || !outcome.status) && outcome.status !== 507) await this.readBack(name);
        return outcome;
      };
      const previous = this.photoWrites.get(name) || Promise.resolve();
      const result = previous.then(run, run);
      const settled = result.catch(() => {});
      this.photoWrites.set(name, settled);
      settled.then(() => {
        if (this.photoWrites.get(name) === settled) this.photoWrites.delete(name);
      });
      return result;
    }

    // After a failed write the page shows what the photo really holds, where the server can
    // tell; where it cannot, the write's own reason is what the user sees.
    async readBack(name) {
      try {
        const tags = await this.client.readTags(name);
        const changes = {};
        for (const tag of tagNames) changes[tag] = tags[tag];
        this.state.updatePhoto(name, changes);
      } catch (error) {
        console.info('The photo ' + name + ' was not read again: ' + error.message);
      }
    }

    // The photos written several at once (see VL.writeBatch); the batch is what Undo takes
    // back, unless it is an undo itself.
    async writeMany(photos, tagsFor, onProgress, control, journal = []) {
      const outcome = await VL.writeBatch((name, tags) => this.writeTags(name, tags, journal), photos, tagsFor, onProgress, control);
      if (!journal.undoing) this.offerUndo(journal);
      return outcome;
    }

    // What the photo holds now of the tags about to be written, in the form a write takes:
    // an absent tag as "" ("no place", "no caption").
    valuesBefore(name, tags) {
      const photo = this.state.byName.get(name);
      const before = {};
      for (const tag of Object.keys(tags)) before[tag] = (photo && photo.attrs[tag]) || '';
      return before;
    }

    offerUndo(journal) {
      this.lastEdit = journal.length ? journal : null;
      this.undoButton.hidden = !this.lastEdit;
      this.undoButton.disabled = false;
      if (this.lastEdit) {
        const count = this.lastEdit.length;
        this.undoButton.title = 'Write back what the last edit replaced in ' + (count === 1 ? this.lastEdit[0].name : count + ' photos');
      }
    }

    // Writes back, last first, the values the last edit or batch replaced.
    async undoLastEdit() {
      const journal = this.lastEdit;
      if (!journal) return;
      this.offerUndo([]);
      const entries = [...journal].reverse();
      const undoing = Object.assign([], { undoing: true });
      this.say('Undoing the last edit…');
      const outcome = await this.writeMany(entries.map((entry) => ({ name: entry.name, tags: entry.tags })), (entry) => entry.tags, () => {}, undefined, undoing);
      if (!outcome.failed.length) {
        this.say('Undone: ' + (entries.length === 1 ? entries[0].name + ' is' : entries.length + ' photos are') + ' as before.', 'ok');
      } else {
        this.say('Undone in ' + outcome.written + ' of ' + entries.length + ' photos; ' + outcome.failed.map(([name, why]) => name + ': ' + why).join('; '), 'error');
      }
    }

    // The place of one photo, kept for pasting on others (and put on the clipboard as
    // "lat, lng", which the position fields take when pasted).
    copyPlace(photo) {
      if (!photo || photo.lat === null) return null;
      this.copiedPlace = { lat: photo.lat, lng: photo.lng, from: photo.name };
      const text = C.formatCoordinate(photo.lat) + ', ' + C.formatCoordinate(photo.lng);
      if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
      this.say('Copied the place of ' + photo.name + ': ' + text + '.', 'ok');
      return this.copiedPlace;
    }

    // Opening an album whose photos have no previews yet makes them, unless the last try
    // already failed for every one of them (the cells then say why).
    startPreviewsIfMissing() {
      if (this.source.kind !== 'served' || this.previewsStarted) return;
      const failed = this.failedPreviews();
      const missing = this.state.photos.filter((photo) => !photo.thumb && !photo.attrs.tagerror && !failed.has(photo.name));
      if (!missing.length) return;
      this.previewsStarted = true;
      this.albumWork('Making previews', () => this.client.makePreviews());
    }

    previewKey() {
      return 'vl-previews-failed:' + this.source.directory;
    }

    // The photos whose previews the last try in this browser could not make.
    failedPreviews() {
      if (!this.previewFailures) {
        try {
          this.previewFailures = new Set(JSON.parse(localStorage.getItem(this.previewKey()) || '[]'));
        } catch (error) {
          this.previewFailures = new Set();
        }
      }
      return this.previewFailures;
    }

    rememberFailedPreviews(records) {
      const names = records.filter((record) => !record.thumb).map((record) => record.photo);
      this.previewFailures = new Set(names);
      try {
        if (names.length) localStorage.setItem(this.previewKey(), JSON.stringify(names.slice(0, 5000)));
        else localStorage.removeItem(this.previewKey());
      } catch (error) {
        // A full or refused storage only means the next opening tries again.
      }
    }

    // What a cell without a preview says.
    previewNote(photo) {
      if (photo.attrs.tagerror) return 'No preview: ' + photo.attrs.tagerror;
      if (this.failedPreviews().has(photo.name)) return 'No preview: it could not be made (the log says why)';
      return 'No preview yet';
    }

    async placePhotos(names, lat, lng) {
      const photos = names.map((name) => this.state.byName.get(name)).filter(Boolean);
      if (!photos.length) return;
      if (!this.state.writable) {
        this.say('This album is read-only.', 'error');
        this.map.rebuild(false);
        return;
      }
      const tags = { Latitude: C.formatCoordinate(lat), Longitude: C.formatCoordinate(lng) };
      this.say('Placing ' + photos.length + ' photo' + (photos.length === 1 ? '' : 's') + '…');
      const outcome = await this.writeMany(photos, () => tags, () => {});
      if (!outcome.failed.length && !outcome.stopped) {
        this.say('Placed ' + (photos.length === 1 ? photos[0].name : photos.length + ' photos') + ' at ' + tags.Latitude + ', ' + tags.Longitude + '.', 'ok');
      } else {
        this.say(VL.describeBatch(outcome, photos.length), 'error');
      }
    }

    async albumWork(title, work) {
      this.previewButton.disabled = this.rebuildButton.disabled = true;
      this.writtenDuringWork = new Map();
      try {
        const catalogue = await this.progress.track(title, work, () => this.client.progress());
        if (/^Making previews/.test(title)) this.rememberFailedPreviews(catalogue.records);
        this.state.setAlbum(VL.keepWritten(catalogue.records, this.writtenDuringWork));
        const done = title.replace(/^Making/, 'Made').replace(/^Rebuilding/, 'Rebuilt') + ': ' + catalogue.records.length + ' photos.';
        this.say(catalogue.note ? done + ' ' + catalogue.note : done, catalogue.note ? 'error' : 'ok');
      } catch (error) {
        this.say(error.message, 'error');
      } finally {
        this.writtenDuringWork = null;
        this.previewButton.disabled = this.rebuildButton.disabled = false;
      }
    }

    async seeOnGoogle(lat, lng) {
      try {
        const message = await this.client.seeOnGoogle(lat, lng);
        return message === 'OK' ? 'Shown in Google Earth.' : message;
      } catch (error) {
        return error.message;
      }
    }

    async getFromGoogle() {
      try {
        return await this.client.getFromGoogle();
      } catch (error) {
        return { msg_result: error.message };
      }
    }
  }

  // gallery.html opened from disk: the catalogue can only be had as a script there.
  function loadDiskCatalogue() {
    return new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = 'photocatalogue.js';
      script.onload = () => (Array.isArray(global.photos) ? resolve(global.photos) : reject(new Error('photocatalogue.js holds no photos')));
      script.onerror = () => reject(new Error('This folder has no photocatalogue.js yet: make the album with vistrelo -thumbs.'));
      document.head.append(script);
    });
  }

  async function start() {
    window.addEventListener('hashchange', () => location.reload());
    const path = location.pathname;
    if (location.protocol === 'file:') {
      const folder = decodeURIComponent(path.slice(0, path.lastIndexOf('/')));
      const page = new AlbumPage(new VL.AlbumSource('disk', '', { directory: folder }));
      page.note(
        'Opened from disk: the album is shown read-only. To place, date and caption its photos, start the server with “vistrelo” and open http://127.0.0.1:8282' +
          VL.folderPageUrl(folder),
      );
      try {
        const records = await loadDiskCatalogue();
        page.loadRecords(records.filter((record) => record && typeof record.photo === 'string').map((record) => {
          const clean = {};
          for (const [key, value] of Object.entries(record)) clean[key] = String(value);
          return clean;
        }));
      } catch (error) {
        page.say(error.message, 'error');
      }
      return page;
    }
    const remote = /^#remote=(.+)$/.exec(location.hash);
    if (remote) {
      const address = decodeURIComponent(remote[1]);
      if (!/^http:\/\//.test(address)) {
        document.body.append(el('p', { class: 'status error', text: 'A remote album address begins with http://' }));
        return null;
      }
      const page = new AlbumPage(new VL.AlbumSource('remote', address));
      page.note('A remote album, shown through this computer’s Vistrelo server.');
      await page.load();
      return page;
    }
    if (path === '/' || !/\.html?$/i.test(path)) {
      return new VL.StartView(document.body, new VL.ServerClient(new VL.AlbumSource('served', '/')));
    }
    const page = new AlbumPage(new VL.AlbumSource('served', path.slice(0, path.lastIndexOf('/') + 1)));
    await page.load();
    return page;
  }

  VL.AlbumPage = AlbumPage;
  VL.ready = new Promise((resolve) => {
    const go = () => start().then((page) => { VL.page = page; resolve(page); });
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', go);
    else go();
  });
})(window);
