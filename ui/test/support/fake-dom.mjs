// Just enough of a page for unit tests of modules that show toasts: a toast area that keeps what
// is appended to it, and a local storage in memory that can be told to refuse writes.
export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.failWrites = null;  // an Error to throw from setItem
  }

  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }

  setItem(key, value) {
    if (this.failWrites) throw this.failWrites;
    this.map.set(key, String(value));
  }

  removeItem(key) {
    this.map.delete(key);
  }
}

// Installs a global `document` whose toast area records toasts; returns a function that lists
// them as { text, err }. `elements` maps further ids to plain objects the page code may write to.
export function installFakeDocument(elements = {}) {
  const toasts = [];
  const area = { appendChild: (el) => toasts.push(el) };
  globalThis.document = {
    getElementById: (id) => (id === 'toast-area' ? area : elements[id] ?? null),
    querySelectorAll: () => [],
    createElement: () => ({ className: '', textContent: '', style: {}, remove() {} }),
  };
  return () => toasts.map((t) => ({ text: t.textContent, err: t.className.split(' ').includes('err') }));
}
