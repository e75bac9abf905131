// The page itself: finds out what it was opened on (the start page, an album folder on the
// local server or a web server, a remote album through the relay, or a file on disk), reads
// the album, builds the views and carries out what they ask for.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, button, field } = VL;
  const C = VL.catalogue;

  const tagNames = ['Latitude', 'Longitude', 'DateTimeOriginal', 'OffsetTimeOriginal', 'Description'];
  const gpsParts = ['GPSAltitude', 'GPSDateStamp', 'GPSTimeStamp'];

  class AlbumPage {
    constructor(source) {
      this.source = source;
      this.client = new VL.ServerClient(source);
      // Google Earth runs on this computer: its actions go to the local server, whatever
      // album is shown (a remote one or one published without writing too).
      this.earth = source.kind === 'disk' ? null : new VL.ServerClient(new VL.AlbumSource('served', '/'));
      this.earthInfo = { reachable: false, installed: false };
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
        el('option', { text: 'Place', attrs: { value: 'place' } }),
      );
      this.selectionCount = el('span', { class: 'selection-count', attrs: { 'aria-live': 'polite' } });
      this.editButton = button('Edit selected…', () => this.batch.open());
      this.showButton = button('Show on the map', () => this.showSelectedOnMap());
      this.areaButton = button('Only what the map shows', () => this.followMap(!this.grid.area), { attrs: { 'aria-pressed': 'false' } });
      this.previewButton = button('Make previews', () => this.albumWork('Making previews', () => this.client.makePreviews()));
      this.rebuildButton = button('Rebuild', () => this.albumWork('Rebuilding the album', () => this.client.rebuild()));
      this.trackButton = button('Place from a track…', () => this.tracks.open());
      // On a narrow screen the tools fold into a menu that this button opens.
      this.menuButton = button('Menu', () => this.toggleMenu(), { class: 'menu-toggle', attrs: { 'aria-expanded': 'false', 'aria-controls': 'vl-tools' } });
      const home = this.source.kind !== 'disk' ? el('a', { class: 'home', text: 'All albums', attrs: { href: '/' } }) : null;
      const header = el(
        'header',
        { class: 'bar' },
        el('div', { class: 'title-row' }, el('h1', { text: this.source.name }), home, this.menuButton),
        el(
          'div',
          {
            class: 'tools',
            attrs: { id: 'vl-tools' },
            // An action taken from the menu closes it; the filters, the order and the selection
            // buttons keep it open, as they change what the next action works on.
            on: { click: (event) => this.closesMenu.includes(event.target.closest('button')) && this.toggleMenu(false) },
          },
          filterGroup,
          field('Sort by', sort),
          el(
            'div',
            { class: 'selection', attrs: { role: 'group', 'aria-label': 'Selection' } },
            button('Select all shown', () => this.grid.selectAll()),
            button('Clear selection', () => state.clearSelection()),
            this.selectionCount,
            this.editButton,
            this.showButton,
          ),
          this.areaButton,
          el(
            'div',
            { class: 'work', attrs: { role: 'group', 'aria-label': 'Album' } },
            this.previewButton,
            this.rebuildButton,
            this.trackButton,
            button('Map settings…', () => this.openSettings()),
          ),
        ),
      );
      const mapPane = el('div', { class: 'map-pane' });
      const gridPane = el('div', { class: 'grid-pane' });
      this.header = header;
      this.undoButton = button('Undo', () => this.undoLastEdit(), { class: 'undo', attrs: { hidden: true } });
      const statusLine = el('div', { class: 'status-line' }, this.status, this.undoButton);
      document.body.append(header, this.modeNote, statusLine, el('div', { class: 'workspace' }, mapPane, gridPane));
      this.closesMenu = [
        this.editButton,
        this.showButton,
        this.areaButton,
        this.previewButton,
        this.rebuildButton,
        this.trackButton,
        header.querySelector('.work button:last-child'),
      ];
      this.progress = new VL.ProgressView(header);
      this.map = new VL.MapView(mapPane, state, this);
      this.grid = new VL.GridView(gridPane, state, this);
      this.view = new VL.PhotoView(document.body, state, this);
      this.batch = new VL.BatchView(document.body, state, this);
      this.tracks = new VL.TrackView(document.body, state, this);
      this.names = new VL.PlaceNames(this);
      this.names.placeControls(header.querySelector('.tools'), header.querySelector('.selection'));
      this.buildSettings();
      this.buildEarthControls();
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
      const offline = el('input', { attrs: { type: 'checkbox', name: 'offline' } });
      offline.addEventListener('change', () => (input.disabled = offline.checked));
      this.settings = el(
        'dialog',
        { class: 'settings', attrs: { 'aria-labelledby': 'vl-settings-title' } },
        el('h2', { text: 'Map settings', attrs: { id: 'vl-settings-title' } }),
        el(
          'label',
          { class: 'offline-choice' },
          offline,
          ' Offline map',
          el('span', { class: 'hint', text: ' — land, coasts and borders drawn on this computer, with no tile requests' }),
        ),
        field('Map tile address', input, 'With {z}, {x} and {y}, for example ' + VL.defaultTiles),
        el(
          'div',
          { class: 'actions' },
          button(
            'Save',
            () => {
              VL.chooseOffline(offline.checked);
              if (!offline.checked) VL.setTileAddress(input.value.trim());
              this.map.setBaseMap();
              this.settings.close();
            },
            { class: 'primary' },
          ),
          button('Use OpenStreetMap', () => {
            input.value = VL.defaultTiles;
            offline.checked = input.disabled = false;
          }),
          button('Cancel', () => this.settings.close()),
        ),
      );
      this.settingsInput = input;
      this.settingsOffline = offline;
      document.body.append(this.settings);
    }

    buildEarthControls() {
      const onTopKey = 'vistrelo.earthOnTop';
      this.onTop = el('input', { attrs: { type: 'checkbox', name: 'ontop' } });
      try {
        this.onTop.checked = localStorage.getItem(onTopKey) === 'true';
      } catch (error) {
        // No storage in this window: the choice lasts for this page.
      }
      this.onTop.addEventListener('change', () => {
        try {
          localStorage.setItem(onTopKey, String(this.onTop.checked));
        } catch (error) {
          // as above
        }
      });
      this.earthNote = el('p', { class: 'hint earth-note', attrs: { hidden: true } });
      this.view.earthButtons.append(el('label', { class: 'on-top' }, this.onTop, ' Keep Google Earth on top'), this.earthNote);
      this.refreshEarth();
    }

    // Whether the local server answers and has a KML application to be Google Earth.
    async askEarth() {
      if (!this.earth) return;
      try {
        const reply = await this.earth.pageReply('earthstatus', {}, 5000);
        this.earthInfo = { reachable: reply.msg_result === 'OK', installed: reply.earth_installed === 'true' };
      } catch (error) {
        this.earthInfo = { reachable: false, installed: false };
      }
      this.refreshEarth();
    }

    refreshEarth() {
      const { reachable, installed } = this.earthInfo;
      const box = this.view.earthButtons;
      if (this.view.photo) box.hidden = !reachable;
      this.earthNote.hidden = !reachable || installed;
      this.earthNote.textContent = 'Google Earth is not installed on this computer (no application opens KML files).';
      for (const control of box.querySelectorAll('button, input')) control.disabled = !installed;
    }

    openSettings() {
      this.settingsInput.value = VL.tileAddress();
      this.settingsOffline.checked = VL.offlineChosen();
      this.settingsInput.disabled = this.settingsOffline.checked;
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
      this.showButton.disabled = !count;
    }

    toggleMenu(open) {
      const opened = open === undefined ? !this.header.classList.contains('open') : open;
      this.header.classList.toggle('open', opened);
      this.menuButton.setAttribute('aria-expanded', String(opened));
    }

    showSelectedOnMap() {
      if (!this.map.showPhotos(this.state.selectedPhotos())) this.say('No selected photo has a place on the map yet.');
    }

    // The grid shows only the photos inside the map's bounds, and follows the map as it moves.
    followMap(follow) {
      this.areaButton.setAttribute('aria-pressed', String(follow));
      this.grid.setArea(follow ? this.map.bounds() : null);
    }

    mapMoved() {
      if (this.grid && this.grid.area) this.grid.setArea(this.map.bounds());
    }

    hoverPhoto(name) {
      this.map.highlight(name);
    }

    // The photo view shows another photo: the grid and the map go with it.
    photoShown(name) {
      this.grid.follow(name);
    }

    setWritable(writable) {
      this.state.writable = writable;
      this.previewButton.hidden = this.rebuildButton.hidden = !writable;
      // Track files are read by the server from this computer's disk.
      this.trackButton.hidden = !writable || this.source.kind !== 'served';
      this.map.setWritable();
      this.refreshSelection();
      if (this.names) this.names.refreshWriteButton();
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
      this.askEarth();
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

    earthAvailable() {
      return this.earthInfo.reachable;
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
          const written = await this.tagsWritten(name, tags);
          // The file was written just now: its time follows, as the album's record does.
          this.state.updatePhoto(name, Object.assign({ largemodtime: (Date.now() / 1000).toFixed(1) }, written));
          if (this.writtenDuringWork) this.writtenDuringWork.set(name, Object.assign(this.writtenDuringWork.get(name) || {}, written));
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
    // an absent tag as "" ("no place", "no caption"). A shift is taken back by writing the
    // old capture date.
    valuesBefore(name, tags) {
      const photo = this.state.byName.get(name);
      const before = {};
      for (const key of Object.keys(tags)) {
        const tag = key === 'DateTimeShift' ? 'DateTimeOriginal' : key;
        before[tag] = (photo && photo.attrs[tag]) || '';
      }
      return before;
    }

    // The tags a successful write left in the photo. A shift moved each date from its own
    // value on the server: the new capture date is the photo's, read back.
    async tagsWritten(name, tags) {
      const written = Object.assign({}, tags);
      // The receiver's parts of a place (Undo of a placing from a track) are in the photo
      // only, never in its record.
      for (const tag of gpsParts) delete written[tag];
      if (!('DateTimeShift' in tags)) return written;
      delete written.DateTimeShift;
      try {
        written.DateTimeOriginal = (await this.client.readTags(name)).DateTimeOriginal || '';
      } catch (error) {
        console.info('The shifted date of ' + name + ' was not read back: ' + error.message);
      }
      return written;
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
      const outcome = await this.writeMany(
        entries.map((entry) => ({ name: entry.name, tags: entry.tags })),
        (entry) => entry.tags,
        () => {},
        undefined,
        undoing,
      );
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
      const outcome = await this.writeMany(
        photos,
        () => tags,
        () => {},
      );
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

    // Empty coordinates only start Google Earth (or bring it forward): a photo without a place.
    async seeOnGoogle(lat, lng) {
      try {
        const parameters = { LATITUDE: lat, LONGITUDE: lng, RANGE: '2000', ONTOP: this.onTop.checked ? 'true' : 'false' };
        const { msg_result: message } = await this.earth.pageReply('seeongoogle', parameters);
        if (message !== 'OK') return message;
        return lat === '' ? 'Google Earth is started; this photo has no place to show yet.' : 'Shown in Google Earth.';
      } catch (error) {
        return error.message;
      }
    }

    async getFromGoogle() {
      try {
        return await this.earth.pageReply('getfromgoogle', {});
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
        page.loadRecords(
          records
            .filter((record) => record && typeof record.photo === 'string')
            .map((record) => {
              const clean = {};
              for (const [key, value] of Object.entries(record)) clean[key] = String(value);
              return clean;
            }),
        );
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
    const go = () =>
      start().then((page) => {
        VL.page = page;
        resolve(page);
      });
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', go);
    else go();
  });
})(window);
