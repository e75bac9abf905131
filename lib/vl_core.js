// The album page's ground floor: the namespace every module adds to, a tiny event system
// between the album's state and its views, and the one way the page builds its DOM.
//
// Every module is a classic script (not an ES module) so that the page also works when an
// album's gallery.html is opened straight from disk, where browsers refuse module scripts.
'use strict';
(function (global) {
  const VL = (global.VL = global.VL || {});

  class Emitter {
    constructor() {
      this.listeners = new Map();
    }
    on(type, listener) {
      if (!this.listeners.has(type)) this.listeners.set(type, []);
      this.listeners.get(type).push(listener);
      return this;
    }
    emit(type, detail) {
      for (const listener of this.listeners.get(type) || []) listener(detail);
    }
  }

  // el('button', {class: 'x', text: 'Go', attrs: {type: 'button'}, on: {click: f}}, child...)
  // Text always goes in as textContent, attribute values through setAttribute: nothing that
  // comes from a photo, a catalogue or a server is ever parsed as markup.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    const options = props || {};
    if (options.class) node.className = options.class;
    if (options.text !== undefined) node.textContent = String(options.text);
    for (const [name, value] of Object.entries(options.attrs || {})) {
      if (value !== undefined && value !== null && value !== false) {
        node.setAttribute(name, value === true ? '' : String(value));
      }
    }
    for (const [type, listener] of Object.entries(options.on || {})) {
      node.addEventListener(type, listener);
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // A labelled form field: the label names the control for screen readers and for tests.
  function field(labelText, control, hint) {
    const id = control.id || 'vl-field-' + ++field.count;
    control.id = id;
    const label = el('label', { text: labelText, attrs: { for: id } });
    const wrapper = el('div', { class: 'field' }, label, control);
    if (hint) {
      const hintNode = el('div', { class: 'hint', text: hint, attrs: { id: id + '-hint' } });
      control.setAttribute('aria-describedby', hintNode.id);
      wrapper.append(hintNode);
    }
    return wrapper;
  }
  field.count = 0;

  function button(text, onClick, props) {
    const options = props || {};
    return el('button', { class: options.class, text, attrs: Object.assign({ type: 'button' }, options.attrs), on: { click: onClick } });
  }

  function formatBytes(text) {
    const size = Number(text);
    if (!Number.isFinite(size) || text === '' || text === undefined) return '';
    if (size < 1024) return size + ' bytes';
    if (size < 1024 * 1024) return (size / 1024).toFixed(1) + ' KB';
    return (size / 1024 / 1024).toFixed(1) + ' MB';
  }

  function formatFileTime(text) {
    const seconds = Number(text);
    if (!Number.isFinite(seconds) || !text) return '';
    return new Date(seconds * 1000).toLocaleString();
  }

  VL.Emitter = Emitter;
  VL.el = el;
  VL.clear = clear;
  VL.field = field;
  VL.button = button;
  VL.formatBytes = formatBytes;
  VL.formatFileTime = formatFileTime;
})(window);
