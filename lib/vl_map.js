// The map: the shown photos that have a place, clustered (a cluster shows one of its
// thumbnails and its count). Photos are placed by dropping them from the grid, by dragging
// a marker, or with "Place the selected photos here" from the map's context menu.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, button } = VL;

  const defaultTiles = 'https://tile.openstreetmap.org/{z}/{x}/{y}.png';
  const tilesKey = 'vistrelo.tileAddress';

  function tileAddress() {
    try {
      return localStorage.getItem(tilesKey) || defaultTiles;
    } catch (error) {
      return defaultTiles;
    }
  }
  function setTileAddress(address) {
    try {
      if (address && address !== defaultTiles) localStorage.setItem(tilesKey, address);
      else localStorage.removeItem(tilesKey);
    } catch (error) {
      // Private windows may refuse storage; the setting then lasts for this page only.
    }
  }

  function thumbImage(app, photo, className) {
    const box = el('div', { class: className });
    if (photo && photo.thumb) {
      box.append(el('img', { attrs: { src: app.source.fileUrl(photo.thumb), alt: '', draggable: 'false', decoding: 'async' } }));
    }
    return box;
  }

  // The first photo of a cluster without walking all of its children.
  function firstMarker(cluster) {
    let node = cluster;
    while (node) {
      if (node._markers && node._markers.length) return node._markers[0];
      node = node._childClusters && node._childClusters[0];
    }
    const all = cluster.getAllChildMarkers();
    return all[0];
  }

  // A photo's marker: its thumbnail, made only when the marker is on screen.
  const PhotoIcon = L.Icon.extend({
    options: { iconSize: [44, 44], iconAnchor: [22, 22], className: 'photo-marker' },
    // Made once and kept while the marker leaves and rejoins the map at each zoom, so that its
    // thumbnail is decoded once, not again at every zoom.
    createIcon() {
      const { photo, app, state } = this.options;
      if (!this.box) {
        this.box = thumbImage(app, photo, 'photo-marker');
        // Leaflet's own class positions the icon absolutely at its point, offset by the anchor;
        // without it the markers of a pane stack in the page flow, each lower than the last.
        this._setIconStyles(this.box, 'icon');
        if (!photo.thumb) this.box.classList.add('no-thumb');
        this.box.setAttribute('aria-label', photo.alt);
      }
      this.box.classList.toggle('selected', state.isSelected(photo.name));
      // Leaflet sets the opacity again after this when the marker asks for less than 1; what a
      // cluster's hiding left on the box must not outlive its stay on the map.
      this.box.style.opacity = '';
      return this.box;
    },
    createShadow() {
      return null;
    },
  });

  class MapView {
    constructor(root, state, app) {
      this.state = state;
      this.app = app;
      this.markers = new Map();
      // Cluster groups shown before, off the map, kept while the photos stay as they are:
      // switching back to what one of them shows is only putting it back.
      this.parked = [];
      this.node = el('div', { class: 'map', attrs: { role: 'region', 'aria-label': 'Map' } });
      this.noticeText = el('span');
      this.notice = el(
        'p',
        { class: 'map-notice', attrs: { role: 'status', hidden: true } },
        this.noticeText,
        button(
          'Dismiss',
          () => {
            this.notice.hidden = true;
            this.noticeDismissed = true;
          },
          { class: 'dismiss' },
        ),
      );
      this.menu = el('div', { class: 'map-menu', attrs: { role: 'menu', hidden: true } });
      root.append(this.node, this.notice);
      // Without Leaflet's zoom animation: it holds every zoom for a fixed 250 ms before the
      // clusters of the new zoom can be drawn; a zoom is then drawn at once, thumbnails and all.
      this.map = L.map(this.node, { worldCopyJump: true, zoomControl: true, maxZoom: 19, tapHold: true, zoomAnimation: false }).setView([20, 0], 2);
      this.node.append(this.menu);
      // A click in the menu is the menu's, not the map's (no drag, no zoom, no new menu).
      L.DomEvent.disableClickPropagation(this.menu);
      L.DomEvent.disableScrollPropagation(this.menu);
      L.DomEvent.on(this.menu, 'contextmenu', L.DomEvent.stop);
      this.offline = new VL.OfflineMap(this.map);
      this.search = new VL.PlaceSearch(this, app);
      this.cluster = this.newCluster();
      this.map.on('contextmenu', (event) => this.openMenu(event));
      this.map.on('click movestart', () => this.closeMenu());
      this.map.on('moveend', () => this.app.mapMoved());
      this.node.addEventListener('keydown', (event) => {
        if (event.key === 'Escape') this.closeMenu();
      });
      this.node.addEventListener('dragover', (event) => {
        if (event.dataTransfer.types.includes('application/x-vistrelo-photos')) {
          event.preventDefault();
          event.dataTransfer.dropEffect = 'copy';
        }
      });
      this.node.addEventListener('drop', (event) => this.onDrop(event));
      // The grid goes first: its thumbnails are asked for while the markers are being made.
      state.on('album', () => this.queue('album'));
      state.on('view', () => this.queue('filter'));
      state.on('photo', (photo) => this.refreshPhoto(photo));
      state.on('selection', (names) => this.refreshSelection(names));
      new ResizeObserver(() => this.map.invalidateSize()).observe(this.node);
    }

    // Tiles from the address set, over the offline map wherever they fail (and without them
    // when none loads at all), or the offline map by itself when the user chose it.
    setBaseMap() {
      this.baseChosen = true;
      if (this.tiles) this.map.removeLayer(this.tiles);
      this.tiles = null;
      this.notice.hidden = true;
      this.noticeDismissed = false;
      if (VL.offlineChosen()) {
        this.offline.show();
        return;
      }
      this.offline.hide();
      const tiles = L.tileLayer(tileAddress(), {
        maxZoom: 19,
        attribution: '&copy; OpenStreetMap contributors',
      });
      let loaded = 0;
      tiles.on('tileload', () => loaded++);
      tiles.on('tileerror', () => {
        if (tiles !== this.tiles) return;
        this.offline.show();
        // Not one tile came: no tile requests more until the settings are changed.
        if (!loaded) {
          this.map.removeLayer(tiles);
          this.tiles = null;
        }
        if (this.noticeDismissed) return;
        this.notice.hidden = false;
        this.noticeText.textContent = 'Map tiles cannot be loaded (no network, or the tile address is wrong): the offline map is shown.';
      });
      this.tiles = tiles.addTo(this.map);
    }

    markerIcon(photo) {
      return new PhotoIcon({ photo, app: this.app, state: this.state });
    }

    clusterIcon(cluster) {
      const marker = firstMarker(cluster);
      const photo = marker && this.state.byName.get(marker.options.photoName);
      const box = thumbImage(this.app, photo, 'cluster-thumb');
      box.append(el('span', { class: 'cluster-count', text: cluster.getChildCount() }));
      return L.divIcon({ html: box, className: 'photo-cluster', iconSize: [52, 52] });
    }

    makeMarker(photo) {
      const marker = L.marker([photo.lat, photo.lng], {
        icon: this.markerIcon(photo),
        draggable: this.state.writable,
        keyboard: true,
        title: photo.name,
        alt: photo.alt,
        photoName: photo.name,
      });
      marker.on('click', () => this.app.openPhoto(photo.name));
      marker.on('dragend', () => {
        const at = marker.getLatLng();
        this.app.placePhotos([photo.name], at.lat, at.lng);
      });
      return marker;
    }

    newCluster() {
      const cluster = L.markerClusterGroup({
        chunkedLoading: true,
        // Short chunks, back to back: the page answers between them.
        chunkInterval: 30,
        chunkDelay: 0,
        showCoverageOnHover: false,
        animate: false,
        maxClusterRadius: 80,
        iconCreateFunction: (cluster) => this.clusterIcon(cluster),
      });
      // The library draws markers for a whole screen on every side of the view, nine screens
      // of thumbnails at each zoom; half a screen keeps an ordinary pan filled for less than
      // half the work. A pan farther out draws its markers when it ends.
      cluster._getExpandedVisibleBounds = function () {
        return this._checkBoundsMaxLat(this._map.getBounds().pad(L.Browser.mobile ? 0 : 0.5));
      };
      this.map.addLayer(cluster);
      return cluster;
    }

    // The markers are made in tasks of their own, after the grid has been drawn, one job at a
    // time: a change that comes meanwhile is taken up when the job ends, so that no job works
    // on clusters that another has replaced. 'album' fits the map to the photos, 'all' makes
    // every marker anew, 'filter' only adds and removes those of the photos that came or went.
    queue(job) {
      this.node.dataset.markers = 'loading';
      const rank = { filter: 0, all: 1, album: 2 };
      if (this.loading) {
        if (!this.nextJob || rank[job] > rank[this.nextJob]) this.nextJob = job;
        return;
      }
      this.loading = true;
      setTimeout(() => {
        if (job === 'filter') return this.showFiltered();
        this.parked = [];
        this.remake(job === 'album');
      }, 0);
    }

    rebuild(fit) {
      this.queue(fit ? 'album' : 'all');
    }

    showFiltered() {
      const started = performance.now();
      const placed = this.state.shown().filter((photo) => photo.lat !== null);
      const wanted = new Set(placed.map((photo) => photo.name));
      const group = this.nearestGroup(wanted);
      if (!group) {
        this.park();
        this.remake(false);
        return;
      }
      if (group.cluster !== this.cluster) {
        this.parked.splice(this.parked.indexOf(group), 1);
        this.park();
        ({ cluster: this.cluster, markers: this.markers } = group);
        this.map.addLayer(this.cluster);
      }
      const gone = [...this.markers].filter(([name]) => !wanted.has(name));
      const added = placed.filter((photo) => !this.markers.has(photo.name));
      for (const [name] of gone) this.markers.delete(name);
      // removeLayers does it all at once: a slice a task keeps each task short.
      const slice = 1000;
      const remove = (from) => {
        this.cluster.removeLayers(gone.slice(from, from + slice).map(([, marker]) => marker));
        if (from + slice < gone.length) setTimeout(() => remove(from + slice), 0);
        else setTimeout(() => this.addMarkers(added, started), 0);
      };
      if (gone.length) remove(0);
      else this.addMarkers(added, started);
    }

    // The cluster group, shown or parked, that takes the least work to show the photos
    // named (a sort changes nothing); none when starting over costs less.
    nearestGroup(wanted) {
      let nearest = null;
      let least = wanted.size;
      for (const group of [{ cluster: this.cluster, markers: this.markers }, ...this.parked]) {
        let kept = 0;
        for (const name of group.markers.keys()) if (wanted.has(name)) kept++;
        // Taking a marker out costs about half of putting one in.
        const work = wanted.size - kept + (group.markers.size - kept) / 2;
        if (work < least || (work === 0 && !nearest)) {
          nearest = group;
          least = work;
        }
      }
      return nearest;
    }

    // Takes the shown cluster group off the map and keeps it (the last few only).
    park() {
      this.map.removeLayer(this.cluster);
      if (this.markers.size) this.parked.push({ cluster: this.cluster, markers: this.markers });
      if (this.parked.length > 4) this.parked.shift();
      this.markers = new Map();
    }

    remake(fit) {
      // A fresh cluster group instead of clearLayers, which unhooks every old marker one by one.
      if (this.map.hasLayer(this.cluster)) this.map.removeLayer(this.cluster);
      this.cluster = this.newCluster();
      this.markers = new Map();
      // The view first: markers then go straight to the clusters of the zoom they are seen at.
      const placed = this.state.shown().filter((photo) => photo.lat !== null);
      if (fit) this.fit(placed);
      // Tiles are asked for only once the album's places are known.
      if (!this.baseChosen) this.setBaseMap();
      const started = performance.now();
      setTimeout(() => this.addMarkers(placed, started), 0);
    }

    // Makes the markers a slice a task, then has the clusters made of them in chunks.
    addMarkers(photos, started) {
      const markers = [];
      const slice = 4000;
      const make = (from) => {
        for (const photo of photos.slice(from, from + slice)) {
          // A photo edited since the job began may have lost its place or have its marker already.
          if (photo.lat === null || this.markers.has(photo.name)) continue;
          const marker = this.makeMarker(photo);
          this.markers.set(photo.name, marker);
          markers.push(marker);
        }
        if (from + slice < photos.length) setTimeout(() => make(from + slice), 0);
        else if (markers.length) setTimeout(() => this.cluster.addLayers(markers), 0);
        else done();
      };
      const done = () => {
        // A parked group put back on the map runs its progress callback again.
        this.cluster.options.chunkProgress = null;
        this.loading = false;
        this.node.dataset.markers = String(this.markers.size);
        this.markersReadyAfter = performance.now() - started;
        performance.mark('vl-markers-ready');
        const next = this.nextJob;
        this.nextJob = null;
        if (next) this.queue(next);
      };
      this.cluster.options.chunkProgress = (processed, total) => {
        if (processed === total) done();
      };
      make(0);
    }

    fit(list) {
      if (!list.length) return;
      const bounds = L.latLngBounds(list.map((photo) => [photo.lat, photo.lng]));
      this.map.fitBounds(bounds.pad(0.1), { maxZoom: 13, animate: false });
    }

    refreshPhoto(photo) {
      // A marker still waiting for its cluster cannot be taken out of it: the job ends first.
      if (this.loading) {
        this.queue('all');
        return;
      }
      this.parked = [];
      const marker = this.markers.get(photo.name);
      const shown = this.state.indexOf(photo.name) >= 0 && photo.lat !== null;
      if (marker) {
        this.cluster.removeLayer(marker);
        this.markers.delete(photo.name);
      }
      if (shown) {
        const fresh = this.makeMarker(photo);
        this.markers.set(photo.name, fresh);
        this.cluster.addLayer(fresh);
      }
    }

    refreshSelection(names) {
      for (const name of names) {
        const marker = this.markers.get(name);
        const icon = marker && marker.getElement();
        if (icon) icon.classList.toggle('selected', this.state.isSelected(name));
      }
    }

    bounds() {
      return this.map.getBounds();
    }

    // A grid cell under the pointer: its marker, or the cluster that holds it, stands out.
    highlight(name) {
      if (this.highlighted) this.highlighted.classList.remove('hovered');
      this.highlighted = null;
      const marker = name && this.markers.get(name);
      if (!marker || !this.map.hasLayer(this.cluster)) return;
      const layer = this.cluster.getVisibleParent(marker);
      const icon = layer && layer.getElement();
      if (!icon) return;
      icon.classList.add('hovered');
      this.highlighted = icon;
    }

    // Brings the photos into view: one photo is zoomed to until its own marker shows (out of
    // its cluster), several are fitted. False when none of them has a place.
    showPhotos(photos) {
      const placed = photos.filter((photo) => photo.lat !== null);
      if (!placed.length) return false;
      const marker = placed.length === 1 && this.map.hasLayer(this.cluster) && this.markers.get(placed[0].name);
      if (marker && marker.__parent) {
        this.cluster.zoomToShowLayer(marker, () => this.highlight(placed[0].name));
      } else if (placed.length === 1) {
        this.map.setView([placed[0].lat, placed[0].lng], Math.max(this.map.getZoom(), 15), { animate: false });
      } else {
        this.map.fitBounds(L.latLngBounds(placed.map((photo) => [photo.lat, photo.lng])).pad(0.1), { maxZoom: 16, animate: false });
      }
      return true;
    }

    onDrop(event) {
      const data = event.dataTransfer.getData('application/x-vistrelo-photos');
      if (!data) return;
      event.preventDefault();
      let names;
      try {
        names = JSON.parse(data);
      } catch (error) {
        return;
      }
      if (!Array.isArray(names)) return;
      const at = this.map.mouseEventToLatLng(event);
      this.app.placePhotos(
        names.filter((name) => typeof name === 'string'),
        at.lat,
        at.lng,
      );
    }

    openMenu(event) {
      const count = this.state.selection.size;
      const at = event.latlng;
      VL.clear(this.menu);
      const place = button(
        count ? 'Place the ' + count + ' selected photo' + (count === 1 ? '' : 's') + ' here' : 'Place the selected photos here',
        () => {
          this.closeMenu();
          this.app.placePhotos(
            this.state.selectedPhotos().map((p) => p.name),
            at.lat,
            at.lng,
          );
        },
        { attrs: { role: 'menuitem' } },
      );
      place.disabled = !count || !this.state.writable;
      const copy = button(
        'Copy “' + VL.catalogue.formatCoordinate(at.lat) + ', ' + VL.catalogue.formatCoordinate(at.lng) + '”',
        () => {
          this.closeMenu();
          const text = VL.catalogue.formatCoordinate(at.lat) + ', ' + VL.catalogue.formatCoordinate(at.lng);
          if (navigator.clipboard) navigator.clipboard.writeText(text).catch(() => {});
        },
        { attrs: { role: 'menuitem' } },
      );
      this.menu.append(place, copy);
      this.menu.style.left = event.containerPoint.x + 'px';
      this.menu.style.top = event.containerPoint.y + 'px';
      this.menu.hidden = false;
      (place.disabled ? copy : place).focus();
    }

    closeMenu() {
      this.menu.hidden = true;
    }

    setWritable() {
      this.search.refreshPlacing();
      this.parked = [];
      for (const marker of this.markers.values()) {
        // Markers inside clusters make their drag handler from this option when shown.
        marker.options.draggable = this.state.writable;
        if (marker.dragging) {
          if (this.state.writable) marker.dragging.enable();
          else marker.dragging.disable();
        }
      }
    }
  }

  VL.MapView = MapView;
  VL.tileAddress = tileAddress;
  VL.setTileAddress = setTileAddress;
  VL.defaultTiles = defaultTiles;
})(window);
