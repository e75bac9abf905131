// The start page at "/": the albums opened recently (kept in this browser), a folder field
// with a folder browser, a remote album address, and the demo album when there is one.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});
  const { el, field, button } = VL;

  const recentKey = 'vistrelo.recentAlbums';
  const demoFolder = 'vistrelo-demo-album';

  function recentAlbums() {
    try {
      const list = JSON.parse(localStorage.getItem(recentKey) || '[]');
      return Array.isArray(list) ? list.filter((item) => item && typeof item.address === 'string') : [];
    } catch (error) {
      return [];
    }
  }
  function rememberAlbum(kind, address, name) {
    try {
      const list = recentAlbums().filter((item) => !(item.kind === kind && item.address === address));
      list.unshift({ kind, address, name, openedAt: Date.now() });
      localStorage.setItem(recentKey, JSON.stringify(list.slice(0, 12)));
    } catch (error) {
      // Without storage there is no list of recent albums; nothing else depends on it.
    }
  }

  function remotePageUrl(address) {
    return '/#remote=' + encodeURIComponent(address);
  }

  function joinFolder(folder, name) {
    return (folder.endsWith('/') ? folder : folder + '/') + name;
  }

  class StartView {
    constructor(root, client) {
      this.client = client;
      this.message = el('p', { class: 'start-message', attrs: { role: 'alert' } });
      this.folder = el('input', { attrs: { type: 'text', name: 'folder', autocomplete: 'off', spellcheck: 'false' } });
      this.remote = el('input', { attrs: { type: 'url', name: 'remote', placeholder: 'http://example.org/album', autocomplete: 'off' } });
      this.browser = el('div', { class: 'folder-browser', attrs: { hidden: true } });
      this.recent = el('ul', { class: 'recent' });
      this.demo = el('section', { class: 'demo', attrs: { hidden: true } });
      const folderForm = el(
        'form',
        {
          on: {
            submit: (event) => {
              event.preventDefault();
              this.openFolder(this.folder.value.trim());
            },
          },
        },
        field('Folder', this.folder, 'The full path of a folder of JPEG photos'),
        el(
          'div',
          { class: 'actions' },
          el('button', { text: 'Open folder', attrs: { type: 'submit' } }),
          button('Browse…', () => this.browse(this.folder.value.trim())),
        ),
      );
      const remoteForm = el(
        'form',
        {
          on: {
            submit: (event) => {
              event.preventDefault();
              this.openRemote(this.remote.value.trim());
            },
          },
        },
        field('Remote album address', this.remote),
        el('div', { class: 'actions' }, el('button', { text: 'Open remote album', attrs: { type: 'submit' } })),
      );
      root.append(
        el(
          'main',
          { class: 'start' },
          el('h1', { text: 'Vistrelo' }),
          el('p', { text: 'Photos on the map: open an album, place, date and caption its photos.' }),
          this.message,
          el('section', {}, el('h2', { text: 'Recent albums' }), this.recent),
          this.demo,
          el('section', {}, el('h2', { text: 'Open a folder' }), folderForm, this.browser),
          el('section', {}, el('h2', { text: 'Open a remote album' }), remoteForm),
        ),
      );
      this.showRecent();
      this.findDemo();
    }

    showRecent() {
      VL.clear(this.recent);
      const list = recentAlbums();
      if (!list.length) this.recent.append(el('li', { text: 'No album opened yet in this browser.' }));
      for (const item of list) {
        const href = item.kind === 'remote' ? remotePageUrl(item.address) : VL.folderPageUrl(item.address);
        this.recent.append(el('li', {}, el('a', { text: item.name || item.address, attrs: { href } }), el('span', { class: 'hint', text: ' ' + item.address })));
      }
    }

    async findDemo() {
      try {
        const home = await this.client.folders('');
        const demo = home.folders.find((entry) => entry.name === demoFolder && entry.catalogue);
        if (!demo) return;
        const path = joinFolder(home.folder, demoFolder);
        this.demo.hidden = false;
        this.demo.append(el('h2', { text: 'Demo album' }), el('a', { text: 'Open the demo album', attrs: { href: VL.folderPageUrl(path) } }));
      } catch (error) {
        // No folder listing (an older server): the demo link is only a convenience.
      }
    }

    say(text) {
      this.message.textContent = text;
    }

    async browse(folder) {
      this.browser.hidden = false;
      VL.clear(this.browser);
      let listing;
      try {
        listing = await this.client.folders(folder);
      } catch (error) {
        this.say(error.message);
        return;
      }
      this.folder.value = listing.folder;
      const list = el('ul', { attrs: { 'aria-label': 'Sub-folders of ' + listing.folder } });
      if (listing.parent) {
        list.append(
          el(
            'li',
            {},
            button('⬑ Up to ' + listing.parent, () => this.browse(listing.parent)),
          ),
        );
      }
      for (const entry of listing.folders) {
        const path = joinFolder(listing.folder, entry.name);
        const notes = [entry.catalogue ? 'album' : '', entry.photos ? 'photos' : ''].filter(Boolean).join(', ');
        list.append(
          el(
            'li',
            {},
            button(entry.name, () => this.browse(path), { attrs: { 'aria-label': 'Browse ' + entry.name } }),
            notes ? el('span', { class: 'hint', text: ' ' + notes + ' ' }) : null,
            entry.photos || entry.catalogue ? button('Open', () => this.openFolder(path), { attrs: { 'aria-label': 'Open ' + entry.name } }) : null,
          ),
        );
      }
      if (!listing.folders.length) list.append(el('li', { text: 'No sub-folders.' }));
      this.browser.append(
        el('h3', { text: listing.folder }),
        el('p', {}, listing.photos ? button('Open this folder', () => this.openFolder(listing.folder)) : el('span', { class: 'hint', text: 'No JPEG photos in this folder.' })),
        list,
      );
    }

    // A folder without a catalogue is made an album first (its photos' tags read).
    async openFolder(folder) {
      if (!folder) {
        this.say('Write the path of a folder first.');
        return;
      }
      this.say('Opening ' + folder + '…');
      try {
        const listing = await this.client.folders(folder);
        if (!listing.catalogue) {
          if (!listing.photos) {
            this.say('There are no JPEG photos in ' + listing.folder + '.');
            return;
          }
          const client = new VL.ServerClient(new VL.AlbumSource('served', VL.encodePath(listing.folder.replace(/\/?$/, '/')), { directory: listing.folder }));
          await client.rebuild();
        }
        location.href = VL.folderPageUrl(listing.folder);
      } catch (error) {
        this.say(error.message);
      }
    }

    openRemote(address) {
      if (!/^http:\/\/[^/]+/.test(address)) {
        this.say('A remote album address begins with http:// and names the album folder.');
        return;
      }
      // The page reloads itself on the new address (see the hash listener of the app).
      location.href = remotePageUrl(address.replace(/\/+$/, ''));
    }
  }

  VL.StartView = StartView;
  VL.rememberAlbum = rememberAlbum;
  VL.recentAlbums = recentAlbums;
})(window);
