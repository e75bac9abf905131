// The grid of thumbnails. Only the rows in view (and a few around them) exist in the DOM,
// so an album of 20,000 photos scrolls as smoothly as one of twenty. The grid is one
// listbox: arrows move, Space selects, Enter opens, and the usual clicks select.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el } = VL;

  const minimumCell = 140;
  const spareRows = 3;

  class GridView {
    constructor(root, state, app) {
      this.state = state;
      this.app = app;
      this.active = 0;
      this.cells = new Map();
      this.free = [];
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
            focus: () => this.showActive(),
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
      for (const cell of this.cells.values()) this.recycle(cell);
      this.cells.clear();
      this.layout();
    }

    layout() {
      const width = this.node.clientWidth || 600;
      this.columns = Math.max(1, Math.floor(width / minimumCell));
      this.cellSize = Math.floor(width / this.columns);
      const count = this.list().length;
      this.sizer.style.height = Math.ceil(count / this.columns) * this.cellSize + 'px';
      this.empty.hidden = count > 0;
      this.empty.textContent = !this.state.photos.length
        ? 'This album has no photos.'
        : this.area && this.state.shown().length
          ? 'No photo of this filter is where the map shows.'
          : 'No photo matches this filter.';
      for (const cell of this.cells.values()) this.recycle(cell);
      this.cells.clear();
      this.render();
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
      const top = this.node.scrollTop;
      const height = this.node.clientHeight || 600;
      const firstRow = Math.max(0, Math.floor(top / this.cellSize) - spareRows);
      const lastRow = Math.floor((top + height) / this.cellSize) + spareRows;
      const first = firstRow * this.columns;
      const last = Math.min(list.length - 1, (lastRow + 1) * this.columns - 1);
      for (const [index, cell] of this.cells) {
        if (index < first || index > last || cell.photo !== list[index]) {
          this.recycle(cell);
          this.cells.delete(index);
        }
      }
      for (let index = first; index <= last; index++) {
        let cell = this.cells.get(index);
        if (!cell) {
          cell = this.take();
          this.cells.set(index, cell);
          this.fill(cell, list[index], index);
        } else if (cell.version !== list[index].version) {
          this.fill(cell, list[index], index);
        }
      }
      this.node.setAttribute('aria-activedescendant', this.cells.has(this.active) ? 'vl-cell-' + this.active : '');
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
      return { node, image, placeholder, name, badges, zone, photo: null, version: -1 };
    }

    recycle(cell) {
      cell.node.remove();
      cell.photo = null;
      this.free.push(cell);
    }

    fill(cell, photo, index) {
      cell.photo = photo;
      cell.version = photo.version;
      const { node } = cell;
      node.id = 'vl-cell-' + index;
      node.dataset.index = String(index);
      node.style.transform = 'translate(' + (index % this.columns) * this.cellSize + 'px,' + Math.floor(index / this.columns) * this.cellSize + 'px)';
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
      this.sizer.append(node);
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
        const top = Math.floor(this.active / this.columns) * this.cellSize;
        if (top < this.node.scrollTop) this.node.scrollTop = top;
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
      const moves = {
        ArrowLeft: -1,
        ArrowRight: 1,
        ArrowUp: -this.columns,
        ArrowDown: this.columns,
        PageUp: -this.columns * 4,
        PageDown: this.columns * 4,
      };
      if (moves[event.key] !== undefined || event.key === 'Home' || event.key === 'End') {
        const target = event.key === 'Home' ? 0 : event.key === 'End' ? list.length - 1 : this.active + moves[event.key];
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
