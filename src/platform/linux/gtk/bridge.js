// The shell bridge, injected at document start into the top frame of our own pages only.
// The contract is written down in BRIDGE.md beside this file. The token and the window label
// are filled in per web view by the shell, as JSON string literals.
(() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'pelko:' || window.__pelkoShell) return;

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelko;
  if (!handler) return;
  // Taken now, before any page script runs, so a page cannot swap them out underneath us.
  const post = handler.postMessage.bind(handler);
  const fetchFrom = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encoder = new TextEncoder();
  const token = __PELKO_TOKEN__;
  const label = __PELKO_LABEL__;
  const BYTES_PREFIX = 'pelko://localhost/.pelko/bytes/';
  const UPLOAD_URL = 'pelko://localhost/.pelko/call';

  function errorText(error) {
    if (error && typeof error === 'object' && 'message' in error) return String(error.message);
    return String(error);
  }

  // A call whose arguments hold bytes (a Uint8Array or an ArrayBuffer) goes as a POST to the page
  // scheme instead of a message: the message text, then each byte value raw, their lengths in
  // X-Pelko-Parts. In the text a byte value stands as {"$blob": i}. No base64, no JSON of bytes.
  async function upload(text, blobs) {
    const head = encoder.encode(text);
    const lengths = [head.length];
    let size = head.length;
    for (const blob of blobs) {
      lengths.push(blob.byteLength);
      size += blob.byteLength;
    }
    const body = new Uint8Array(size);
    body.set(head, 0);
    let at = head.length;
    for (const blob of blobs) {
      body.set(blob, at);
      at += blob.byteLength;
    }
    const response = await fetchFrom(UPLOAD_URL, { method: 'POST', headers: { 'X-Pelko-Parts': lengths.join(',') }, body });
    const reply = await response.text();
    if (!response.ok) throw reply;
    return reply;
  }

  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text).buffer;
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  // One round trip to the native side (a message, or the upload above). The reply is a tagged text: 'j' + JSON, 'B' + a small
  // binary reply in base64, or 'b' + the id of a large binary reply that is fetched once from
  // the page scheme. Binary replies resolve as an ArrayBuffer.
  // A message is one text, the cheapest thing to carry: the token, the kind ('c' command,
  // 'o' shell operation), the name's length, ':', the name, then the arguments' JSON.
  async function send(kind, name, args) {
    name = String(name);
    const blobs = [];
    const byteValues = (key, value) => {
      if (value instanceof ArrayBuffer) value = new Uint8Array(value);
      if (!(value instanceof Uint8Array)) return value;
      blobs.push(value);
      return { $blob: blobs.length - 1 };
    };
    let reply;
    try {
      const text = token + kind + name.length + ':' + name + stringify(args === undefined ? {} : args, byteValues);
      reply = await (blobs.length ? upload(text, blobs) : post(text));
    } catch (error) {
      throw errorText(error);
    }
    if (typeof reply !== 'string' || reply.length === 0) throw 'malformed reply from the shell';
    if (reply[0] === 'B') return fromBase64(reply.slice(1));
    if (reply[0] === 'b') {
      const response = await fetchFrom(BYTES_PREFIX + reply.slice(1));
      if (!response.ok) throw 'binary reply is no longer available';
      return response.arrayBuffer();
    }
    return parse(reply.slice(1));
  }

  function invoke(name, args) {
    return send('c', name, args);
  }

  function operation(name, args) {
    return send('o', name, args);
  }

  // Every byte outside the unreserved set is escaped, "/" included, so the result is safe inside
  // CSS url("...") and attributes and the URL parser never folds "." or ".." segments.
  const HEX = '0123456789ABCDEF';
  function convertFileSrc(path) {
    let out = 'pelko-file://localhost/';
    for (const byte of encoder.encode(String(path))) {
      const unreserved = (byte >= 0x30 && byte <= 0x39) || (byte >= 0x41 && byte <= 0x5a) ||
                         (byte >= 0x61 && byte <= 0x7a) || byte === 0x2d || byte === 0x2e ||
                         byte === 0x5f || byte === 0x7e;
      out += unreserved ? String.fromCharCode(byte) : '%' + HEX[byte >> 4] + HEX[byte & 15];
    }
    return out;
  }

  // Event listeners of this page, by event name. The native side calls dispatch (below) for
  // every event it emits; listening itself is a granted shell operation.
  const listeners = new Map();
  let nextListenerId = 1;

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    event = String(event);
    await operation('event.listen', { event });
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    };
  }

  function dispatch(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const handler of [...forEvent.values()]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }
  Object.defineProperty(window, '__pelkoDispatch', { value: dispatch, writable: false, configurable: false });

  const appWindow = Object.freeze({
    label,
    minimize: () => operation('window.minimize'),
    toggleMaximize: () => operation('window.toggle_maximize'),
    close: () => operation('window.close'),
    hide: () => operation('window.hide'),
    show: () => operation('window.show'),
    startDragging: () => operation('window.start_dragging'),
    setIgnoreCursorEvents: (ignore) => operation('window.set_ignore_cursor_events', { ignore: !!ignore }),
    restartPage: () => operation('window.restart_page'),
  });

  // Drag regions: a primary press directly on an element that carries the bare attribute moves
  // the window, a double press toggles maximise. Children without the attribute do nothing.
  window.addEventListener('mousedown', (e) => {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element)) return;
    if (target.getAttribute('data-shell-drag-region') !== '') return;
    e.preventDefault();
    const done = e.detail === 2 ? appWindow.toggleMaximize() : appWindow.startDragging();
    done.catch(() => {});
  }, true);

  // Window shape: the element that carries the bare attribute data-shell-window-shape is what a
  // transparent window shows where nothing composites. Its border box (without transforms, so an
  // entrance animation does not move it) and corner radius go to the shell whenever its size
  // changes; an element that is not displayed sends no box.
  function reportShape(element, entry) {
    const style = getComputedStyle(element);
    if (style.display === 'none') return operation('window.set_content_shape', {});
    let x = 0, y = 0;
    for (let e = element; e; e = e.offsetParent) {
      x += e.offsetLeft;
      y += e.offsetTop;
    }
    const box = entry && entry.borderBoxSize && entry.borderBoxSize[0];
    return operation('window.set_content_shape', {
      x, y,
      width: box ? box.inlineSize : element.offsetWidth,
      height: box ? box.blockSize : element.offsetHeight,
      radius: parseFloat(style.borderTopLeftRadius) || 0,
    });
  }
  document.addEventListener('DOMContentLoaded', () => {
    const element = document.querySelector('[data-shell-window-shape]');
    if (!element) return;
    new ResizeObserver((entries) => {
      reportShape(element, entries[entries.length - 1]).catch(() => {});
    }).observe(element);
  });

  Object.defineProperty(window, '__pelkoShell', {
    value: Object.freeze({
      commands: Object.freeze({ invoke, convertFileSrc }),
      events: Object.freeze({ listen }),
      window: Object.freeze({ current: appWindow }),
      // The main page's social bridge account: { discordId, password } for the Discord user
      // whose sign-in this run verified; { url, key } of the social backend this run started (or
      // { cause, dataFolder } while it is stopped), and the user's request to start it again.
      social: Object.freeze({
        discordBridgePassword: () => operation('app.social_bridge_password'),
        backend: () => operation('app.social_backend'),
        restartBackend: () => operation('app.social_backend_restart'),
      }),
    }),
    writable: false,
    configurable: false,
  });
})();
