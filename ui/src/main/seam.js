// A seam: the names a feature answers to for the rest of the page. Its module under neighbours/
// declares each name once (`export const switchTab = shellSeam.fn('switchTab')`); wiring.js fills
// it at boot with the feature's own functions. Callers import the seam, never the feature's files,
// so no import runs from one feature into another.
const seams = [];

export function createSeam(feature) {
  const declared = new Set();
  let impl = null;
  const seam = {
    feature,
    get filled() {
      return impl !== null;
    },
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
  seams.push(seam);
  return seam;
}

// After the wiring: a seam the page declares but nobody filled stops the load here, by name,
// rather than at its first call.
export function assertSeamsFilled() {
  const empty = seams.filter((seam) => !seam.filled).map((seam) => seam.feature);
  if (empty.length) throw new Error(`seams left unfilled: ${empty.join(', ')}`);
}
