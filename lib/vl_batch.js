// Edits of the selected photos: one place, one caption, or a date shift (the usual fix for
// a camera clock), written photo by photo with progress and a summary of what failed.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, field, button } = VL;
  const C = VL.catalogue;

  class BatchView {
    constructor(root, state, app) {
      this.state = state;
      this.app = app;
      this.count = el('p', { class: 'batch-count' });
      this.position = el('input', { attrs: { type: 'text', name: 'batch-position', autocomplete: 'off' } });
      this.caption = el('textarea', { attrs: { rows: '3', name: 'batch-caption' } });
      this.sign = el('select', { attrs: { name: 'batch-sign' } }, el('option', { text: 'later', attrs: { value: '1' } }), el('option', { text: 'earlier', attrs: { value: '-1' } }));
      this.days = el('input', { attrs: { type: 'number', min: '0', value: '0', name: 'batch-days' } });
      this.hours = el('input', { attrs: { type: 'number', min: '0', value: '0', name: 'batch-hours' } });
      this.minutes = el('input', { attrs: { type: 'number', min: '0', value: '0', name: 'batch-minutes' } });
      this.zone = el('input', { attrs: { type: 'text', name: 'batch-zone', autocomplete: 'off', placeholder: '+02:00' } });
      this.bar = el('progress', { attrs: { max: '1', value: '0', 'aria-label': 'Edits written' } });
      this.summary = el('div', { class: 'batch-summary', attrs: { role: 'status', 'aria-live': 'polite' } });
      this.buttons = [
        button('Place the selected photos', () => this.place()),
        button('Caption the selected photos', () => this.setCaption()),
        button('Shift the dates', () => this.shift()),
        button('Set the time zone', () => this.setZone()),
        ...this.buildPlaceButtons(),
      ];
      this.dialog = el(
        'dialog',
        { class: 'batch', attrs: { 'aria-labelledby': 'vl-batch-title' } },
        el('div', { class: 'view-bar' }, el('h2', { text: 'Edit the selected photos', attrs: { id: 'vl-batch-title' } }), button('Close', () => this.dialog.close())),
        this.count,
        el('section', {}, el('h3', { text: 'One place' }), field('Position (lat, lng)', this.position, 'For example 45.83264, 6.86527'), this.buttons[0], el('div', { class: 'actions' }, this.pasteButton, this.removeButton)),
        el('section', {}, el('h3', { text: 'One caption' }), field('Caption for all', this.caption), this.buttons[1]),
        el(
          'section',
          {},
          el('h3', { text: 'Shift the dates' }),
          el('div', { class: 'pair' }, field('Direction', this.sign), field('Days', this.days), field('Hours', this.hours), field('Minutes', this.minutes)),
          this.buttons[2],
        ),
        el('section', {}, el('h3', { text: 'Time zone' }), field('Time zone of the dates', this.zone, '+HH:MM; empty to remove'), this.buttons[3]),
        this.bar,
        this.summary,
      );
      root.append(this.dialog);
    }

    open() {
      const count = this.state.selection.size;
      this.count.textContent = count + ' photo' + (count === 1 ? '' : 's') + ' selected.';
      this.summary.textContent = '';
      this.bar.value = 0;
      for (const b of this.buttons) b.disabled = !count || !this.state.writable;
      this.refreshPaste();
      this.dialog.showModal();
    }

    async place() {
      const position = C.parseLatLng(this.position.value);
      if (!position) {
        this.summary.textContent = 'Write the position as “latitude, longitude”, for example 45.83264, 6.86527.';
        return;
      }
      await this.run(() => ({ Latitude: C.formatCoordinate(position.lat), Longitude: C.formatCoordinate(position.lng) }));
    }

    buildPlaceButtons() {
      this.pasteButton = button('Paste the copied place', () => this.pastePlace());
      this.removeButton = button('Remove the places', () => this.removePlaces());
      return [this.pasteButton, this.removeButton];
    }

    // Pasting needs a place copied from a photo (in the photo view); the button says whose.
    refreshPaste() {
      const copied = this.app.copiedPlace;
      if (!copied) {
        this.pasteButton.disabled = true;
        this.pasteButton.title = 'Copy a place from a photo first (Copy place, in the photo view)';
        return;
      }
      this.pasteButton.title = 'The place of ' + copied.from + ': ' + C.formatCoordinate(copied.lat) + ', ' + C.formatCoordinate(copied.lng);
    }

    async pastePlace() {
      const copied = this.app.copiedPlace;
      if (!copied) return;
      await this.run(() => ({ Latitude: C.formatCoordinate(copied.lat), Longitude: C.formatCoordinate(copied.lng) }));
    }

    async removePlaces() {
      await this.run((photo) => (photo.lat === null ? { skip: 'it has no place' } : { Latitude: '', Longitude: '' }));
    }

    async setCaption() {
      const text = this.caption.value;
      await this.run(() => ({ Description: C.encodeCaption(text) }));
    }

    async shift() {
      const parts = [this.days, this.hours, this.minutes].map((input) => Number(input.value || 0));
      if (parts.some((n) => !Number.isInteger(n) || n < 0)) {
        this.summary.textContent = 'Days, hours and minutes are whole numbers of zero or more.';
        return;
      }
      const seconds = Number(this.sign.value) * (parts[0] * 86400 + parts[1] * 3600 + parts[2] * 60);
      if (!seconds) {
        this.summary.textContent = 'Give the shift in days, hours or minutes.';
        return;
      }
      await this.run((photo) => {
        if (!photo.date) return { skip: 'it has no date' };
        const shifted = C.shiftDate(photo.date, seconds);
        return shifted ? { DateTimeOriginal: shifted } : { skip: 'the shifted date is out of range' };
      });
    }

    async setZone() {
      const zone = C.parseZone(this.zone.value);
      if (zone === null) {
        this.summary.textContent = 'Write the time zone as +HH:MM or -HH:MM, for example +02:00.';
        return;
      }
      await this.run(() => ({ OffsetTimeOriginal: zone }));
    }

    async run(tagsFor) {
      const photos = this.state.selectedPhotos();
      for (const b of this.buttons) b.disabled = true;
      const outcome = await this.app.writeMany(photos, tagsFor, (done, total) => {
        this.bar.max = total;
        this.bar.value = done;
        this.summary.textContent = 'Writing ' + done + ' of ' + total + '…';
      });
      for (const b of this.buttons) b.disabled = !this.state.writable;
      this.refreshPaste();
      VL.clear(this.summary);
      this.summary.append(el('p', { text: outcome.written + ' written, ' + outcome.failed.length + ' failed, ' + outcome.skipped.length + ' skipped.' }));
      const list = el('ul');
      for (const [name, why] of outcome.failed.concat(outcome.skipped)) list.append(el('li', { text: name + ': ' + why }));
      if (list.firstChild) this.summary.append(list);
    }
  }

  VL.BatchView = BatchView;
})(window);
