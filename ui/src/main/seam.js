// A seam: the names one feature answers to for the rest of the page. A feature declares each name
// once in its module under neighbours/ (`export const switchTab = shell.fn('switchTab')`); the
// page's wiring fills the seam at boot with the feature's own functions. Callers import the seam,
// never the feature, so no import runs from one feature into another.
export function createSeam(feature) {
  const declared = new Set();
  let impl = null;
  return {
    // The function a caller imports: it runs the feature's function of that name.
    fn(name) {
      if (declared.has(name)) throw new Error(`seam ${feature}: ${name} is declared twice`);
      declared.add(name);
      const call = (...args) => {
        if (!impl) throw new Error(`seam ${feature}: ${name} was called before the seams were filled`);
        return impl[name](...args);
      };
      Object.defineProperty(call, 'name', { value: name });
      return call;
    },
    // Once, at boot: every declared name must be given a function, and nothing else.
    fill(functions) {
      if (impl) throw new Error(`seam ${feature} is filled twice`);
      const given = Object.keys(functions);
      const missing = [...declared].filter((name) => typeof functions[name] !== 'function');
      const unknown = given.filter((name) => !declared.has(name));
      if (missing.length) throw new Error(`seam ${feature}: no function for ${missing.join(', ')}`);
      if (unknown.length) throw new Error(`seam ${feature}: ${unknown.join(', ')} is not declared`);
      impl = { ...functions };
    },
  };
}
