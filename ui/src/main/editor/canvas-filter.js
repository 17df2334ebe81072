// The colour grade and look applied to pixels, for a web view whose 2D context ignores `filter`.
// It takes the CSS filter lists the editor writes (brightness, contrast, saturate, sepia,
// grayscale, hue-rotate, blur) with the Filter Effects meanings: brightness and contrast are
// per-channel transfers (one 256-entry table per channel), the others 3×3 colour matrices, each
// step's result clipped to 0..1 as a browser clips between filter primitives. Steps are merged
// where clipping cannot tell the difference; blur is three box blurs per axis, which comes within
// a few percent of a Gaussian. Any other filter function is refused, so a grade is never dropped.

const LUMA = [0.2126, 0.7152, 0.0722];

// (a + b·x) per channel, as a table of 0..255 results.
function transferTable(slope, intercept) {
  const table = new Uint8ClampedArray(256);
  for (let i = 0; i < 256; i++) table[i] = Math.round((slope * (i / 255) + intercept) * 255);
  return table;
}

function saturateMatrix(s) {
  return [
    0.213 + 0.787 * s, 0.715 - 0.715 * s, 0.072 - 0.072 * s,
    0.213 - 0.213 * s, 0.715 + 0.285 * s, 0.072 - 0.072 * s,
    0.213 - 0.213 * s, 0.715 - 0.715 * s, 0.072 + 0.928 * s,
  ];
}

function grayscaleMatrix(a) {
  const k = 1 - Math.min(1, a);
  const [r, g, b] = LUMA;
  return [
    r + (1 - r) * k, g - g * k, b - b * k,
    r - r * k, g + (1 - g) * k, b - b * k,
    r - r * k, g - g * k, b + (1 - b) * k,
  ];
}

function sepiaMatrix(a) {
  const k = 1 - Math.min(1, a);
  return [
    0.393 + 0.607 * k, 0.769 - 0.769 * k, 0.189 - 0.189 * k,
    0.349 - 0.349 * k, 0.686 + 0.314 * k, 0.168 - 0.168 * k,
    0.272 - 0.272 * k, 0.534 - 0.534 * k, 0.131 + 0.869 * k,
  ];
}

function hueRotateMatrix(deg) {
  const c = Math.cos((deg * Math.PI) / 180);
  const s = Math.sin((deg * Math.PI) / 180);
  return [
    0.213 + 0.787 * c - 0.213 * s, 0.715 - 0.715 * c - 0.715 * s, 0.072 - 0.072 * c + 0.928 * s,
    0.213 - 0.213 * c + 0.143 * s, 0.715 + 0.285 * c + 0.140 * s, 0.072 - 0.072 * c - 0.283 * s,
    0.213 - 0.213 * c - 0.787 * s, 0.715 - 0.715 * c + 0.715 * s, 0.072 + 0.928 * c + 0.072 * s,
  ];
}

// b after a, both 3×3 row-major.
function multiply(b, a) {
  const m = new Array(9);
  for (let r = 0; r < 3; r++) {
    for (let c = 0; c < 3; c++) m[3 * r + c] = b[3 * r] * a[c] + b[3 * r + 1] * a[3 + c] + b[3 * r + 2] * a[6 + c];
  }
  return m;
}

// Whether a matrix keeps every colour inside 0..1, so clipping after it changes nothing.
const staysInRange = (m) => m.every((v) => v >= -1e-9) && [0, 3, 6].every((i) => m[i] + m[i + 1] + m[i + 2] <= 1 + 1e-9);

function parseAmount(fn, arg) {
  const m = /^(-?\d*\.?\d+)(%|deg|px)?$/.exec(arg.trim());
  if (!m) throw new Error(`cannot read ${fn}(${arg})`);
  const value = Number(m[1]);
  const unit = m[2] ?? '';
  if (fn === 'hue-rotate' && (unit === 'deg' || (unit === '' && value === 0))) return value;
  if (fn === 'blur' && (unit === 'px' || (unit === '' && value === 0))) return Math.max(0, value);
  if (fn !== 'hue-rotate' && fn !== 'blur' && unit !== 'px' && unit !== 'deg') return Math.max(0, unit === '%' ? value / 100 : value);
  throw new Error(`cannot read ${fn}(${arg})`);
}

// The steps of a filter list: { kind: 'table', tables: [r, g, b] }, { kind: 'matrix', m }
// and { kind: 'blur', sigma }, merged where that gives the same pixels. Throws on a function
// it does not know. An empty list or "none" gives no steps.
export function compileCanvasFilter(text) {
  const source = String(text ?? '').trim();
  const steps = [];
  if (source === '' || source === 'none') return steps;
  const re = /\s*([a-z-]+)\(([^()]*)\)\s*/gy;
  let at = 0;
  for (let m = re.exec(source); m; m = re.exec(source)) {
    at = re.lastIndex;
    const fn = m[1];
    const a = parseAmount(fn, m[2]);
    switch (fn) {
      case 'brightness': steps.push(tableStep(a, 0)); break;
      case 'contrast': steps.push(tableStep(a, 0.5 - 0.5 * a)); break;
      case 'saturate': steps.push({ kind: 'matrix', m: saturateMatrix(a) }); break;
      case 'grayscale': steps.push({ kind: 'matrix', m: grayscaleMatrix(a) }); break;
      case 'sepia': steps.push({ kind: 'matrix', m: sepiaMatrix(a) }); break;
      case 'hue-rotate': steps.push({ kind: 'matrix', m: hueRotateMatrix(a) }); break;
      case 'blur': if (a > 0) steps.push({ kind: 'blur', sigma: a }); break;
      default: throw new Error(`the filter ${fn}() cannot be applied here`);
    }
  }
  if (at !== source.length) throw new Error(`cannot read the filter list "${source}"`);
  return merge(steps);
}

function tableStep(slope, intercept) {
  const t = transferTable(slope, intercept);
  return { kind: 'table', tables: [t, t, t] };
}

function merge(steps) {
  const out = [];
  for (const step of steps) {
    const last = out[out.length - 1];
    if (last?.kind === 'table' && step.kind === 'table') {
      // tables already clip, so one after another is one table
      last.tables = last.tables.map((t, c) => t.map((v) => step.tables[c][v]));
    } else if (last?.kind === 'matrix' && step.kind === 'matrix' && staysInRange(last.m)) {
      last.m = multiply(step.m, last.m);
    } else {
      out.push(step.kind === 'matrix' ? { kind: 'matrix', m: [...step.m] } : step);
    }
  }
  return out;
}

// How far a blur in the steps spreads colour past the picture, in pixels.
export function filterSpread(steps) {
  return Math.ceil(steps.reduce((n, s) => n + (s.kind === 'blur' ? 3 * s.sigma : 0), 0));
}

// The largest blur of the steps (0 without one).
export const largestBlur = (steps) => steps.reduce((n, s) => Math.max(n, s.kind === 'blur' ? s.sigma : 0), 0);

// The steps of a blur at 1/k of the size: the same look on a picture drawn k times smaller.
export const scaledSteps = (steps, k) => steps.map((s) => (s.kind === 'blur' ? { kind: 'blur', sigma: s.sigma / k } : s));

// A colour run as passes over the pixels: a matrix pass takes the table before it and the one
// after it along, and works in 16.16 fixed point from nine tables of channel × coefficient.
function colourPasses(run) {
  const passes = [];
  for (const step of run) {
    const last = passes[passes.length - 1];
    if (step.kind === 'table') {
      if (last?.m && !last.post) last.post = step.tables;
      else passes.push({ pre: step.tables, m: null, post: null });
    } else if (last && !last.m) {
      last.m = step.m;
    } else {
      passes.push({ pre: null, m: step.m, post: null });
    }
  }
  return passes;
}

const IDENTITY = Uint8Array.from({ length: 256 }, (_, i) => i);

function tablePass(u, tables) {
  const [tr, tg, tb] = tables;
  for (let i = 0; i < u.length; i++) {
    const p = u[i];
    u[i] = (p & 0xff000000) | (tb[(p >>> 16) & 255] << 16) | (tg[(p >>> 8) & 255] << 8) | tr[p & 255];
  }
}

function matrixPass(u, pre, m, post) {
  const k = (coef, c) => Int32Array.from({ length: 256 }, (_, v) => Math.round(coef * (pre ? pre[c][v] : v) * 65536));
  const r0 = k(m[0], 0), r1 = k(m[1], 1), r2 = k(m[2], 2);
  const g0 = k(m[3], 0), g1 = k(m[4], 1), g2 = k(m[5], 2);
  const b0 = k(m[6], 0), b1 = k(m[7], 1), b2 = k(m[8], 2);
  const [pr, pg, pb] = post ?? [IDENTITY, IDENTITY, IDENTITY];
  for (let i = 0; i < u.length; i++) {
    const p = u[i];
    const r = p & 255, g = (p >>> 8) & 255, b = (p >>> 16) & 255;
    let R = (r0[r] + r1[g] + r2[b] + 32768) >> 16;
    let G = (g0[r] + g1[g] + g2[b] + 32768) >> 16;
    let B = (b0[r] + b1[g] + b2[b] + 32768) >> 16;
    R = R < 0 ? 0 : R > 255 ? 255 : R;
    G = G < 0 ? 0 : G > 255 ? 255 : G;
    B = B < 0 ? 0 : B > 255 ? 255 : B;
    u[i] = (p & 0xff000000) | (pb[B] << 16) | (pg[G] << 8) | pr[R];
  }
}

// Pixels as one 32-bit word each (little-endian: red in the low byte).
const words = (data) => new Uint32Array(data.buffer, data.byteOffset, data.byteLength >> 2);

function applyColour(data, run) {
  const u = words(data);
  for (const pass of colourPasses(run)) {
    if (pass.m) matrixPass(u, pass.pre, pass.m, pass.post);
    else tablePass(u, pass.pre);
  }
}

// Box blurs along the rows of `src` (premultiplied, 4 channels as Int32), written transposed
// into `dst`, so that calling it twice blurs both ways with rows read in order. Window
// [x-lo, x+hi]; outside the picture is transparent.
function boxRowsTransposed(src, dst, width, height, lo, hi) {
  const scale = 1 / (lo + hi + 1);
  for (let y = 0; y < height; y++) {
    const row = y * width * 4;
    let s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (let x = 0; x <= hi && x < width; x++) {
      const j = row + 4 * x;
      s0 += src[j]; s1 += src[j + 1]; s2 += src[j + 2]; s3 += src[j + 3];
    }
    for (let x = 0; x < width; x++) {
      const o = (x * height + y) * 4;
      dst[o] = s0 * scale; dst[o + 1] = s1 * scale; dst[o + 2] = s2 * scale; dst[o + 3] = s3 * scale;
      const add = x + hi + 1;
      if (add < width) {
        const j = row + 4 * add;
        s0 += src[j]; s1 += src[j + 1]; s2 += src[j + 2]; s3 += src[j + 3];
      }
      const drop = x - lo;
      if (drop >= 0) {
        const j = row + 4 * drop;
        s0 -= src[j]; s1 -= src[j + 1]; s2 -= src[j + 2]; s3 -= src[j + 3];
      }
    }
  }
}

// The three windows that stand for a Gaussian of this deviation.
function boxWindows(sigma) {
  const d = Math.floor((sigma * 3 * Math.sqrt(2 * Math.PI)) / 4 + 0.5);
  if (d <= 1) return [];
  if (d % 2 === 1) {
    const h = (d - 1) / 2;
    return [[h, h], [h, h], [h, h]];
  }
  const h = d / 2;
  return [[h, h - 1], [h - 1, h], [h, h]];
}

function blur(image, sigma) {
  const { data, width, height } = image;
  const windows = boxWindows(sigma);
  if (!windows.length) return;
  const n = width * height * 4;
  // premultiplied, so transparent pixels bring no colour in
  let a = new Float32Array(n);
  for (let i = 0; i < n; i += 4) {
    const alpha = data[i + 3] / 255;
    a[i] = data[i] * alpha; a[i + 1] = data[i + 1] * alpha; a[i + 2] = data[i + 2] * alpha; a[i + 3] = data[i + 3];
  }
  let b = new Float32Array(n);
  // each window along the rows, then (transposed) along the columns, and back
  for (const [lo, hi] of windows) {
    boxRowsTransposed(a, b, width, height, lo, hi);
    boxRowsTransposed(b, a, height, width, lo, hi);
  }
  for (let i = 0; i < n; i += 4) {
    const alpha = a[i + 3];
    const k = alpha > 0.5 ? 255 / alpha : 0;
    data[i] = a[i] * k; data[i + 1] = a[i + 1] * k; data[i + 2] = a[i + 2] * k; data[i + 3] = alpha;
  }
}

// Applies compiled steps to RGBA pixels in place ({ data: Uint8ClampedArray, width, height },
// as ImageData is: not premultiplied).
export function applyCanvasFilter(image, steps) {
  let run = [];
  const flush = () => {
    if (run.length) applyColour(image.data, run);
    run = [];
  };
  for (const step of steps) {
    if (step.kind === 'blur') {
      flush();
      blur(image, step.sigma);
    } else {
      run.push(step);
    }
  }
  flush();
}

// A scratch canvas of the page's, reused from frame to frame.
let scratch = null;

// Draws `source` into the rectangle (x, y, w, h) of `ctx` through the compiled steps: the picture
// is drawn onto a scratch canvas with room around it for the blur to spread into, filtered there
// and drawn on with the context's transform and alpha. A strong blur works on a picture drawn
// 2 or 4 times smaller, which a blur that wide cannot tell apart and which keeps it quick.
export function drawFilteredImage(ctx, source, x, y, w, h, steps) {
  const sigma = largestBlur(steps);
  const k = sigma >= 6 ? 4 : sigma >= 2 ? 2 : 1;
  const own = k === 1 ? steps : scaledSteps(steps, k);
  const iw = Math.max(1, Math.round(w / k));
  const ih = Math.max(1, Math.round(h / k));
  const pad = filterSpread(own);
  scratch ??= document.createElement('canvas').getContext('2d', { willReadFrequently: true });
  const sc = scratch;
  if (sc.canvas.width !== iw + 2 * pad || sc.canvas.height !== ih + 2 * pad) {
    sc.canvas.width = iw + 2 * pad;
    sc.canvas.height = ih + 2 * pad;
  } else {
    sc.clearRect(0, 0, sc.canvas.width, sc.canvas.height);
  }
  sc.drawImage(source, pad, pad, iw, ih);
  const image = sc.getImageData(0, 0, sc.canvas.width, sc.canvas.height);
  applyCanvasFilter(image, own);
  sc.putImageData(image, 0, 0);
  const sx = w / iw;
  const sy = h / ih;
  ctx.drawImage(sc.canvas, x - pad * sx, y - pad * sy, sc.canvas.width * sx, sc.canvas.height * sy);
}
