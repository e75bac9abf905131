// Find a place by its name: a field on the map offers the GeoNames places whose names begin
// with what is typed (or one of whose words does), best first; choosing one flies the map
// there and offers to place the selected photos at it. The search runs in a worker
// (vl_places_worker.js) that reads the place list once.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, button } = VL;

  const credit = 'Place names © GeoNames, CC BY 4.0';
  const shownAtOnce = 10;

  // The worker and its answers: each search has an id, and only the answer to the latest
  // one counts (a slower answer to an earlier keystroke is dropped).
  class PlaceFinder {
    constructor() {
      this.worker = null;
      this.latest = 0;
      this.waiting = new Map();
    }

    // False where the page may start no worker (a page opened from disk).
    start() {
      if (this.worker) return true;
      if (this.failed) return false;
      try {
        this.worker = new Worker(VL.libBase + 'vl_places_worker.js');
      } catch (error) {
        this.failed = error;
        return false;
      }
      this.worker.onmessage = (event) => {
        const { id } = event.data;
        const settle = this.waiting.get(id);
        if (!settle) return;
        this.waiting.delete(id);
        settle(event.data);
      };
      this.worker.onerror = (event) => {
        event.preventDefault();
        for (const settle of this.waiting.values()) settle({ error: 'the place list cannot be read' });
        this.waiting.clear();
      };
    }

    // The places for `query`, or null when a later search has been asked meanwhile.
    find(query) {
      if (!this.start()) return Promise.reject(new Error('this page may not start the search'));
      const id = ++this.latest;
      return new Promise((resolve) => {
        this.waiting.set(id, resolve);
        this.worker.postMessage({ id, query, limit: shownAtOnce });
      }).then((answer) => {
        if (answer.error) throw new Error(answer.error);
        return id === this.latest ? answer.places : null;
      });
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
      this.node.addEventListener('focusout', (event) => {
        if (!this.node.contains(event.relatedTarget)) this.close();
      });
    }

    open() {
      this.finder.start();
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
        this.message.textContent = 'Places cannot be searched: ' + error.message + (this.app.source.kind === 'disk' ? ' (open the album through Vistrelo’s server).' : '.');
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
      const count = this.app.state.selection.size;
      const placeButton = button(
        count ? 'Place the ' + count + ' selected photo' + (count === 1 ? '' : 's') + ' here' : 'Place the selected photos here',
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
      placeButton.disabled = !count || !this.app.state.writable;
      const content = el('div', { class: 'place-popup' }, el('strong', { text: place.label }), placeButton, el('p', { class: 'place-credit', text: credit }));
      L.popup({ offset: [0, -4], autoPan: true })
        .setLatLng([place.lat, place.lng])
        .setContent(content)
        .openOn(this.map);
    }
  }

  VL.PlaceSearch = PlaceSearch;
})(window);
