// Find a place by its name: a field on the map offers the GeoNames places whose names begin
// with what is typed (or one of whose words does), best first; choosing one flies the map
// there and offers to place the selected photos at it. A worker (vl_places_worker.js) reads
// the place list once; the page searches it.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, button } = VL;

  const credit = 'Place names © GeoNames, CC BY 4.0';
  const shownAtOnce = 10;

  const { loweredName, foldedName } = VL.placeNames;
  const wordCharacter = /[\p{L}\p{N}]/u;

  // The place list as the worker prepared it, searched on the page's thread (a search takes
  // a millisecond or two; an answer from the worker would wait behind the next frame).
  class PlaceIndex {
    constructor(data) {
      // Each column is one text, a line a place: the engine's own substring search skips the
      // names that do not hold what is typed far faster than a test of each name could.
      Object.assign(this, data);
    }

    // Line i of a column.
    static line(column, i) {
      return column.text.slice(column.starts[i], column.starts[i + 1] - 1);
    }

    // The place whose line of a column's text holds `offset`.
    static placeAt(column, offset) {
      const starts = column.starts;
      let low = 0;
      let high = starts.length - 2;
      while (low < high) {
        const middle = (low + high + 1) >> 1;
        if (starts[middle] <= offset) low = middle;
        else high = middle - 1;
      }
      return low;
    }

    // Up to `wanted` places, most important first, whose line of `column` holds `part` where
    // `fits(before)` says the character before it may be; each place found is kept at most
    // once over all ranks. The engine's own substring search does the walking.
    static collect(column, part, fits, wanted, taken, rank) {
      const text = column.text;
      for (let at = text.indexOf(part); at >= 0 && rank.length < wanted;) {
        const i = PlaceIndex.placeAt(column, at);
        const fitting = !taken.has(i) && fits(text[at - 1]);
        if (fitting) {
          taken.add(i);
          rank.push(i);
        }
        // A place is found once: on to its next line, unless a later spot of this one fits.
        at = text.indexOf(part, fitting || taken.has(i) ? column.starts[i + 1] : at + 1);
      }
      return rank;
    }

    // Matches best first: the whole name, then a prefix of it, then a prefix of one of its
    // words; at each, a match with the accents as typed before one that only matches with
    // accents set aside; then the more important place (the list's own order).
    search(query, limit) {
      const typed = loweredName(query);
      if (!typed) return [];
      const plainTyped = foldedName(typed);
      const wanted = limit * 2;
      const taken = new Set();
      const { lower, plain } = this;
      const collect = PlaceIndex.collect;
      const lineStart = (before) => before === '\n';
      const wordStart = (before) => before !== '\n' && !wordCharacter.test(before);
      const whole = collect(plain, plainTyped + '\n', lineStart, wanted, taken, []);
      const ranks = [
        whole.filter((i) => PlaceIndex.line(lower, i) === typed),
        whole.filter((i) => PlaceIndex.line(lower, i) !== typed),
        collect(lower, typed, lineStart, wanted, taken, []),
        collect(plain, plainTyped, lineStart, wanted, taken, []),
      ];
      // Words inside names only where the names that begin with it are too few.
      if (ranks.flat().length < wanted) ranks.push(collect(lower, typed, wordStart, wanted, taken, []), collect(plain, plainTyped, wordStart, wanted, taken, []));
      const found = [];
      const labels = new Set();
      for (const i of ranks.flat()) {
        if (found.length >= limit) break;
        const text = this.label(i);
        // Two entries of one place (a town and its district of the same name) are one choice.
        if (labels.has(text)) continue;
        labels.add(text);
        found.push({ name: PlaceIndex.line(this.names, i), label: text, lat: this.lat[i], lng: this.lng[i] });
      }
      return found;
    }

    // "Chamonix-Mont-Blanc, Auvergne-Rhône-Alpes, France": the region is left out where it
    // only repeats the name.
    label(i) {
      const code = PlaceIndex.line(this.codes, i);
      const country = code.slice(0, code.indexOf('.'));
      const parts = [PlaceIndex.line(this.names, i)];
      const region = this.regions[code];
      if (region && foldedName(loweredName(region)) !== PlaceIndex.line(this.plain, i)) parts.push(region);
      parts.push(this.countries[country] || country);
      return parts.join(', ');
    }
  }

  // The place list, read once by a worker of its own when the search is first wanted.
  class PlaceFinder {
    constructor() {
      this.index = null;
      this.latest = 0;
    }

    load() {
      if (!this.index) {
        this.index = new Promise((resolve, reject) => {
          let worker;
          try {
            worker = new Worker(VL.libBase + 'vl_places_worker.js');
          } catch (error) {
            // A page opened from disk may start no worker (nor read a file by itself).
            reject(new Error(location.protocol === 'file:' ? 'a page opened from disk cannot read the place list; open the album through Vistrelo’s server' : error.message));
            return;
          }
          worker.onmessage = (event) => {
            worker.terminate();
            if (event.data.error) reject(new Error(event.data.error));
            else resolve(new PlaceIndex(event.data));
          };
          worker.onerror = (event) => {
            event.preventDefault();
            worker.terminate();
            reject(new Error('the place list cannot be read'));
          };
          worker.postMessage('load');
        });
        // A failed read is tried again at the next search.
        this.index.catch(() => (this.index = null));
      }
      return this.index;
    }

    // The places for `query`, or null when a later search has been asked meanwhile.
    async find(query) {
      const id = ++this.latest;
      const index = await this.load();
      if (id !== this.latest) return null;
      const started = performance.now();
      const places = index.search(query, shownAtOnce);
      this.took = performance.now() - started;
      return places;
    }
  }

  class PlaceSearch {
    constructor(mapView, app) {
      this.mapView = mapView;
      this.app = app;
      this.map = mapView.map;
      this.finder = new PlaceFinder();
      this.places = [];
      this.active = -1;
      this.marker = null;
      const listId = 'vl-place-list';
      this.input = el('input', {
        class: 'place-input',
        attrs: {
          type: 'search',
          role: 'combobox',
          'aria-label': 'Find a place',
          placeholder: 'Find a place…',
          'aria-autocomplete': 'list',
          'aria-expanded': 'false',
          'aria-controls': listId,
          autocomplete: 'off',
          spellcheck: 'false',
        },
        on: {
          input: () => this.suggest(),
          keydown: (event) => this.onKey(event),
          focus: () => this.open(),
        },
      });
      this.list = el('ul', { class: 'place-list', attrs: { role: 'listbox', id: listId, 'aria-label': 'Places' } });
      this.message = el('p', { class: 'place-message', attrs: { 'aria-live': 'polite' } });
      this.credit = el('p', { class: 'place-credit', text: credit });
      this.panel = el('div', { class: 'place-panel', attrs: { hidden: true } }, this.list, this.message, this.credit);
      this.node = el('div', { class: 'place-search', attrs: { role: 'search', 'aria-label': 'Places' } }, this.input, this.panel);
      const Control = L.Control.extend({ onAdd: () => this.node });
      new Control({ position: 'topright' }).addTo(this.map);
      // Typing, clicking and scrolling in the field and its list are not the map's.
      L.DomEvent.disableClickPropagation(this.node);
      L.DomEvent.disableScrollPropagation(this.node);
      app.state.on('selection', () => this.refreshPlacing());
      this.node.addEventListener('focusout', (event) => {
        if (!this.node.contains(event.relatedTarget)) this.close();
      });
    }

    open() {
      this.finder.load().catch(() => {});
      if (this.input.value.trim()) this.panel.hidden = false;
      this.input.setAttribute('aria-expanded', String(!this.panel.hidden && this.places.length > 0));
    }

    close() {
      this.panel.hidden = true;
      this.input.setAttribute('aria-expanded', 'false');
    }

    async suggest() {
      const query = this.input.value;
      if (!query.trim()) {
        this.show([]);
        this.close();
        return;
      }
      let places;
      try {
        places = await this.finder.find(query);
      } catch (error) {
        this.show([]);
        this.list.dataset.query = query;
        this.message.textContent = 'Places cannot be searched: ' + error.message + '.';
        this.panel.hidden = false;
        return;
      }
      if (places === null) return;
      this.show(places);
      this.list.dataset.query = query;
      this.message.textContent = places.length ? '' : 'No place of that name.';
      this.panel.hidden = false;
      this.input.setAttribute('aria-expanded', String(places.length > 0));
      performance.mark('vl-places-shown');
    }

    show(places) {
      this.places = places;
      this.active = -1;
      VL.clear(this.list);
      this.input.removeAttribute('aria-activedescendant');
      places.forEach((place, i) => {
        const option = el('li', {
          class: 'place-option',
          text: place.label,
          attrs: { role: 'option', id: 'vl-place-' + i, 'aria-selected': 'false' },
          on: {
            // Before the field loses its focus (which closes the list).
            mousedown: (event) => event.preventDefault(),
            click: () => this.choose(i),
          },
        });
        this.list.append(option);
      });
    }

    setActive(i) {
      const options = this.list.children;
      if (!options.length) return;
      this.active = (i + options.length) % options.length;
      for (const [k, option] of [...options].entries()) option.setAttribute('aria-selected', String(k === this.active));
      this.input.setAttribute('aria-activedescendant', options[this.active].id);
      options[this.active].scrollIntoView({ block: 'nearest' });
    }

    onKey(event) {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        this.panel.hidden = false;
        this.setActive(this.active + (event.key === 'ArrowDown' ? 1 : this.active < 0 ? 0 : -1));
      } else if (event.key === 'Enter') {
        event.preventDefault();
        if (this.places.length) this.choose(Math.max(0, this.active));
      } else if (event.key === 'Escape') {
        if (!this.panel.hidden) {
          event.preventDefault();
          this.close();
        }
      }
    }

    // Flies to the place and marks it; its popup offers to place the selection there.
    choose(i) {
      const place = this.places[i];
      if (!place) return;
      this.close();
      this.input.value = place.name;
      const at = L.latLng(place.lat, place.lng);
      if (this.marker) this.marker.remove();
      this.marker = L.circleMarker(at, { radius: 7, color: '#fff', weight: 2, fillColor: '#d84315', fillOpacity: 1, interactive: true }).addTo(this.map);
      this.marker.on('click', () => this.offerPlacing(place));
      this.map.once('moveend', () => this.offerPlacing(place));
      this.map.flyTo(at, Math.max(this.map.getZoom(), 12), { duration: 0.8 });
    }

    offerPlacing(place) {
      this.placeButton = button(
        '',
        () => {
          this.map.closePopup();
          this.app.placePhotos(
            this.app.state.selectedPhotos().map((photo) => photo.name),
            place.lat,
            place.lng,
          );
        },
        { class: 'primary' },
      );
      this.refreshPlacing();
      const content = el('div', { class: 'place-popup' }, el('strong', { text: place.label }), this.placeButton, el('p', { class: 'place-credit', text: credit }));
      // Clear of the search field and the zoom buttons, even on a phone's short map.
      L.popup({ offset: [0, -4], autoPan: true, autoPanPaddingTopLeft: [50, 60] })
        .setLatLng([place.lat, place.lng])
        .setContent(content)
        .openOn(this.map);
    }

    // The button says how many photos it places, and is usable only with some to place.
    refreshPlacing() {
      if (!this.placeButton) return;
      const count = this.app.state.selection.size;
      this.placeButton.textContent = count ? 'Place the ' + count + ' selected photo' + (count === 1 ? '' : 's') + ' here' : 'Place the selected photos here';
      this.placeButton.disabled = !count || !this.app.state.writable;
    }
  }

  VL.PlaceSearch = PlaceSearch;
})(window);
