// Edits of the selected photos: one place, one caption, or a date shift (the usual fix for
// a camera clock), written several photos at once with progress, a Cancel button and a
// summary of what failed, grouped by reason.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, field, button } = VL;
  const C = VL.catalogue;

  // Writes in flight at once: enough to keep the server's workers busy and let it store many
  // records with one catalogue rewrite, few enough that a stop is noticed at once.
  const writesInFlight = 6;

  // Writes the photos through writeOne(name, tags) -> {ok, message, noAnswer}, a few at a
  // time. Stops starting new writes when control.cancelled is set, and at the first write
  // the server gave no answer to. Gives {written, failed: [[name, why]], skipped, stopped,
  // cancelled}.
  async function writeBatch(writeOne, photos, tagsFor, onProgress, control) {
    const outcome = { written: 0, failed: [], skipped: [], stopped: '', cancelled: false };
    const total = photos.length;
    let next = 0;
    let done = 0;
    const report = onProgress || (() => {});
    report(0, total);
    const halted = () => outcome.stopped || (control && control.cancelled);
    const worker = async () => {
      while (next < total && !halted()) {
        const index = next++;
        const photo = photos[index];
        const tags = tagsFor(photo);
        if (tags.skip) {
          outcome.skipped.push([photo.name, tags.skip]);
        } else {
          const result = await writeOne(photo.name, tags);
          if (result.ok) outcome.written++;
          else if (result.noAnswer) outcome.stopped = outcome.stopped || result.message;
          else outcome.failed.push([photo.name, result.message, index]);
        }
        report(++done, total);
      }
    };
    await Promise.all(Array.from({ length: Math.min(writesInFlight, total) }, worker));
    // Listed in the order of the selection, not of the answers.
    outcome.failed = outcome.failed.sort((a, b) => a[2] - b[2]).map(([name, why]) => [name, why]);
    outcome.cancelled = !outcome.stopped && !!(control && control.cancelled) && done < total;
    return outcome;
  }

  // Failures with the same reason as one entry: [reason, names].
  function groupFailures(failed) {
    const groups = new Map();
    for (const [name, why] of failed) {
      if (!groups.has(why)) groups.set(why, []);
      groups.get(why).push(name);
    }
    return [...groups];
  }

  function listNames(names, shown) {
    const head = names.slice(0, shown).join(', ');
    return names.length > shown ? head + ' and ' + (names.length - shown) + ' more' : head;
  }

  // One line for the status bar.
  function describeBatch(outcome, total) {
    const parts = [];
    if (outcome.stopped) parts.push('The server stopped: ' + outcome.written + ' of ' + total + ' written.');
    else if (outcome.cancelled) parts.push('Cancelled: ' + outcome.written + ' of ' + total + ' written.');
    for (const [why, names] of groupFailures(outcome.failed)) parts.push(why + ': ' + listNames(names, 3) + '.');
    return parts.join(' ');
  }

  class BatchView {
    constructor(root, state, app) {
      this.state = state;
      this.app = app;
      this.count = el('p', { class: 'batch-count' });
      this.position = el('input', { attrs: { type: 'text', name: 'batch-position', autocomplete: 'off' } });
      this.caption = el('textarea', { attrs: { rows: '3', name: 'batch-caption' } });
      this.sign = el(
        'select',
        { attrs: { name: 'batch-sign' } },
        el('option', { text: 'later', attrs: { value: '1' } }),
        el('option', { text: 'earlier', attrs: { value: '-1' } }),
      );
      this.days = el('input', { attrs: { type: 'number', min: '0', value: '0', name: 'batch-days' } });
      this.hours = el('input', { attrs: { type: 'number', min: '0', value: '0', name: 'batch-hours' } });
      this.minutes = el('input', { attrs: { type: 'number', min: '0', value: '0', name: 'batch-minutes' } });
      this.zone = el('input', { attrs: { type: 'text', name: 'batch-zone', autocomplete: 'off', placeholder: '+02:00' } });
      this.bar = el('progress', { attrs: { max: '1', value: '0', 'aria-label': 'Edits written' } });
      this.summary = el('div', { class: 'batch-summary', attrs: { role: 'status', 'aria-live': 'polite' } });
      this.cancelButton = button('Cancel', () => this.cancel(), { attrs: { hidden: true } });
      this.control = null;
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
        el(
          'div',
          { class: 'view-bar' },
          el('h2', { text: 'Edit the selected photos', attrs: { id: 'vl-batch-title' } }),
          button('Close', () => this.dialog.close()),
        ),
        this.count,
        el(
          'section',
          {},
          el('h3', { text: 'One place' }),
          field('Position (lat, lng)', this.position, 'For example 45.83264, 6.86527'),
          this.buttons[0],
          el('div', { class: 'actions' }, this.pasteButton, this.removeButton),
        ),
        el('section', {}, el('h3', { text: 'One caption' }), field('Caption for all', this.caption), this.buttons[1]),
        el(
          'section',
          {},
          el('h3', { text: 'Shift the dates' }),
          el('div', { class: 'pair' }, field('Direction', this.sign), field('Days', this.days), field('Hours', this.hours), field('Minutes', this.minutes)),
          this.buttons[2],
        ),
        el('section', {}, el('h3', { text: 'Time zone' }), field('Time zone of the dates', this.zone, '+HH:MM; empty to remove'), this.buttons[3]),
        el('div', { class: 'batch-progress' }, this.bar, this.cancelButton),
        this.summary,
      );
      // Closing does not stop a batch that runs; Esc while it runs cancels it.
      this.dialog.addEventListener('cancel', (event) => {
        if (this.control) {
          event.preventDefault();
          this.cancel();
        }
      });
      // Leaving the page would drop the writes not yet sent.
      global.addEventListener('beforeunload', (event) => {
        if (this.control) {
          event.preventDefault();
          event.returnValue = '';
        }
      });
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
      // The server moves each of a photo's dates from its own value, as a camera clock
      // that was off needs; the page only sends the amount.
      const amount = (seconds < 0 ? '-' : '') + '0:0:' + parts[0] + ' ' + parts[1] + ':' + parts[2] + ':0';
      await this.run((photo) => {
        if (!photo.date) return { skip: 'it has no date' };
        return C.shiftDate(photo.date, seconds) ? { DateTimeShift: amount } : { skip: 'the shifted date is out of range' };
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

    cancel() {
      if (!this.control) return;
      this.control.cancelled = true;
      this.cancelButton.disabled = true;
      this.summary.textContent = 'Cancelling: the writes under way finish…';
    }

    async run(tagsFor) {
      const photos = this.state.selectedPhotos();
      for (const b of this.buttons) b.disabled = true;
      this.control = { cancelled: false };
      this.cancelButton.hidden = false;
      this.cancelButton.disabled = false;
      let outcome;
      try {
        outcome = await this.app.writeMany(
          photos,
          tagsFor,
          (done, total) => {
            this.bar.max = total || 1;
            this.bar.value = done;
            if (!this.control.cancelled) this.summary.textContent = 'Writing ' + done + ' of ' + total + '…';
          },
          this.control,
        );
      } finally {
        this.control = null;
        this.cancelButton.hidden = true;
        for (const b of this.buttons) b.disabled = !this.state.writable;
        this.refreshPaste();
      }
      this.showOutcome(outcome, photos.length);
    }

    showOutcome(outcome, total) {
      VL.clear(this.summary);
      if (outcome.stopped) {
        this.summary.append(el('p', { class: 'error', text: 'The server stopped: ' + outcome.written + ' of ' + total + ' written. ' + outcome.stopped }));
      } else if (outcome.cancelled) {
        this.summary.append(el('p', { text: 'Cancelled: ' + outcome.written + ' of ' + total + ' written.' }));
      }
      this.summary.append(el('p', { text: outcome.written + ' written, ' + outcome.failed.length + ' failed, ' + outcome.skipped.length + ' skipped.' }));
      const list = el('ul', { class: 'batch-failures' });
      const groups = groupFailures(outcome.failed).map(([why, names]) => ['failed', why, names]);
      for (const [why, names] of groupFailures(outcome.skipped)) groups.push(['skipped', 'Skipped: ' + why, names]);
      for (const [kind, why, names] of groups) {
        const count = names.length + (names.length === 1 ? ' photo' : ' photos');
        list.append(el('li', { class: kind, text: why + ' (' + count + '): ' + listNames(names, 5) }));
      }
      if (list.firstChild) this.summary.append(list);
    }
  }

  VL.BatchView = BatchView;
  VL.writeBatch = writeBatch;
  VL.describeBatch = describeBatch;
})(window);
