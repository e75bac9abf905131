// One photo, large: its preview, and beside it its caption, date and position (and the
// file's name, size and time). Arrow keys go to the next and previous photo, Esc closes.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, field, button } = VL;
  const C = VL.catalogue;

  class PhotoView {
    constructor(root, state, app) {
      this.state = state;
      this.app = app;
      this.photo = null;
      this.image = el('img', { class: 'view-image' });
      this.caption = el('textarea', { attrs: { rows: '4', name: 'caption', dir: 'auto' } });
      this.date = el('input', { attrs: { type: 'text', name: 'date', autocomplete: 'off', spellcheck: 'false' } });
      this.latitude = el('input', { attrs: { type: 'text', name: 'latitude', inputmode: 'decimal', autocomplete: 'off' } });
      this.longitude = el('input', { attrs: { type: 'text', name: 'longitude', inputmode: 'decimal', autocomplete: 'off' } });
      this.facts = el('dl', { class: 'facts' });
      this.message = el('p', { class: 'view-message', attrs: { role: 'status', 'aria-live': 'polite' } });
      this.title = el('h2', { class: 'view-title', attrs: { id: 'vl-view-title' } });
      for (const input of [this.latitude, this.longitude]) {
        input.addEventListener('paste', (event) => this.onPaste(event));
      }
      for (const input of [this.date, this.latitude, this.longitude]) {
        input.addEventListener('keydown', (event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            this.save();
          }
        });
      }
      this.saveButton = button('Save', () => this.save(), { class: 'primary' });
      this.takeButton = button('Take the place from Google Earth', () => this.takeFromEarth());
      this.earthButtons = el('div', { class: 'earth' }, button('Show in Google Earth', () => this.showInEarth()), this.takeButton);
      const form = el(
        'form',
        { class: 'view-form', on: { submit: (event) => { event.preventDefault(); this.save(); } } },
        field('Caption', this.caption),
        field('Date', this.date, 'YYYY:MM:DD HH:MM:SS'),
        el('div', { class: 'pair' }, field('Latitude', this.latitude), field('Longitude', this.longitude)),
        el('div', { class: 'hint', text: 'Paste “lat, lng” into either field to fill both.' }),
        el('div', { class: 'actions' }, this.saveButton),
        this.earthButtons,
        this.message,
        this.facts,
      );
      this.dialog = el(
        'dialog',
        { class: 'photo-view', attrs: { 'aria-labelledby': 'vl-view-title' } },
        el(
          'div',
          { class: 'view-bar' },
          this.title,
          button('Previous', () => this.step(-1), { attrs: { 'aria-keyshortcuts': 'ArrowLeft' } }),
          button('Next', () => this.step(1), { attrs: { 'aria-keyshortcuts': 'ArrowRight' } }),
          button('Close', () => this.close(), { attrs: { 'aria-keyshortcuts': 'Escape' } }),
        ),
        el('div', { class: 'view-body' }, el('div', { class: 'view-picture' }, this.image), form),
      );
      this.dialog.addEventListener('keydown', (event) => this.onKey(event));
      this.dialog.addEventListener('close', () => {
        this.photo = null;
        this.app.photoViewClosed();
      });
      root.append(this.dialog);
      state.on('photo', (photo) => {
        if (photo === this.photo) this.show(photo, false);
      });
    }

    open(name) {
      const photo = this.state.byName.get(name);
      if (!photo) return;
      this.message.textContent = '';
      this.show(photo, true);
      this.app.photoShown(name);
      if (!this.dialog.open) this.dialog.showModal();
    }

    close() {
      if (this.dialog.open) this.dialog.close();
    }

    show(photo, fresh) {
      this.photo = photo;
      this.title.textContent = photo.name;
      this.image.src = this.app.source.fileUrl(photo.preview);
      this.image.alt = photo.alt;
      if (fresh || !this.dirty()) {
        this.caption.value = photo.caption;
        this.date.value = photo.date;
        this.latitude.value = photo.lat === null ? '' : C.formatCoordinate(photo.lat);
        this.longitude.value = photo.lng === null ? '' : C.formatCoordinate(photo.lng);
      }
      this.setInvalid(this.date, false);
      this.setInvalid(this.latitude, false);
      this.setInvalid(this.longitude, false);
      const writable = this.state.writable;
      for (const control of [this.caption, this.date, this.latitude, this.longitude]) control.readOnly = !writable;
      this.saveButton.hidden = !writable;
      this.earthButtons.hidden = !this.app.earthAvailable();
      this.takeButton.hidden = !writable;
      VL.clear(this.facts);
      const facts = [
        ['File', photo.name],
        ['Size', VL.formatBytes(photo.attrs.largesize)],
        ['Modified', VL.formatFileTime(photo.attrs.largemodtime)],
      ];
      for (const [term, value] of facts) {
        if (value) this.facts.append(el('dt', { text: term }), el('dd', { text: value }));
      }
    }

    // Fields whose text differs from what the photo holds.
    changes() {
      const photo = this.photo;
      const changes = {};
      if (this.caption.value !== photo.caption) changes.caption = this.caption.value;
      if (this.date.value.trim() !== photo.date) changes.date = this.date.value.trim();
      const lat = this.latitude.value.trim();
      const lng = this.longitude.value.trim();
      const oldLat = photo.lat === null ? '' : C.formatCoordinate(photo.lat);
      const oldLng = photo.lng === null ? '' : C.formatCoordinate(photo.lng);
      if (lat !== oldLat || lng !== oldLng) changes.position = [lat, lng];
      return changes;
    }
    dirty() {
      return this.photo && Object.keys(this.changes()).length > 0;
    }

    setInvalid(input, invalid) {
      if (invalid) input.setAttribute('aria-invalid', 'true');
      else input.removeAttribute('aria-invalid');
    }

    // Checks every changed field before anything is sent; one write carries them all.
    async save() {
      const photo = this.photo;
      if (!photo || !this.state.writable) return;
      const changes = this.changes();
      const tags = {};
      const problems = [];
      if (changes.caption !== undefined) tags.Description = C.encodeCaption(changes.caption);
      if (changes.date !== undefined) {
        const time = C.parseDate(changes.date);
        this.setInvalid(this.date, time === null);
        if (time === null) problems.push('The date must be a real date written YYYY:MM:DD HH:MM:SS.');
        else tags.DateTimeOriginal = C.formatDate(time);
      }
      if (changes.position) {
        const lat = C.parseCoordinate(changes.position[0], 90);
        const lng = C.parseCoordinate(changes.position[1], 180);
        this.setInvalid(this.latitude, lat === null);
        this.setInvalid(this.longitude, lng === null);
        if (lat === null || lng === null) {
          problems.push('The latitude must be a number from -90 to 90 and the longitude from -180 to 180.');
        } else {
          tags.Latitude = C.formatCoordinate(lat);
          tags.Longitude = C.formatCoordinate(lng);
        }
      }
      if (problems.length) {
        this.message.textContent = problems.join(' ') + ' Nothing was written.';
        this.message.className = 'view-message error';
        return;
      }
      if (!Object.keys(tags).length) {
        this.message.textContent = 'Nothing to save.';
        this.message.className = 'view-message';
        return;
      }
      this.message.textContent = 'Saving…';
      this.message.className = 'view-message';
      const outcome = await this.app.writeTags(photo.name, tags);
      if (this.photo !== photo) return;
      this.show(photo, true);
      this.message.textContent = outcome === 'OK' ? 'Saved in ' + photo.name + '.' : outcome;
      this.message.className = 'view-message' + (outcome === 'OK' ? ' ok' : ' error');
    }

    onPaste(event) {
      const text = (event.clipboardData || global.clipboardData).getData('text');
      const position = C.parseLatLng(text);
      if (!position) return;
      event.preventDefault();
      this.latitude.value = C.formatCoordinate(position.lat);
      this.longitude.value = C.formatCoordinate(position.lng);
    }

    step(offset) {
      if (!this.photo) return;
      const list = this.state.shown();
      const index = this.state.indexOf(this.photo.name);
      const next = list[index + offset];
      if (next) this.open(next.name);
    }

    onKey(event) {
      const typing = event.target.matches('input, textarea');
      if (typing) return;
      if (event.key === 'ArrowRight') {
        this.step(1);
        event.preventDefault();
      } else if (event.key === 'ArrowLeft') {
        this.step(-1);
        event.preventDefault();
      }
    }

    async showInEarth() {
      const lat = C.parseCoordinate(this.latitude.value, 90);
      const lng = C.parseCoordinate(this.longitude.value, 180);
      const place = lat === null || lng === null ? ['', ''] : [C.formatCoordinate(lat), C.formatCoordinate(lng)];
      this.message.textContent = await this.app.seeOnGoogle(...place);
    }

    async takeFromEarth() {
      const reply = await this.app.getFromGoogle();
      if (reply.msg_result !== 'OK') {
        this.message.textContent = reply.msg_result;
        this.message.className = 'view-message error';
        return;
      }
      this.latitude.value = reply.kml_lat;
      this.longitude.value = reply.kml_lng;
      await this.save();
    }
  }

  VL.PhotoView = PhotoView;
})(window);
