// The album as the page holds it: the photos as read from the catalogue (and as edited
// since), the order and filter of the grid, and the selection. Views change it through its
// methods and listen to its events; they never talk to each other.
//   'album'     the whole album was (re)loaded
//   'photo'     one photo's attributes changed (detail: the photo)
//   'view'      the filter or the order changed
//   'places'    the names of photos' places changed (neither the filter nor the order)
//   'selection' the selection changed (detail: the names whose state changed)
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { decodeCaption, parseDate } = VL.catalogue;

  const filters = {
    all: { label: 'All', test: () => true },
    noplace: { label: 'Without a place', test: (p) => p.lat === null },
    place: { label: 'With a place', test: (p) => p.lat !== null },
    nocaption: { label: 'Without a caption', test: (p) => p.caption.trim() === '' },
    undated: { label: 'Undated', test: (p) => p.time === null },
  };

  function number(text) {
    if (text === undefined || text === '') return null;
    const value = Number(text);
    return Number.isFinite(value) ? value : null;
  }

  // The grid's orders. Names compare by their UTF-16 code units, as they always have: the
  // same order on every machine whatever its language.
  function byName(a, b) {
    return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
  }
  // Undated photos after the dated ones, each group by name.
  function byDate(a, b) {
    if (a.time !== b.time) {
      if (a.time === null) return 1;
      if (b.time === null) return -1;
      return a.time - b.time;
    }
    return byName(a, b);
  }
  // The country a place filter and the order by place know a place by ("At sea" too).
  function placeCountry(place) {
    return place.country || 'At sea';
  }

  // By country, then by place, each place by date; those at sea after the countries, photos
  // without a name last.
  function byPlace(a, b) {
    if (!a.place || !b.place) return a.place ? -1 : b.place ? 1 : byDate(a, b);
    if (!a.place.country !== !b.place.country) return a.place.country ? -1 : 1;
    const country = placeCountry(a.place).localeCompare(placeCountry(b.place));
    if (country) return country;
    return a.place.text.localeCompare(b.place.text) || byDate(a, b);
  }
  const orders = { date: byDate, name: byName, place: byPlace };

  // Where `photo` goes in `list`, sorted by `compare`.
  function insertionPoint(list, photo, compare) {
    let low = 0;
    let high = list.length;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (compare(list[middle], photo) < 0) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  class Photo {
    constructor(attrs) {
      this.name = attrs.photo;
      this.version = 0;
      // The name of its place, once the server gave it (see VL.PlaceNames).
      this.place = null;
      this.setAttributes(attrs);
    }
    setAttributes(attrs) {
      this.attrs = attrs;
      const lat = number(attrs.Latitude);
      const lng = number(attrs.Longitude);
      this.lat = lat !== null && lng !== null ? lat : null;
      this.lng = lat !== null && lng !== null ? lng : null;
      this.date = attrs.DateTimeOriginal || '';
      this.time = this.date ? parseDate(this.date) : null;
      this.zone = attrs.OffsetTimeOriginal || '';
      this.caption = decodeCaption(attrs.Description);
      this.version++;
    }
    get thumb() {
      return this.attrs.thumb || '';
    }
    get preview() {
      return this.attrs.lores || this.attrs.large || this.name;
    }
    get alt() {
      return this.caption.trim() || this.name;
    }
  }

  class AlbumState extends VL.Emitter {
    constructor() {
      super();
      this.photos = [];
      this.byName = new Map();
      this.filter = 'all';
      // A country and a place of it ('' for any), on top of the filter.
      this.placeFilter = { country: '', place: '' };
      this.sort = 'date';
      this.selection = new Set();
      this.anchor = null;
      // All photos in each order asked for so far, kept sorted through edits, so that a
      // filter or sort switch on a large album only walks a list instead of sorting it.
      this.sorted = new Map();
      this.shownCache = null;
      this.shownIndex = null;
      this.writable = false;
      this.source = null;
    }

    setAlbum(records) {
      this.photos = records.map((attrs) => new Photo(attrs));
      this.byName = new Map(this.photos.map((photo) => [photo.name, photo]));
      for (const name of [...this.selection]) if (!this.byName.has(name)) this.selection.delete(name);
      this.sorted.clear();
      this.forgetShown();
      this.emit('album');
    }

    // Replaces the given attributes of one photo (the others stay as they are).
    updatePhoto(name, changes) {
      const photo = this.byName.get(name);
      if (!photo) return;
      const before = photo.time;
      photo.setAttributes(Object.assign(Object.create(null), photo.attrs, changes));
      if (photo.time !== before) this.reorder(photo);
      this.forgetShown();
      this.emit('photo', photo);
    }

    setFilter(filter) {
      if (!filters[filter] || filter === this.filter) return;
      this.filter = filter;
      this.forgetShown();
      this.emit('view');
    }
    setSort(sort) {
      if (!orders[sort] || sort === this.sort) return;
      this.sort = sort;
      this.forgetShown();
      this.emit('view');
    }

    // The names of the photos' places (a Map of photo name to place or null). The order by
    // place and a place filter follow them.
    setPlaces(places) {
      for (const [name, place] of places) {
        const photo = this.byName.get(name);
        if (!photo) continue;
        // The version stays: views that show the name listen to 'places' (a new version
        // would make the grid build its cells anew, under a click under way too).
        photo.place = place;
      }
      this.sorted.delete('place');
      this.forgetShown();
      this.emit(this.sort === 'place' || this.placeFilter.country ? 'view' : 'places');
    }
    setPlaceFilter(country, place) {
      if (country === this.placeFilter.country && place === this.placeFilter.place) return;
      this.placeFilter = { country, place };
      this.forgetShown();
      this.emit('view');
    }

    forgetShown() {
      this.shownCache = null;
      this.shownIndex = null;
    }

    // All photos in the given order.
    sortedBy(sort) {
      let list = this.sorted.get(sort);
      if (!list) {
        list = [...this.photos].sort(orders[sort]);
        this.sorted.set(sort, list);
      }
      return list;
    }

    // A photo's date changed: it moves to its new place in the orders kept.
    reorder(photo) {
      for (const [sort, list] of this.sorted) {
        const at = list.indexOf(photo);
        if (at >= 0) list.splice(at, 1);
        list.splice(insertionPoint(list, photo, orders[sort]), 0, photo);
      }
    }

    // The photos the grid and the map show, in the grid's order.
    shown() {
      if (this.shownCache) return this.shownCache;
      const sorted = this.sortedBy(this.sort);
      const { country, place } = this.placeFilter;
      const inPlace = (photo) => photo.place && placeCountry(photo.place) === country && (!place || photo.place.text === place);
      const test = filters[this.filter].test;
      if (country) this.shownCache = sorted.filter((photo) => test(photo) && inPlace(photo));
      else this.shownCache = this.filter === 'all' ? sorted.slice() : sorted.filter(test);
      return this.shownCache;
    }
    indexOf(name) {
      if (!this.shownIndex) this.shownIndex = new Map(this.shown().map((photo, index) => [photo.name, index]));
      const index = this.shownIndex.get(name);
      return index === undefined ? -1 : index;
    }

    counts() {
      const counts = {};
      for (const [key, filter] of Object.entries(filters)) {
        counts[key] = 0;
        for (const photo of this.photos) if (filter.test(photo)) counts[key]++;
      }
      return counts;
    }

    isSelected(name) {
      return this.selection.has(name);
    }
    selectedPhotos() {
      return this.photos.filter((photo) => this.selection.has(photo.name));
    }
    changeSelection(names, selected) {
      const changed = [];
      for (const name of names) {
        if (this.selection.has(name) !== selected) {
          if (selected) this.selection.add(name);
          else this.selection.delete(name);
          changed.push(name);
        }
      }
      if (changed.length) this.emit('selection', changed);
    }
    // A click: only this photo; ctrl-click: toggle it; shift-click: the range from the anchor.
    selectByClick(name, { toggle, range }) {
      if (range && this.anchor !== null && this.indexOf(this.anchor) >= 0) {
        const list = this.shown();
        const [from, to] = [this.indexOf(this.anchor), this.indexOf(name)].sort((a, b) => a - b);
        const names = list.slice(from, to + 1).map((photo) => photo.name);
        if (!toggle) this.clearSelection(new Set(names));
        this.changeSelection(names, true);
        return;
      }
      if (toggle) {
        this.changeSelection([name], !this.selection.has(name));
      } else {
        this.clearSelection(new Set([name]));
        this.changeSelection([name], true);
      }
      this.anchor = name;
    }
    selectAllShown() {
      this.changeSelection(
        this.shown().map((photo) => photo.name),
        true,
      );
    }
    clearSelection(keep) {
      const names = [...this.selection].filter((name) => !(keep && keep.has(name)));
      this.changeSelection(names, false);
    }
  }

  VL.filters = filters;
  VL.placeCountry = placeCountry;
  VL.Photo = Photo;
  VL.AlbumState = AlbumState;
})(window);
