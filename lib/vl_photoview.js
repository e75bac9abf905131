// One photo, large: its preview, and beside it its caption, date and position (and the
// file's name, size and time). Arrow keys go to the next and previous photo, Esc closes.
// What the user typed stays in the fields until it is saved: a refused save keeps it with
// the reason beside it, and leaving the photo with unsaved edits asks first.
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
      this.zone = el('input', { attrs: { type: 'text', name: 'zone', autocomplete: 'off', spellcheck: 'false', size: '6' } });
      this.latitude = el('input', { attrs: { type: 'text', name: 'latitude', inputmode: 'decimal', autocomplete: 'off' } });
      this.longitude = el('input', { attrs: { type: 'text', name: 'longitude', inputmode: 'decimal', autocomplete: 'off' } });
      this.facts = el('dl', { class: 'facts' });
      this.placeLine = el('div', { class: 'place-line', attrs: { hidden: true } });
      this.message = el('p', { class: 'view-message', attrs: { role: 'status', 'aria-live': 'polite' } });
      this.title = el('h2', { class: 'view-title', attrs: { id: 'vl-view-title' } });
      for (const input of [this.latitude, this.longitude]) {
        input.addEventListener('paste', (event) => this.onPaste(event));
      }
      for (const input of [this.date, this.zone, this.latitude, this.longitude]) {
        input.addEventListener('keydown', (event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            this.save();
          }
        });
      }
      this.saveButton = button('Save', () => this.save(), { class: 'primary' });
      this.placeButtons = this.buildPlaceButtons();
      this.takeButton = button('Take the place from Google Earth', () => this.takeFromEarth());
      this.earthButtons = el(
        'div',
        { class: 'earth' },
        button('Show in Google Earth', () => this.showInEarth()),
        this.takeButton,
      );
      const form = el(
        'form',
        {
          class: 'view-form',
          on: {
            submit: (event) => {
              event.preventDefault();
              this.save();
            },
          },
        },
        field('Caption', this.caption),
        el('div', { class: 'pair' }, field('Date', this.date, 'YYYY-MM-DD HH:MM:SS; empty to remove'), field('Time zone', this.zone, '+HH:MM, optional')),
        el('div', { class: 'pair' }, field('Latitude', this.latitude), field('Longitude', this.longitude)),
        el('div', { class: 'hint', text: 'Paste “lat, lng” into either field to fill both.' }),
        this.placeLine,
        this.placeButtons,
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
      // Esc: the dialog would close without asking.
      this.dialog.addEventListener('cancel', (event) => {
        if (!this.mayLeave()) event.preventDefault();
      });
      global.addEventListener('beforeunload', (event) => {
        if (this.dialog.open && this.dirty()) {
          event.preventDefault();
          event.returnValue = '';
        }
      });
      this.dialog.addEventListener('close', () => {
        this.photo = null;
        this.app.photoViewClosed();
      });
      root.append(this.dialog);
      state.on('photo', (photo) => {
        if (photo === this.photo) this.show(photo, false);
      });
      // A catalogue read again makes new photo objects: the view follows its photo's new one
      // and keeps what was typed.
      state.on('album', () => {
        if (!this.photo) return;
        const fresh = state.byName.get(this.photo.name);
        if (fresh) this.show(fresh, false);
      });
    }

    open(name) {
      const photo = this.state.byName.get(name);
      if (!photo) return;
      if (photo !== this.photo && !this.mayLeave()) return;
      this.message.textContent = '';
      this.message.className = 'view-message';
      this.show(photo, true);
      this.app.photoShown(name);
      if (!this.dialog.open) this.dialog.showModal();
    }

    close() {
      if (this.dialog.open && this.mayLeave()) this.dialog.close();
    }

    // Unsaved edits are given up only when the user says so.
    mayLeave() {
      if (!this.dialog.open || !this.dirty()) return true;
      return global.confirm('The edits of ' + this.photo.name + ' are not saved. Leave them unsaved?');
    }

    // The photo shown again after the album's writability became known.
    refresh() {
      if (this.photo) this.show(this.photo, false);
    }

    show(photo, fresh) {
      const typed = !fresh && this.photo ? this.edited() : {};
      this.photo = photo;
      this.title.textContent = photo.name;
      this.image.src = this.app.source.fileUrl(photo.preview);
      this.image.alt = photo.alt;
      // Fields the user changed keep their text; the others follow the photo.
      const filled = this.valuesOf(photo);
      if (typed.caption === undefined) this.caption.value = filled.caption;
      if (typed.date === undefined) this.date.value = filled.date;
      if (typed.zone === undefined) this.zone.value = filled.zone;
      if (!typed.position) {
        this.latitude.value = filled.position[0];
        this.longitude.value = filled.position[1];
      }
      // What a field holds when the user has not touched it: an edit is a difference from it.
      this.filled = {
        caption: typed.caption === undefined ? filled.caption : this.filled.caption,
        date: typed.date === undefined ? filled.date : this.filled.date,
        zone: typed.zone === undefined ? filled.zone : this.filled.zone,
        position: typed.position ? this.filled.position : filled.position,
      };
      if (fresh) {
        this.setInvalid(this.date, false);
        this.setInvalid(this.zone, false);
        this.setInvalid(this.latitude, false);
        this.setInvalid(this.longitude, false);
      }
      const photoRefusal = this.state.readOnlyPhotos ? this.state.readOnlyPhotos.get(photo.name) : undefined;
      const writable = this.state.writable && !photoRefusal;
      if (photoRefusal && fresh) {
        this.message.textContent = photoRefusal + ': it is shown read-only.';
        this.message.className = 'view-message error';
      }
      for (const control of [this.caption, this.date, this.zone, this.latitude, this.longitude]) control.readOnly = !writable;
      this.saveButton.hidden = !writable;
      this.earthButtons.hidden = !this.app.earthAvailable();
      this.takeButton.hidden = !writable;
      this.refreshPlaceButtons();
      if (this.app.names) this.app.names.fillView(this.placeLine, photo, writable);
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

    valuesOf(photo) {
      return {
        caption: photo.caption,
        date: photo.date,
        zone: photo.zone,
        position: [photo.lat === null ? '' : C.formatCoordinate(photo.lat), photo.lng === null ? '' : C.formatCoordinate(photo.lng)],
      };
    }

    // The fields the user changed since they were filled, with their text.
    edited() {
      const filled = this.filled;
      const edits = {};
      if (!filled) return edits;
      if (this.caption.value !== filled.caption) edits.caption = this.caption.value;
      if (this.date.value.trim() !== filled.date) edits.date = this.date.value.trim();
      if (this.zone.value.trim() !== filled.zone) edits.zone = this.zone.value.trim();
      const position = [this.latitude.value.trim(), this.longitude.value.trim()];
      if (position[0] !== filled.position[0] || position[1] !== filled.position[1]) edits.position = position;
      return edits;
    }

    // Fields whose text differs from what the photo holds.
    changes() {
      const photo = this.photo;
      const changes = {};
      if (this.caption.value !== photo.caption) changes.caption = this.caption.value;
      if (this.date.value.trim() !== photo.date) changes.date = this.date.value.trim();
      if (this.zone.value.trim() !== photo.zone) changes.zone = this.zone.value.trim();
      const lat = this.latitude.value.trim();
      const lng = this.longitude.value.trim();
      const oldLat = photo.lat === null ? '' : C.formatCoordinate(photo.lat);
      const oldLng = photo.lng === null ? '' : C.formatCoordinate(photo.lng);
      if (lat !== oldLat || lng !== oldLng) changes.position = [lat, lng];
      return changes;
    }
    dirty() {
      return !!this.photo && Object.keys(this.edited()).length > 0;
    }

    // The changed fields whose value in the file is no longer the one this page read: another
    // window (or program) changed them since. Their new values are taken into the page, so
    // that a second Save writes over them knowingly. Empty where the photo cannot be read.
    async changedElsewhere(photo, changes) {
      let tags;
      try {
        tags = await this.app.client.readTags(photo.name);
      } catch (error) {
        return [];
      }
      const differs = (a, b) => {
        const x = Number(a);
        const y = Number(b);
        if (!a || !b) return !a !== !b;
        return !(Math.abs(x - y) < 5e-6);
      };
      const found = [];
      if (changes.caption !== undefined && C.decodeCaption(tags.Description) !== photo.caption) {
        found.push('the caption is now “' + C.decodeCaption(tags.Description) + '”');
      }
      if (changes.date !== undefined && (tags.DateTimeOriginal || '') !== photo.date) {
        found.push('the date is now ' + (tags.DateTimeOriginal || 'empty'));
      }
      if (changes.position && (differs(tags.Latitude, photo.attrs.Latitude) || differs(tags.Longitude, photo.attrs.Longitude))) {
        found.push(tags.Latitude && tags.Longitude ? 'the place is now ' + tags.Latitude + ', ' + tags.Longitude : 'it has no place now');
      }
      if (found.length) {
        const now = {};
        for (const tag of ['Latitude', 'Longitude', 'DateTimeOriginal', 'Description']) now[tag] = tags[tag];
        this.state.updatePhoto(photo.name, now);
      }
      return found;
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
        const typed = C.readDateField(changes.date);
        this.setInvalid(this.date, typed.error !== undefined);
        if (typed.error) problems.push(typed.error);
        else tags.DateTimeOriginal = typed.date;
      }
      if (changes.zone !== undefined || tags.DateTimeOriginal === '') {
        // A removed date takes its zone with it.
        const zone = tags.DateTimeOriginal === '' ? '' : C.parseZone(changes.zone);
        this.setInvalid(this.zone, zone === null);
        if (zone === null) problems.push('The time zone must be written +HH:MM or -HH:MM, as +02:00.');
        else tags.OffsetTimeOriginal = zone;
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
      this.saveButton.disabled = true;
      try {
        const elsewhere = await this.changedElsewhere(photo, changes);
        if (this.photo !== photo) return;
        if (elsewhere.length) {
          this.message.textContent =
            'This photo was changed elsewhere since this page read it: ' + elsewhere.join('; ') + '. Nothing was written; Save again to write yours over it.';
          this.message.className = 'view-message error';
          return;
        }
        const outcome = await this.app.writeTags(photo.name, tags);
        if (this.photo !== photo) return;
        if (outcome.ok) {
          this.show(photo, true);
          this.message.textContent = 'Saved in ' + photo.name + '.';
          this.message.className = 'view-message ok';
        } else {
          // The typed values stay: the user fixes the cause or tries again.
          this.message.textContent = 'Not saved: ' + outcome.message.replace(/\.$/, '') + '.';
          this.message.className = 'view-message error';
        }
      } finally {
        this.saveButton.disabled = false;
      }
    }

    // Remove, copy and paste the place, as map tools offer them.
    buildPlaceButtons() {
      this.removePlaceButton = button('Remove place', () => this.removePlace());
      this.copyPlaceButton = button('Copy place', () => this.copyPlace());
      this.pastePlaceButton = button('Paste place', () => this.pastePlace());
      return el('div', { class: 'actions place-actions' }, this.copyPlaceButton, this.pastePlaceButton, this.removePlaceButton);
    }

    refreshPlaceButtons() {
      const photo = this.photo;
      const writable = this.state.writable;
      const copied = this.app.copiedPlace;
      this.copyPlaceButton.disabled = !photo || photo.lat === null;
      this.removePlaceButton.hidden = this.pastePlaceButton.hidden = !writable;
      this.removePlaceButton.disabled = !photo || photo.lat === null;
      this.pastePlaceButton.disabled = !copied;
      this.pastePlaceButton.title = copied
        ? 'The place of ' + copied.from + ': ' + C.formatCoordinate(copied.lat) + ', ' + C.formatCoordinate(copied.lng)
        : 'Copy a place from a photo first';
    }

    async removePlace() {
      const photo = this.photo;
      if (!photo || photo.lat === null || !this.state.writable) return;
      this.message.textContent = 'Removing the place…';
      this.message.className = 'view-message';
      const outcome = await this.app.writeTags(photo.name, { Latitude: '', Longitude: '' });
      if (this.photo !== photo) return;
      if (outcome.ok) {
        this.latitude.value = this.longitude.value = '';
        // The fields hold what the photo holds now: nothing is left unsaved.
        if (this.filled) this.filled.position = ['', ''];
        this.app.say('Removed the place of ' + photo.name + '.', 'ok');
      }
      this.refreshPlaceButtons();
      this.message.textContent = outcome.ok ? 'Removed the place of ' + photo.name + '.' : 'Not removed: ' + outcome.message;
      this.message.className = 'view-message' + (outcome.ok ? ' ok' : ' error');
    }

    copyPlace() {
      const copied = this.app.copyPlace(this.photo);
      if (!copied) return;
      this.message.textContent = 'Copied the place: ' + C.formatCoordinate(copied.lat) + ', ' + C.formatCoordinate(copied.lng) + '.';
      this.message.className = 'view-message ok';
      this.refreshPlaceButtons();
    }

    // The copied place goes into the fields and is saved with whatever else was changed.
    async pastePlace() {
      const copied = this.app.copiedPlace;
      if (!copied || !this.photo) return;
      this.latitude.value = C.formatCoordinate(copied.lat);
      this.longitude.value = C.formatCoordinate(copied.lng);
      await this.save();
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
      if (next && next !== this.photo) this.open(next.name);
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
