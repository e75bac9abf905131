// Placing photos from a GPS track: the track files chosen with a folder browser, the track
// and the places it gives the photos drawn on the map, the time zone and the camera clock's
// offset adjusted with a live preview, the photos to place picked (by default those without
// a place), written by the server as album work that Undo can take back; and the album's
// places saved as a track of their own.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, field, button } = VL;
  const C = VL.catalogue;

  // Typing in the zone or the offset asks again once the typing pauses.
  const previewDelay = 300;
  // A request line of the server holds at most 64 KB: the photos to place go in requests of
  // this many bytes of query at most, one after the other.
  const placeQueryBytes = 30000;

  const howWords = { interpolated: 'on the track', nearest: 'at the nearest fix', unplaced: 'off the track', notime: 'no date' };

  function formatSeconds(seconds) {
    const total = Math.round(Math.abs(seconds));
    if (total < 60) return total + ' s';
    if (total < 3600) return Math.floor(total / 60) + ' min ' + (total % 60) + ' s';
    if (total < 86400) return Math.floor(total / 3600) + ' h ' + Math.floor((total % 3600) / 60) + ' min';
    return Math.floor(total / 86400) + ' d ' + Math.floor((total % 86400) / 3600) + ' h';
  }

  // A UTC time of the server ("2012-05-01T10:00:00Z") as the page shows it.
  function formatUtc(iso) {
    return typeof iso === 'string' && iso ? iso.replace('T', ' ').replace(/Z$/, ' UTC') : '';
  }

  // Seconds as an offset the server reads: "[+|-][DD ]HH:MM:SS".
  function formatOffset(seconds) {
    const sign = seconds < 0 ? '-' : '+';
    let rest = Math.round(Math.abs(seconds));
    const days = Math.floor(rest / 86400);
    rest %= 86400;
    const two = (n) => String(n).padStart(2, '0');
    const clock = two(Math.floor(rest / 3600)) + ':' + two(Math.floor((rest % 3600) / 60)) + ':' + two(rest % 60);
    return sign + (days ? days + ' ' : '') + clock;
  }

  // The offset that makes the photo's date the true time, both read as the same clock:
  // {offset} or {error}.
  function offsetFromPhoto(photoDate, trueTime) {
    const taken = C.parseDate(photoDate);
    if (taken === null) return { error: 'That photo has no date.' };
    const typed = C.readDateField(trueTime);
    if (typed.error) return { error: typed.error };
    if (!typed.date) return { error: 'Write the time the photo was really taken.' };
    return { offset: formatOffset((C.parseDate(typed.date) - taken) / 1000) };
  }

  // The query of a place request for the photos, split into requests of a bounded size.
  function photoChunks(names) {
    const chunks = [];
    let current = [];
    let bytes = 0;
    for (const name of names) {
      const size = encodeURIComponent(name).length + 7;
      if (current.length && bytes + size > placeQueryBytes) {
        chunks.push(current);
        current = [];
        bytes = 0;
      }
      current.push(name);
      bytes += size;
    }
    if (current.length) chunks.push(current);
    return chunks;
  }

  function joinFolder(folder, name) {
    return (folder.endsWith('/') ? folder : folder + '/') + name;
  }

  class TrackView {
    constructor(root, state, app) {
      this.state = state;
      this.app = app;
      this.tracks = [];
      this.match = null;
      // The user's own ticks and unticks, by photo name; the others follow the default.
      this.choices = new Map();
      this.asked = 0;
      this.timer = null;
      this.layer = null;
      this.markers = new Map();
      this.rows = new Map();
      this.build(root);
      state.on('album', () => this.dialog.open && this.rebuildRows());
    }

    build(root) {
      this.trackInput = el('input', { attrs: { type: 'text', name: 'track-file', autocomplete: 'off', spellcheck: 'false' } });
      this.trackList = el('ul', { class: 'track-files', attrs: { 'aria-label': 'Track files' } });
      this.browser = el('div', { class: 'folder-browser', attrs: { hidden: true } });
      this.zone = el('input', { attrs: { type: 'text', name: 'track-zone', autocomplete: 'off', placeholder: '+02:00' } });
      this.offset = el('input', { attrs: { type: 'text', name: 'track-offset', autocomplete: 'off', placeholder: '+00:00:00' } });
      for (const input of [this.zone, this.offset]) input.addEventListener('input', () => this.askSoon());
      this.knownPhoto = el('select', { attrs: { name: 'track-known-photo' } });
      this.knownPhoto.addEventListener('change', () => this.fillKnownTime());
      this.knownTime = el('input', { attrs: { type: 'text', name: 'track-known-time', autocomplete: 'off' } });
      this.summary = el('p', { class: 'track-summary', attrs: { role: 'status', 'aria-live': 'polite' } });
      this.photoList = el('ul', { class: 'track-photos', attrs: { 'aria-label': 'Photos to place' } });
      this.placeButton = button('Place the chosen photos', () => this.place(), { class: 'primary' });
      this.result = el('div', { class: 'track-result', attrs: { role: 'status', 'aria-live': 'polite' } });
      this.dialog = el(
        'dialog',
        { class: 'tracks', attrs: { 'aria-labelledby': 'vl-tracks-title' } },
        el(
          'div',
          { class: 'view-bar' },
          el('h2', { text: 'Place from a track', attrs: { id: 'vl-tracks-title' } }),
          button('Close', () => this.close()),
        ),
        el(
          'section',
          {},
          el('h3', { text: 'Track files' }),
          this.trackList,
          field('Track file', this.trackInput, 'The path of a GPX, KML or NMEA file'),
          el(
            'div',
            { class: 'actions' },
            button('Add the track', () => this.addTrack(this.trackInput.value.trim())),
            button('Browse for a track…', () => this.browse(this.folderOfTracks())),
          ),
          this.browser,
        ),
        el(
          'section',
          {},
          el('h3', { text: 'Photo times' }),
          el(
            'div',
            { class: 'pair' },
            field('Time zone of the photos', this.zone, '+HH:MM; empty: each photo’s own zone, else this computer’s'),
            field('Camera clock offset', this.offset, 'Added to each photo’s time: [+|-][[DD ]HH:]MM:SS'),
          ),
          el(
            'details',
            {},
            el('summary', { text: 'Take the offset from a photo' }),
            el(
              'div',
              { class: 'pair' },
              field('Photo whose time you know', this.knownPhoto),
              field('Its true time', this.knownTime, 'As the camera’s clock should have shown it, for example 2021-06-15 10:20:30'),
            ),
            button('Take the offset', () => this.takeOffset()),
          ),
        ),
        this.summary,
        el(
          'section',
          {},
          el('h3', { text: 'Photos to place' }),
          el(
            'div',
            { class: 'actions' },
            button('Choose those without a place', () => this.chooseDefault()),
            button('Choose all on the track', () => this.chooseAll(true)),
            button('Choose none', () => this.chooseAll(false)),
          ),
          this.photoList,
          el('div', { class: 'actions' }, this.placeButton),
        ),
        el(
          'section',
          {},
          el('h3', { text: 'The album’s places' }),
          button('Save the album’s places as a track', () => this.saveTrack()),
        ),
        this.result,
      );
      this.dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        this.close();
      });
      root.append(this.dialog);
    }

    // Beside the map, not over it: the markers it draws are what the user watches.
    open() {
      this.rebuildRows();
      this.refreshKnownPhotos();
      this.refreshPlaceButton();
      if (!this.dialog.open) this.dialog.show();
      if (this.match) this.draw();
      this.trackInput.focus();
    }

    close() {
      clearTimeout(this.timer);
      this.removeLayer();
      this.dialog.close();
    }

    folderOfTracks() {
      const last = this.tracks[this.tracks.length - 1];
      if (last) return last.slice(0, last.lastIndexOf('/')) || '/';
      return this.state.source ? this.state.source.directory : '';
    }

    async browse(folder) {
      this.browser.hidden = false;
      VL.clear(this.browser);
      let listing;
      try {
        listing = await this.app.client.folders(folder, { tracks: true });
      } catch (error) {
        this.browser.append(el('p', { class: 'error', text: error.message }));
        return;
      }
      const list = el('ul', { attrs: { 'aria-label': 'In ' + listing.folder } });
      if (listing.parent)
        list.append(
          el(
            'li',
            {},
            button('⬑ Up to ' + listing.parent, () => this.browse(listing.parent)),
          ),
        );
      for (const entry of listing.folders) {
        list.append(
          el(
            'li',
            {},
            button(entry.name + '/', () => this.browse(joinFolder(listing.folder, entry.name)), { attrs: { 'aria-label': 'Browse ' + entry.name } }),
          ),
        );
      }
      for (const name of listing.files || []) {
        list.append(
          el(
            'li',
            {},
            button(name, () => this.addTrack(joinFolder(listing.folder, name)), { attrs: { 'aria-label': 'Use ' + name } }),
          ),
        );
      }
      if (!listing.folders.length && !(listing.files || []).length) list.append(el('li', { text: 'No sub-folders and no track files here.' }));
      this.browser.append(el('h4', { text: listing.folder }), list);
    }

    addTrack(path) {
      if (!path) {
        this.summary.textContent = 'Write the path of a track file, or browse for one.';
        return;
      }
      if (!this.tracks.includes(path)) this.tracks.push(path);
      this.trackInput.value = '';
      this.browser.hidden = true;
      this.showTracks();
      this.ask(true);
    }

    removeTrack(path) {
      this.tracks = this.tracks.filter((item) => item !== path);
      this.showTracks();
      if (this.tracks.length) {
        this.ask(true);
      } else {
        this.match = null;
        this.asked++;
        this.removeLayer();
        this.summary.textContent = '';
        this.refreshRows();
      }
    }

    showTracks() {
      VL.clear(this.trackList);
      for (const path of this.tracks) {
        const name = path.slice(path.lastIndexOf('/') + 1);
        this.trackList.append(
          el(
            'li',
            { attrs: { title: path } },
            name + ' ',
            button('Remove', () => this.removeTrack(path), { attrs: { 'aria-label': 'Remove ' + name } }),
          ),
        );
      }
    }

    askSoon() {
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.ask(false), previewDelay);
    }

    parameters() {
      // A zone typed as "+2" or "+0200" goes as "+02:00"; what is no zone goes as typed, for
      // the server to say why.
      const zone = C.parseZone(this.zone.value);
      return { TRACK: this.tracks, TIMEZONE: zone === null ? this.zone.value.trim() : zone, OFFSET: this.offset.value.trim() };
    }

    // Only the latest question's answer is shown: an older one arriving late is dropped.
    async ask(fit) {
      clearTimeout(this.timer);
      if (!this.tracks.length) return;
      const asked = ++this.asked;
      this.summary.textContent = 'Matching the photos with the track…';
      let match;
      try {
        match = await this.app.client.trackMatch(this.parameters());
      } catch (error) {
        if (asked !== this.asked) return;
        this.summary.textContent = error.message;
        this.summary.className = 'track-summary error';
        this.dialog.dataset.matched = 'failed';
        return;
      }
      if (asked !== this.asked) return;
      this.match = match;
      this.byName = new Map(match.photos.map((photo) => [photo.name, photo]));
      this.summary.className = 'track-summary';
      this.summary.textContent = this.describeMatch(match);
      this.draw(fit);
      this.refreshRows();
      this.dialog.dataset.matched = String(asked);
    }

    describeMatch(match) {
      const counts = { interpolated: 0, nearest: 0, unplaced: 0, notime: 0 };
      for (const photo of match.photos) counts[photo.how] = (counts[photo.how] || 0) + 1;
      const on = counts.interpolated + counts.nearest;
      const parts = [match.fixes + ' fixes from ' + formatUtc(match.start) + ' to ' + formatUtc(match.end) + '.', on + ' photo' + (on === 1 ? '' : 's') + ' on the track'];
      if (counts.nearest) parts[1] += ' (' + counts.nearest + ' at the nearest fix)';
      parts[1] += ', ' + counts.unplaced + ' off the track, ' + counts.notime + ' without a date.';
      return parts.join(' ');
    }

    isMatched(name) {
      const found = this.byName && this.byName.get(name);
      return !!found && found.lat !== null && (found.how === 'interpolated' || found.how === 'nearest');
    }

    isChosen(name) {
      if (!this.isMatched(name)) return false;
      if (this.choices.has(name)) return this.choices.get(name);
      const photo = this.state.byName.get(name);
      return !!photo && photo.lat === null;
    }

    chosenNames() {
      return this.state.photos.map((photo) => photo.name).filter((name) => this.isChosen(name));
    }

    chooseDefault() {
      this.choices.clear();
      this.refreshRows();
    }

    chooseAll(chosen) {
      for (const photo of this.state.photos) if (this.isMatched(photo.name)) this.choices.set(photo.name, chosen);
      this.refreshRows();
    }

    removeLayer() {
      if (this.layer) this.app.map.map.removeLayer(this.layer);
      this.layer = null;
      this.line = null;
      this.markers = new Map();
    }

    // The track as one line (its segments apart) and a dot for every photo it places; the
    // dots of a new answer slide to their new places instead of being made again.
    draw(fit) {
      const map = this.app.map.map;
      if (!this.layer) {
        this.renderer = this.renderer || L.canvas({ padding: 0.5 });
        this.layer = L.layerGroup().addTo(map);
        this.line = L.polyline([], { color: '#d0452f', weight: 3, opacity: 0.85, renderer: this.renderer, interactive: false }).addTo(this.layer);
      }
      const segments = [];
      let current = [];
      for (const point of this.match.track) {
        if (point === null) {
          if (current.length) segments.push(current);
          current = [];
        } else {
          current.push(point);
        }
      }
      if (current.length) segments.push(current);
      this.line.setLatLngs(segments);
      const seen = new Set();
      for (const photo of this.match.photos) {
        if (photo.lat === null || photo.lon === null) continue;
        seen.add(photo.name);
        const at = [photo.lat, photo.lon];
        const marker = this.markers.get(photo.name);
        if (marker) {
          marker.setLatLng(at);
        } else {
          const dot = L.circleMarker(at, { renderer: this.renderer, radius: 6, color: '#1b4f8a', weight: 2, fillColor: '#ffffff', fillOpacity: 1 });
          dot.bindTooltip(photo.name);
          dot.addTo(this.layer);
          this.markers.set(photo.name, dot);
        }
      }
      for (const [name, marker] of this.markers) {
        if (!seen.has(name)) {
          this.layer.removeLayer(marker);
          this.markers.delete(name);
        }
      }
      if (fit && segments.length) map.fitBounds(this.line.getBounds().pad(0.1), { maxZoom: 16, animate: false });
    }

    // One row a photo of the album, made once and brought up to date with every answer.
    rebuildRows() {
      VL.clear(this.photoList);
      this.rows = new Map();
      for (const photo of this.state.sortedBy('date')) {
        const box = el('input', { attrs: { type: 'checkbox', 'aria-label': 'Place ' + photo.name } });
        box.addEventListener('change', () => {
          this.choices.set(photo.name, box.checked);
          this.refreshPlaceButton();
        });
        const info = el('span', { class: 'hint' });
        const row = el('li', {}, el('label', {}, box, ' ' + photo.name + ' '), info);
        this.rows.set(photo.name, { box, info });
        this.photoList.append(row);
      }
      this.refreshRows();
    }

    refreshRows() {
      for (const [name, { box, info }] of this.rows) {
        const found = this.byName && this.match ? this.byName.get(name) : null;
        const photo = this.state.byName.get(name);
        box.disabled = !this.isMatched(name);
        box.checked = this.isChosen(name);
        const words = [];
        if (found) {
          words.push(howWords[found.how] || found.how);
          if (found.time) words.push(formatUtc(found.time));
          if (found.how === 'nearest' || found.how === 'unplaced') words.push(formatSeconds(found.gap) + ' from the track');
        }
        if (photo && photo.lat !== null) words.push('has a place');
        info.textContent = words.join(', ');
      }
      this.refreshPlaceButton();
    }

    refreshPlaceButton() {
      const count = this.chosenNames().length;
      this.placeButton.textContent = count ? 'Place the ' + count + ' chosen photo' + (count === 1 ? '' : 's') : 'Place the chosen photos';
      this.placeButton.disabled = !count || !this.state.writable || !!this.placing;
    }

    refreshKnownPhotos() {
      VL.clear(this.knownPhoto);
      for (const photo of this.state.sortedBy('date')) {
        if (photo.date) this.knownPhoto.append(el('option', { text: photo.name + ' (' + photo.date + ')', attrs: { value: photo.name } }));
      }
      this.fillKnownTime();
    }

    fillKnownTime() {
      const photo = this.state.byName.get(this.knownPhoto.value);
      this.knownTime.value = photo ? photo.date.replace(/^(\d{4}):(\d{2}):(\d{2})/, '$1-$2-$3') : '';
    }

    takeOffset() {
      const photo = this.state.byName.get(this.knownPhoto.value);
      const found = offsetFromPhoto(photo ? photo.date : '', this.knownTime.value);
      if (found.error) {
        this.summary.textContent = found.error;
        return;
      }
      this.offset.value = found.offset;
      this.ask(false);
    }

    // The server matches again and writes: what it places is what the preview showed for
    // the same track, zone and offset. Undo writes back what each photo held before.
    async place() {
      const names = this.chosenNames();
      if (!names.length || this.placing) return;
      const before = new Map(names.map((name) => [name, this.app.valuesBefore(name, { Latitude: '', Longitude: '' })]));
      const parameters = this.parameters();
      const chunks = photoChunks(names);
      const outcome = { placed: [], failed: [] };
      this.placing = true;
      this.refreshPlaceButton();
      this.result.textContent = '';
      let done = 0;
      const work = async () => {
        for (const chunk of chunks) {
          const reply = await this.app.client.trackPlace(Object.assign({ PHOTO: chunk }, parameters));
          outcome.placed.push(...reply.placed);
          outcome.failed.push(...reply.failed);
          done += chunk.length;
        }
      };
      const poll = async () => {
        const progress = await this.app.client.progress();
        return { stage: 'placing', done: done + (progress.stage === 'placing' ? progress.done : 0), total: names.length };
      };
      let stopped = '';
      try {
        await this.app.progress.track('Placing the photos', work, poll);
      } catch (error) {
        stopped = error.message;
      } finally {
        this.placing = false;
      }
      const journal = [];
      const now = (Date.now() / 1000).toFixed(1);
      for (const placed of outcome.placed) {
        const written = { Latitude: placed.Latitude, Longitude: placed.Longitude };
        this.state.updatePhoto(placed.name, Object.assign({ largemodtime: now }, written));
        // Album work running meanwhile ends with records read before these writes.
        if (this.app.writtenDuringWork) this.app.writtenDuringWork.set(placed.name, Object.assign(this.app.writtenDuringWork.get(placed.name) || {}, written));
        // What the photo held, as the server read it there: its place and the receiver's
        // parts the track replaced (altitude, GPS stamps), or none.
        journal.push({ name: placed.name, tags: placed.before || before.get(placed.name) });
        this.choices.delete(placed.name);
      }
      // Nothing placed leaves the Undo of the edit before as it was.
      if (journal.length) this.app.offerUndo(journal);
      this.refreshRows();
      this.showOutcome(outcome, names.length, stopped);
    }

    showOutcome(outcome, total, stopped) {
      VL.clear(this.result);
      const line = 'Placed ' + outcome.placed.length + ' of ' + total + ' photo' + (total === 1 ? '' : 's') + ' from the track.';
      if (stopped) this.result.append(el('p', { class: 'error', text: 'The placing stopped: ' + stopped }));
      this.result.append(el('p', { text: line }));
      const groups = new Map();
      for (const { name, reason } of outcome.failed) {
        if (!groups.has(reason)) groups.set(reason, []);
        groups.get(reason).push(name);
      }
      const list = el('ul', { class: 'batch-failures' });
      for (const [reason, names] of groups) list.append(el('li', { class: 'failed', text: reason + ': ' + names.join(', ') }));
      if (list.firstChild) this.result.append(list);
      this.app.say(line + (outcome.failed.length || stopped ? ' See the track panel for what failed.' : ''), outcome.failed.length || stopped ? 'error' : 'ok');
    }

    async saveTrack() {
      this.result.textContent = 'Saving the album’s places…';
      try {
        const reply = await this.app.client.saveTrack();
        const left = reply.undated ? ' (' + reply.undated + ' without a date are only in the KML file)' : '';
        const what = reply.photos === 1 ? 'the place of 1 photo' : 'the places of ' + reply.photos + ' photos';
        this.result.textContent = 'Saved ' + what + ' as ' + reply.gpx + ' and ' + reply.kml + left + '.';
      } catch (error) {
        this.result.textContent = error.message;
      }
    }
  }

  VL.TrackView = TrackView;
  VL.tracks = { formatOffset, offsetFromPhoto, photoChunks };
})(window);
