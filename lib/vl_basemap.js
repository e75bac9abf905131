// The offline map: land, coastlines and country borders of Natural Earth drawn by Leaflet's
// canvas renderer in a pane under the tiles and the markers, country names and a light
// graticule. The map is shown by itself when tiles cannot be loaded, or when the user wants
// no tile requests at all; nothing of it comes from outside this computer.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el } = VL;

  // The folder this script came from: the page's library, wherever the page itself is.
  const script = document.currentScript;
  const libBase = script && script.src ? script.src.slice(0, script.src.lastIndexOf('/') + 1) : 'lib/';

  // 1:50m data is light enough for the world; 1:10m draws the coasts that zooms from 5 on show.
  const detailedFrom = 5;
  const credit = 'Offline map: <a href="https://www.naturalearthdata.com/">Natural Earth</a> (public domain)';
  const offlineKey = 'vistrelo.offlineMap';
  const scaleAt = (zoom) => (zoom >= detailedFrom ? '10m' : '50m');

  function offlineChosen() {
    try {
      return localStorage.getItem(offlineKey) === 'true';
    } catch (error) {
      return false;
    }
  }
  function chooseOffline(offline) {
    try {
      if (offline) localStorage.setItem(offlineKey, 'true');
      else localStorage.removeItem(offlineKey);
    } catch (error) {
      // Private windows may refuse storage; the choice then lasts for this page only.
    }
  }

  // A classic script, once: a page opened from disk may load scripts but fetch nothing.
  const loading = new Map();
  function loadScript(name) {
    if (!loading.has(name)) {
      loading.set(
        name,
        new Promise((resolve, reject) => {
          const tag = document.createElement('script');
          tag.src = libBase + name;
          tag.onload = resolve;
          tag.onerror = () => {
            loading.delete(name);
            reject(new Error(name + ' cannot be loaded'));
          };
          document.head.append(tag);
        }),
      );
    }
    return loading.get(name);
  }

  async function atlas(scale) {
    await loadScript('vl_atlas_' + scale + '.js');
    const data = global.vlAtlas && global.vlAtlas[scale];
    if (!data) throw new Error('vl_atlas_' + scale + '.js holds no map');
    return data;
  }

  // Meridians and parallels every 10 degrees (every 30 at world zooms).
  function graticule(step, renderer) {
    const lines = [];
    for (let lng = -180; lng <= 180; lng += step) {
      const meridian = [];
      for (let lat = -80; lat <= 80; lat += 5) meridian.push([lat, lng]);
      lines.push(meridian);
    }
    for (let lat = Math.ceil(-80 / step) * step; lat <= 80; lat += step) lines.push([-180, -90, 0, 90, 180].map((lng) => [lat, lng]));
    return L.polyline(lines, { renderer, color: '#9fb4c3', weight: 0.6, opacity: 0.6, interactive: false });
  }

  class OfflineMap {
    constructor(map) {
      this.map = map;
      map.createPane('vl-basemap').style.zIndex = 150;
      map.createPane('vl-basemap-labels').style.zIndex = 350;
      map.getPane('vl-basemap-labels').style.pointerEvents = 'none';
      this.renderer = L.canvas({ pane: 'vl-basemap', padding: 0.3 });
      this.shown = false;
      this.scale = null;
      this.layers = null;
      this.made = new Map();
      this.graticules = { coarse: graticule(30, this.renderer), fine: graticule(10, this.renderer) };
      this.labels = L.layerGroup([], { pane: 'vl-basemap-labels' });
      this.onZoom = () => this.update();
    }

    // Shows the map; resolves once the scale for the present zoom is drawn.
    show() {
      if (!this.shown) {
        this.shown = true;
        this.map.getContainer().classList.add('offline-map');
        this.map.on('zoomend', this.onZoom);
      }
      return this.update();
    }

    hide() {
      if (!this.shown) return;
      this.shown = false;
      this.map.getContainer().classList.remove('offline-map');
      this.map.off('zoomend', this.onZoom);
      if (this.layers) this.layers.remove();
      this.labels.remove();
      for (const lines of Object.values(this.graticules)) lines.remove();
      this.layers = null;
      this.scale = null;
    }

    async update() {
      if (!this.shown) return;
      const zoom = this.map.getZoom();
      const fine = zoom >= 4 ? this.graticules.fine : this.graticules.coarse;
      const coarse = fine === this.graticules.fine ? this.graticules.coarse : this.graticules.fine;
      coarse.remove();
      if (!this.map.hasLayer(fine)) fine.addTo(this.map);
      await this.showScale(scaleAt(zoom));
      this.showLabels();
    }

    async showScale(scale) {
      if (this.scale === scale) return this.drawn;
      this.scale = scale;
      this.drawn = (async () => {
        let data;
        try {
          data = await atlas(scale);
        } catch (error) {
          // The lighter map stays drawn when the detailed one is missing.
          console.info('The offline map: ' + error.message);
          if (this.scale === scale) this.scale = this.layers ? this.layers.scale : null;
          return;
        }
        // A later zoom may have asked for the other scale meanwhile, or the map been hidden.
        if (!this.shown || this.scale !== scale) return;
        if (this.layers) this.layers.remove();
        // Made once a scale: a zoom back to it only puts its layers back.
        if (!this.made.has(scale)) this.made.set(scale, this.makeLayers(data, scale));
        this.layers = this.made.get(scale).addTo(this.map);
        // The graticule over the land, not under it.
        for (const lines of Object.values(this.graticules)) if (this.map.hasLayer(lines)) lines.bringToFront();
        this.labelData = data.labels;
        this.labels.clearLayers();
        this.labelMarkers = null;
        this.showLabels();
      })();
      return this.drawn;
    }

    // Only the pieces around the view are on the map (and projected at each zoom), taken anew
    // when the view has moved.
    makeLayers({ pieces }, scale) {
      const renderer = this.renderer;
      // The land's own colour round each piece hides the seams where pieces meet.
      const land = L.polygon([], { renderer, interactive: false, attribution: credit, color: '#f3efe6', weight: 1, fill: true, fillColor: '#f3efe6', fillOpacity: 1 });
      const coasts = L.polyline([], { renderer, interactive: false, color: '#7d9fb8', weight: 0.8 });
      const borders = L.polyline([], { renderer, interactive: false, color: '#a58f9f', weight: 0.8, opacity: 0.9, dashArray: '4 3' });
      const decoded = new Map();
      const latLngs = (piece) => {
        let paths = decoded.get(piece);
        if (!paths) {
          paths = piece.slice(4).map((steps) => {
            const path = [];
            let x = 0;
            let y = 0;
            for (let i = 0; i < steps.length; i += 2) {
              x += steps[i];
              y += steps[i + 1];
              path.push(L.latLng(y / pieces.quantum, x / pieces.quantum));
            }
            return path;
          });
          decoded.set(piece, paths);
        }
        return paths;
      };
      const refresh = () => {
        // A zoom to the other scale takes these layers off next: no piece to take for it.
        if (scaleAt(this.map.getZoom()) !== scale) return;
        const view = this.map.getBounds().pad(0.3);
        const [west, south, east, north] = [view.getWest(), view.getSouth(), view.getEast(), view.getNorth()];
        const near = (piece) => piece[0] <= east && piece[2] >= west && piece[1] <= north && piece[3] >= south;
        land.setLatLngs(pieces.land.filter(near).map(latLngs));
        coasts.setLatLngs(pieces.coasts.filter(near).map((piece) => latLngs(piece)[0]));
        borders.setLatLngs(pieces.borders.filter(near).map((piece) => latLngs(piece)[0]));
      };
      const group = L.layerGroup([land, coasts, borders]);
      group.scale = scale;
      group.on('add', () => {
        refresh();
        this.map.on('moveend', refresh);
      });
      group.on('remove', () => this.map.off('moveend', refresh));
      return group;
    }

    // A country's name where its largest part is wide enough on screen to hold it.
    showLabels() {
      if (!this.shown || !this.labelData) return;
      if (!this.labelMarkers) {
        this.labelMarkers = this.labelData.map(([name, lat, lng, size]) => ({
          size,
          marker: L.marker([lat, lng], {
            icon: L.divIcon({ className: 'country-label', html: el('span', { text: name }), iconSize: null }),
            interactive: false,
            keyboard: false,
            pane: 'vl-basemap-labels',
          }),
        }));
      }
      const degreePixels = (256 * Math.pow(2, this.map.getZoom())) / 360;
      for (const { size, marker } of this.labelMarkers) {
        const fits = size * degreePixels > 60;
        if (fits && !this.labels.hasLayer(marker)) this.labels.addLayer(marker);
        else if (!fits && this.labels.hasLayer(marker)) this.labels.removeLayer(marker);
      }
      if (!this.map.hasLayer(this.labels)) this.labels.addTo(this.map);
    }
  }

  VL.OfflineMap = OfflineMap;
  VL.offlineChosen = offlineChosen;
  VL.chooseOffline = chooseOffline;
  VL.libBase = libBase;
})(window);
