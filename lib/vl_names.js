// The names of the photos' places, as the server gives them (the nearest town within 30 km,
// else the country, else "At sea"): the photo view's line, the grid's tooltips, the filters
// by country and by place, and writing the names into the photos themselves. Names are
// asked for the whole album once it is read, and again for each photo that moves.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, button, field } = VL;

  const attribution = 'Place names © GeoNames, CC BY 4.0';
  const atSea = 'At sea';
  const countryOf = VL.placeCountry;
  // Photos whose names are asked in one request: PHOTO keys of one address.
  const perRequest = 200;

  function positionKey(photo) {
    return photo.lat === null ? '' : photo.lat + ',' + photo.lng;
  }

  class PlaceNames {
    constructor(app) {
      this.app = app;
      this.state = app.state;
      // The position each photo's name was asked for, so that only a move asks again.
      this.askedFor = new Map();
      this.moved = new Set();
      this.timer = null;
      this.available = false;
      this.country = el('select', { attrs: { name: 'country' }, on: { change: () => this.onCountry() } });
      this.place = el('select', { attrs: { name: 'place' }, on: { change: () => this.state.setPlaceFilter(this.country.value, this.place.value) } });
      this.writeButton = button('Write place names', () => this.writeSelected(), {
        attrs: { title: 'Write the names of the selected photos’ places (town, region, country) into the photos' },
      });
      // Shown from the start where the server may name places, so that nothing moves when the
      // names come (a click under way would land on another photo).
      this.controls = el(
        'div',
        { class: 'place-filters', attrs: { role: 'group', 'aria-label': 'Places', hidden: app.source.kind === 'disk' } },
        field('Country', this.country),
        field('Place', this.place),
        el('span', { class: 'hint attribution', text: attribution }),
      );
      this.placesOf = new Map();
      fillSelect(this.country, 'All countries', new Map(), '');
      fillSelect(this.place, 'Choose a country first', new Map(), '');
      this.state.on('album', () => this.askAlbum());
      this.state.on('photo', (photo) => this.photoChanged(photo));
      this.state.on('selection', () => this.refreshWriteButton());
    }

    // The filters go in the album's tools, the write button beside the selection's.
    placeControls(tools, selectionGroup) {
      tools.append(this.controls);
      selectionGroup.append(this.writeButton);
      this.refreshWriteButton();
    }

    refreshWriteButton() {
      this.writeButton.hidden = this.controls.hidden;
      this.writeButton.disabled = !this.available || !this.state.selection.size || !this.state.writable;
      this.country.disabled = !this.available;
      if (!this.available) this.place.disabled = true;
    }

    async ask(names) {
      const reply = await this.app.client.placeNames(names);
      const found = new Map();
      for (const [name, index] of Object.entries(reply.photos)) found.set(name, reply.places[index] || null);
      return found;
    }

    async askAlbum() {
      this.askedFor.clear();
      for (const photo of this.state.photos) this.askedFor.set(photo.name, positionKey(photo));
      if (this.app.source.kind === 'disk') return;
      let found;
      try {
        found = await this.ask(null);
      } catch (error) {
        // An action script without place names (an older published album) shows none.
        console.info('No place names: ' + error.message);
        this.controls.hidden = true;
        this.refreshWriteButton();
        return;
      }
      this.available = true;
      this.refreshWriteButton();
      const places = new Map();
      for (const photo of this.state.photos) places.set(photo.name, found.get(photo.name) || null);
      this.apply(places);
    }

    photoChanged(photo) {
      if (!this.available || this.askedFor.get(photo.name) === positionKey(photo)) return;
      this.askedFor.set(photo.name, positionKey(photo));
      this.moved.add(photo.name);
      // A batch moves many photos one after the other: their names are asked together.
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.askMoved(), 150);
    }

    async askMoved() {
      const names = [...this.moved];
      this.moved.clear();
      const places = new Map();
      for (let at = 0; at < names.length; at += perRequest) {
        const some = names.slice(at, at + perRequest);
        try {
          const found = await this.ask(some);
          for (const name of some) places.set(name, found.get(name) || null);
        } catch (error) {
          console.info('The place names of ' + some.length + ' photos were not read: ' + error.message);
        }
      }
      this.apply(places);
    }

    apply(places) {
      this.state.setPlaces(places);
      this.refreshFilters();
      const shown = this.app.view.photo;
      if (shown && places.has(shown.name)) this.app.view.refresh();
    }

    // The countries of the album and the places of the chosen one, each with its count.
    refreshFilters() {
      const countries = new Map();
      const placesOf = new Map();
      for (const photo of this.state.photos) {
        if (!photo.place) continue;
        const country = countryOf(photo.place);
        countries.set(country, (countries.get(country) || 0) + 1);
        if (!placesOf.has(country)) placesOf.set(country, new Map());
        const places = placesOf.get(country);
        places.set(photo.place.text, (places.get(photo.place.text) || 0) + 1);
      }
      this.placesOf = placesOf;
      const chosen = this.state.placeFilter.country;
      fillSelect(this.country, 'All countries', countries, chosen);
      if (chosen && !countries.has(chosen)) this.state.setPlaceFilter('', '');
      this.refreshPlaces();
    }

    refreshPlaces() {
      const country = this.country.value;
      const places = country ? this.placesOf.get(country) || new Map() : new Map();
      fillSelect(this.place, country ? 'All places' : 'Choose a country first', places, this.state.placeFilter.place);
      this.place.disabled = !country;
    }

    onCountry() {
      this.state.setPlaceFilter(this.country.value, '');
      this.refreshPlaces();
    }

    // The photo view's line: the place's name, and writing it into the photo.
    fillView(box, photo, writable) {
      VL.clear(box);
      box.hidden = !this.available || photo.lat === null;
      if (box.hidden) return;
      const place = photo.place;
      const name = el('p', { class: 'place-name', text: place ? place.text : 'Looking up the place…' });
      if (place && place.region) name.title = [place.city, place.region, place.country].filter(Boolean).join(', ');
      box.append(name);
      if (writable && place && place.country) {
        box.append(button('Write the place names into the photo', () => this.writeOne(photo.name)));
      }
      box.append(el('p', { class: 'hint attribution', text: attribution }));
    }

    async writeOne(name) {
      const outcome = await this.app.writeTags(name, { PlaceNames: '1' }, []);
      const photo = this.state.byName.get(name);
      if (outcome.ok) this.app.say('Wrote the place names of ' + name + (photo && photo.place ? ': ' + photo.place.text : '') + '.', 'ok');
      else this.app.say(outcome.message, 'error');
    }

    // A photo without a place or at sea is skipped, saying why. Nothing here is for Undo: a
    // photo's earlier names are not known to the page.
    async writeSelected() {
      const photos = this.state.selectedPhotos();
      if (!photos.length) return;
      this.writeButton.disabled = true;
      this.app.say('Writing the place names of ' + photos.length + ' photo' + (photos.length === 1 ? '' : 's') + '…');
      let outcome;
      try {
        outcome = await this.app.writeMany(
          photos,
          (photo) => {
            if (photo.lat === null) return { skip: 'it has no place' };
            if (photo.place && !photo.place.country) return { skip: 'its place is at sea' };
            return { PlaceNames: '1' };
          },
          (done, total) => this.app.say('Writing the place names: ' + done + ' of ' + total + '…'),
          undefined,
          Object.assign([], { undoing: true }),
        );
      } finally {
        this.refreshWriteButton();
      }
      const skipped = describeSkipped(outcome.skipped);
      if (!outcome.failed.length && !outcome.stopped) {
        this.app.say('Wrote the place names of ' + outcome.written + ' photo' + (outcome.written === 1 ? '' : 's') + '.' + skipped, 'ok');
      } else {
        this.app.say(VL.describeBatch(outcome, photos.length), 'error');
      }
    }
  }

  // " Skipped, it has no place: a.jpg, b.jpg." for each reason; "" when none was skipped.
  function describeSkipped(skipped) {
    const groups = new Map();
    for (const [name, why] of skipped) groups.set(why, (groups.get(why) || []).concat(name));
    let text = '';
    for (const [why, names] of groups) {
      const shown = names.slice(0, 3).join(', ') + (names.length > 3 ? ' and ' + (names.length - 3) + ' more' : '');
      text += ' Skipped, ' + why + ': ' + shown + '.';
    }
    return text;
  }

  function fillSelect(select, allLabel, counts, chosen) {
    VL.clear(select);
    select.append(el('option', { text: allLabel, attrs: { value: '' } }));
    const names = [...counts.keys()].sort((a, b) => (a === atSea) - (b === atSea) || a.localeCompare(b));
    for (const name of names) select.append(el('option', { text: name + ' (' + counts.get(name) + ')', attrs: { value: name } }));
    select.value = counts.has(chosen) ? chosen : '';
  }

  VL.PlaceNames = PlaceNames;
})(window);
