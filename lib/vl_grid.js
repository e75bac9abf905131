// The grid of thumbnails. Only the rows in view (and a few around them) exist in the DOM,
// so an album of 20,000 photos scrolls as smoothly as one of twenty. The grid is one
// listbox: arrows move, Space selects, Enter opens, and the usual clicks select. Sorted by
// place or by date, its photos come in groups (a place, a day), each under a heading with
// its count: a group of options in the listbox, named by its heading.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el } = VL;

  const minimumCell = 140;
  const spareRows = 3;
  // The height of .grid-heading in gallery.css.
  const headingHeight = 32;
  const dayLength = 24 * 60 * 60 * 1000;
  // Dates are kept as UTC times of the photo's own clock: the day is read back the same way.
  const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric', timeZone: 'UTC' });

  function dayOf(photo) {
    return photo.time === null ? null : Math.floor(photo.time / dayLength);
  }

  // For each order that groups its photos: whether two neighbours share a group, and the
  // title of a group from its first photo. The orders keep each group's photos together.
  const groupings = {
    place: {
      same: (a, b) => (!a.place || !b.place ? !a.place && !b.place : a.place.text === b.place.text && a.place.country === b.place.country),
      title: (photo) => {
        const place = photo.place;
        if (!place) return 'No place';
        return place.city ? VL.placeCountry(place) + ' — ' + place.city : place.text;
      },
    },
    date: {
      same: (a, b) => dayOf(a) === dayOf(b),
      title: (photo) => (photo.time === null ? 'Undated' : dayFormat.format(photo.time)),
    },
  };

  // The groups of a list in an order: where each starts in the list and how many it holds
  // (its title is made when its heading is shown). An order without groups is one group
  // without a heading.
  function groupsOf(list, sort) {
    const grouping = groupings[sort];
    if (!grouping) return list.length ? [{ start: 0, count: list.length, title: null }] : [];
    const groups = [];
    let last = null;
    for (let index = 0; index < list.length; index++) {
      if (last && grouping.same(list[index - 1], list[index])) last.count++;
      else groups.push((last = { start: index, count: 1, title: grouping.title, first: list[index] }));
    }
    return groups;
  }

  // Whether a section shown for a group shows `group` as well.
  function sameGroup(section, group) {
    const shown = section.group;
    if (shown === group) return true;
    if (shown.start !== group.start || shown.count !== group.count || shown.top !== group.top || shown.cellsTop !== group.cellsTop) return false;
    return section.titleText === (group.title ? group.title(group.first) : null);
  }

  // The last of the groups whose `key` is at most `value` (0 when none is).
  function lastAtMost(groups, key, value) {
    let low = 0;
    let high = groups.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >>> 1;
      if (groups[middle][key] <= value) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  function countText(count) {
    return count + (count === 1 ? ' photo' : ' photos');
  }

  class GridView {
    constructor(root, state, app) {
      this.state = state;
      this.app = app;
      this.active = 0;
      this.cells = new Map();
      this.free = [];
      // The groups in view by their place in the list of groups, and the spare ones.
      this.sections = new Map();
      this.freeSections = [];
      this.placed = null;
      this.columns = 1;
      this.cellSize = minimumCell;
      this.scheduled = false;
      // "Only what the map shows": the map's bounds, or null for every shown photo.
      this.area = null;
      this.areaList = null;
      this.sizer = el('div', { class: 'grid-sizer' });
      this.empty = el('p', { class: 'grid-empty', attrs: { hidden: true } });
      this.node = el(
        'div',
        {
          class: 'grid',
          attrs: { role: 'listbox', 'aria-label': 'Photos', 'aria-multiselectable': 'true', tabindex: '0' },
          on: {
            scroll: () => this.schedule(),
            keydown: (event) => this.onKey(event),
            click: (event) => this.onClick(event),
            dblclick: (event) => this.onOpen(event),
            dragstart: (event) => this.onDragStart(event),
            // Only a focus from the keyboard brings the active photo into view: a click's
            // focus scrolling would move another photo under the pointer before the click.
            focus: () => {
              if (this.node.matches(':focus-visible')) this.showActive();
            },
            mouseover: (event) => this.onHover(event),
            mouseleave: () => {
              this.hovered = null;
              this.app.hoverPhoto(null);
            },
          },
        },
        this.sizer,
      );
      root.append(this.node, this.empty);
      state.on('album', () => this.reset());
      state.on('view', () => this.reset());
      state.on('photo', () => this.refreshPhoto());
      // Only the tooltips change: the cells stay where they are, also under a pointer.
      state.on('places', () => {
        for (const cell of this.cells.values()) this.showPlace(cell);
      });
      state.on('selection', (names) => this.refreshSelection(names));
      new ResizeObserver(() => this.layout()).observe(this.node);
    }

    // The photos of the grid, in its order: the shown ones, only those inside the map's
    // bounds while the grid follows the map.
    list() {
      const shown = this.state.shown();
      if (!this.area) return shown;
      if (!this.areaList || this.areaList.from !== shown) {
        const area = this.area;
        // The map may be panned past the date line: its longitudes then run beyond 180.
        const inside = (photo) =>
          photo.lat !== null && (area.contains([photo.lat, photo.lng]) || area.contains([photo.lat, photo.lng + 360]) || area.contains([photo.lat, photo.lng - 360]));
        this.areaList = { from: shown, photos: shown.filter(inside) };
      }
      return this.areaList.photos;
    }

    // Follows the map's bounds (null: shows every shown photo again); the active photo stays
    // active where it is still in the grid.
    setArea(bounds) {
      const activeName = this.list()[this.active];
      this.area = bounds;
      this.areaList = null;
      const index = activeName ? this.list().indexOf(activeName) : -1;
      this.active = Math.max(0, index);
      this.layout();
    }

    indexOf(name) {
      return this.list().findIndex((photo) => photo.name === name);
    }

    // The photo view went to another photo: the grid's active cell goes with it.
    follow(name) {
      const index = this.indexOf(name);
      if (index >= 0) this.setActive(index, true);
    }

    onHover(event) {
      const cell = this.cellOf(event);
      const name = cell ? cell.photo.name : null;
      if (name === this.hovered) return;
      this.hovered = name;
      this.app.hoverPhoto(name);
    }

    reset() {
      this.areaList = null;
      this.active = 0;
      this.node.scrollTop = 0;
      this.recycleAll();
      this.layout();
    }

    // The list's groups, each with its top in the grid and where its cells begin, and the
    // height of them all; made again when the list, the order or the columns change.
    placement() {
      const list = this.list();
      const sort = this.state.sort;
      const placed = this.placed;
      if (placed && placed.from === list && placed.sort === sort && placed.columns === this.columns && placed.cellSize === this.cellSize) return placed;
      // New groups each time: the sections shown keep the ones they were placed by.
      const groups = groupsOf(list, sort);
      let top = 0;
      for (const group of groups) {
        group.top = top;
        group.cellsTop = top + (group.title ? headingHeight : 0);
        top = group.cellsTop + Math.ceil(group.count / this.columns) * this.cellSize;
      }
      this.placed = { from: list, sort, columns: this.columns, cellSize: this.cellSize, groups, height: top };
      return this.placed;
    }

    groupIndexOf(index) {
      return lastAtMost(this.placement().groups, 'start', index);
    }

    layout() {
      const width = this.node.clientWidth || 600;
      this.columns = Math.max(1, Math.floor(width / minimumCell));
      this.cellSize = Math.floor(width / this.columns);
      const count = this.list().length;
      this.empty.hidden = count > 0;
      this.empty.textContent = !this.state.photos.length
        ? 'This album has no photos.'
        : this.area && this.state.shown().length
          ? 'No photo of this filter is where the map shows.'
          : 'No photo matches this filter.';
      this.recycleAll();
      this.render();
    }

    recycleAll() {
      for (const cell of this.cells.values()) this.recycle(cell);
      this.cells.clear();
      for (const section of this.sections.values()) this.recycleSection(section);
      this.sections.clear();
    }

    schedule() {
      if (this.scheduled) return;
      this.scheduled = true;
      requestAnimationFrame(() => {
        this.scheduled = false;
        this.render();
      });
    }

    render() {
      const list = this.list();
      const placed = this.placement();
      const { groups } = placed;
      this.sizer.style.height = placed.height + 'px';
      const top = this.node.scrollTop - spareRows * this.cellSize;
      const bottom = this.node.scrollTop + (this.node.clientHeight || 600) + spareRows * this.cellSize;
      const firstGroup = lastAtMost(groups, 'top', top);
      const lastGroup = lastAtMost(groups, 'top', bottom);
      // A list made again with the same groups (place names came, in the order by date)
      // keeps its sections and cells: a click under way stays on its cell.
      for (const [at, section] of this.sections) {
        if (at < firstGroup || at > lastGroup || !sameGroup(section, groups[at])) {
          this.recycleSection(section);
          this.sections.delete(at);
        } else {
          section.group = groups[at];
        }
      }
      const first = groups.length ? this.indexAt(groups[firstGroup], top, false) : 0;
      const last = groups.length ? this.indexAt(groups[lastGroup], bottom, true) : -1;
      for (const [index, cell] of this.cells) {
        if (index < first || index > last || cell.photo !== list[index] || !cell.section.group) {
          this.recycle(cell);
          this.cells.delete(index);
        }
      }
      for (let at = firstGroup; at <= lastGroup && at < groups.length; at++) {
        if (!this.sections.has(at)) this.sections.set(at, this.fillSection(this.takeSection(), groups[at]));
      }
      let at = firstGroup;
      for (let index = first; index <= last; index++) {
        while (index >= groups[at].start + groups[at].count) at++;
        let cell = this.cells.get(index);
        if (!cell) {
          cell = this.take();
          this.cells.set(index, cell);
          this.fill(cell, list[index], index, this.sections.get(at));
        } else if (cell.version !== list[index].version) {
          this.fill(cell, list[index], index, this.sections.get(at));
        }
      }
      this.node.setAttribute('aria-activedescendant', this.cells.has(this.active) ? 'vl-cell-' + this.active : '');
    }

    // The first (or last) photo of the group's row at height `y` in the grid.
    indexAt(group, y, last) {
      const rows = Math.ceil(group.count / this.columns);
      const row = Math.max(0, Math.min(rows - 1, Math.floor((y - group.cellsTop) / this.cellSize)));
      return last ? Math.min(group.start + (row + 1) * this.columns, group.start + group.count) - 1 : group.start + row * this.columns;
    }

    takeSection() {
      const section = this.freeSections.pop();
      if (section) return section;
      // A place's name in a right-to-left script reads from the right.
      const title = el('span', { class: 'grid-title', attrs: { dir: 'auto' } });
      const count = el('span', { class: 'grid-count' });
      // The group's name says it to screen readers: the heading is what the eye reads.
      const heading = el('div', { class: 'grid-heading', attrs: { 'aria-hidden': 'true' } }, title, count);
      const node = el('div', { class: 'grid-group' }, heading);
      return { node, heading, title, count };
    }

    fillSection(section, group) {
      const { node } = section;
      const title = group.title ? group.title(group.first) : null;
      node.style.transform = 'translateY(' + group.top + 'px)';
      node.style.height = group.cellsTop - group.top + Math.ceil(group.count / this.columns) * this.cellSize + 'px';
      section.heading.hidden = !title;
      section.title.textContent = title || '';
      section.count.textContent = title ? countText(group.count) : '';
      if (title) {
        node.setAttribute('role', 'group');
        node.setAttribute('aria-label', title + ', ' + countText(group.count));
      } else {
        // One group without a heading: its cells are the listbox's own options.
        node.setAttribute('role', 'none');
        node.removeAttribute('aria-label');
      }
      section.group = group;
      section.titleText = title;
      this.sizer.append(node);
      return section;
    }

    recycleSection(section) {
      section.node.remove();
      section.group = null;
      this.freeSections.push(section);
    }

    take() {
      const cell = this.free.pop();
      if (cell) return cell;
      const node = el('div', { class: 'cell', attrs: { role: 'option', draggable: 'true' } });
      const image = el('img', { attrs: { decoding: 'async', draggable: 'false' } });
      const placeholder = el('span', { class: 'placeholder' });
      const name = el('span', { class: 'cell-name' });
      const badges = el('span', { class: 'badges', attrs: { 'aria-hidden': 'true' } });
      const zone = el('span', { class: 'zone', attrs: { title: 'Time zone of the date' } });
      node.append(image, placeholder, name, badges, zone);
      return { node, image, placeholder, name, badges, zone, photo: null, version: -1, section: null };
    }

    recycle(cell) {
      cell.node.remove();
      cell.photo = null;
      this.free.push(cell);
    }

    fill(cell, photo, index, section) {
      cell.photo = photo;
      cell.section = section;
      cell.version = photo.version;
      const { node } = cell;
      const { group } = section;
      const local = index - group.start;
      node.id = 'vl-cell-' + index;
      node.dataset.index = String(index);
      node.style.transform =
        'translate(' + (local % this.columns) * this.cellSize + 'px,' + (group.cellsTop - group.top + Math.floor(local / this.columns) * this.cellSize) + 'px)';
      node.style.width = node.style.height = this.cellSize + 'px';
      node.setAttribute('aria-label', photo.name);
      this.showPlace(cell);
      node.setAttribute('aria-selected', this.state.isSelected(photo.name) ? 'true' : 'false');
      node.classList.toggle('active', index === this.active);
      if (photo.thumb) {
        cell.image.hidden = false;
        cell.placeholder.hidden = true;
        cell.image.alt = photo.alt;
        cell.placeholder.textContent = '';
        const src = this.app.source.fileUrl(photo.thumb);
        if (cell.image.getAttribute('src') !== src) cell.image.src = src;
      } else {
        cell.image.hidden = true;
        cell.image.removeAttribute('src');
        cell.placeholder.hidden = false;
        cell.placeholder.textContent = this.app.previewNote(photo);
      }
      cell.name.textContent = photo.name;
      // A name in a right-to-left script reads from the right.
      cell.name.dir = 'auto';
      cell.badges.textContent = (photo.lat !== null ? '●' : '') + (photo.caption ? '✎' : '');
      cell.zone.textContent = photo.zone;
      cell.zone.hidden = !photo.zone;
      if (node.parentNode !== section.node) section.node.append(node);
    }

    showPlace(cell) {
      if (cell.photo.place) cell.node.title = cell.photo.place.text;
      else cell.node.removeAttribute('title');
    }

    // A change can move the photo out of the filter or to another place in the order.
    refreshPhoto() {
      this.areaList = null;
      this.layout();
    }

    refreshSelection() {
      for (const cell of this.cells.values()) {
        cell.node.setAttribute('aria-selected', this.state.isSelected(cell.photo.name) ? 'true' : 'false');
      }
    }

    cellOf(event) {
      const node = event.target.closest('.cell');
      if (!node) return null;
      return this.cells.get(Number(node.dataset.index)) || null;
    }

    setActive(index, scroll) {
      const list = this.list();
      if (!list.length) return;
      const previous = this.cells.get(this.active);
      if (previous) previous.node.classList.remove('active');
      this.active = Math.max(0, Math.min(list.length - 1, index));
      if (scroll) {
        const group = this.placement().groups[this.groupIndexOf(this.active)];
        const row = Math.floor((this.active - group.start) / this.columns);
        const top = group.cellsTop + row * this.cellSize;
        // A group's first row comes into view with its heading.
        if (top < this.node.scrollTop) this.node.scrollTop = row ? top : group.top;
        else if (top + this.cellSize > this.node.scrollTop + this.node.clientHeight) {
          this.node.scrollTop = top + this.cellSize - this.node.clientHeight;
        }
        this.render();
      }
      const cell = this.cells.get(this.active);
      if (cell) cell.node.classList.add('active');
      this.node.setAttribute('aria-activedescendant', cell ? 'vl-cell-' + this.active : '');
    }

    showActive() {
      this.setActive(this.active, true);
    }

    onClick(event) {
      const cell = this.cellOf(event);
      if (!cell) return;
      this.setActive(Number(cell.node.dataset.index), false);
      this.state.selectByClick(cell.photo.name, { toggle: event.ctrlKey || event.metaKey, range: event.shiftKey });
    }

    onOpen(event) {
      const cell = this.cellOf(event);
      if (cell) this.app.openPhoto(cell.photo.name);
    }

    onKey(event) {
      const list = this.list();
      if (!list.length) return;
      const steps = { ArrowLeft: -1, ArrowRight: 1 };
      const rows = { ArrowUp: -1, ArrowDown: 1, PageUp: -4, PageDown: 4 };
      if (steps[event.key] || rows[event.key] || event.key === 'Home' || event.key === 'End') {
        const target =
          event.key === 'Home' ? 0 : event.key === 'End' ? list.length - 1 : steps[event.key] ? this.active + steps[event.key] : this.rowMove(this.active, rows[event.key]);
        this.setActive(target, true);
        if (event.shiftKey) this.state.selectByClick(list[this.active].name, { toggle: false, range: true });
        event.preventDefault();
      } else if (event.key === ' ') {
        const name = list[this.active].name;
        this.state.changeSelection([name], !this.state.isSelected(name));
        this.state.anchor = name;
        event.preventDefault();
      } else if (event.key === 'Enter') {
        this.app.openPhoto(list[this.active].name);
        event.preventDefault();
      } else if (event.key === 'a' && (event.ctrlKey || event.metaKey)) {
        this.selectAll();
        event.preventDefault();
      }
    }

    // The photo `rows` rows below (above, when negative) in the same column, across the
    // headings: the first row of the next group follows the last of this one. Past the end
    // of the grid, its first or last photo.
    rowMove(index, rows) {
      const { groups } = this.placement();
      let at = this.groupIndexOf(index);
      let local = index - groups[at].start;
      const column = local % this.columns;
      for (let step = 0; step < Math.abs(rows); step++) {
        const row = Math.floor(local / this.columns);
        if (rows > 0) {
          if ((row + 1) * this.columns < groups[at].count) local = Math.min((row + 1) * this.columns + column, groups[at].count - 1);
          else if (at + 1 < groups.length) local = Math.min(column, groups[++at].count - 1);
          else return groups[at].start + groups[at].count - 1;
        } else if (row > 0) {
          local = (row - 1) * this.columns + column;
        } else if (at > 0) {
          const count = groups[--at].count;
          local = Math.min(Math.floor((count - 1) / this.columns) * this.columns + column, count - 1);
        } else {
          return 0;
        }
      }
      return groups[at].start + local;
    }

    selectAll() {
      this.state.changeSelection(
        this.list().map((photo) => photo.name),
        true,
      );
    }

    // Dragging a photo carries it, or the whole selection when it is part of it.
    onDragStart(event) {
      const cell = this.cellOf(event);
      if (!cell) return;
      const name = cell.photo.name;
      const names = this.state.isSelected(name) ? this.state.selectedPhotos().map((p) => p.name) : [name];
      event.dataTransfer.setData('application/x-vistrelo-photos', JSON.stringify(names));
      event.dataTransfer.setData('text/plain', names.join('\n'));
      event.dataTransfer.effectAllowed = 'copy';
    }
  }

  VL.GridView = GridView;
})(window);
