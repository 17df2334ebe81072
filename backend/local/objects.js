// The storage service of the "pelko-media" bucket: uploads into each user's own folder, their
// replacement and removal, and public reads with their length and byte ranges, served as media.
'use strict';
const crypto = require('node:crypto');
const { storageError } = require('./replies.js');

// The bucket's file size limit: a clip of the upload limit fits.
const MAX_OBJECT_BYTES = 52428800;
const PUBLIC_OBJECTS = '/storage/v1/object/public/';
const INVALID_KEY = storageError('400', 'InvalidKey', 'Invalid key');

// Types a public read lets the browser show: what players and image elements play. Anything else,
// and SVG (an image that runs script), goes as a download, so stored HTML never runs as a page of
// the backend's origin; whatever was stored, by this version or an earlier one.
const MEDIA = /^(?:video|audio|image)\/[a-z0-9][a-z0-9.+-]*$/;
function mediaHeaders(type) {
  const essence = String(type).split(';')[0].trim().toLowerCase();
  const shown = MEDIA.test(essence) && !essence.includes('svg');
  return { 'Content-Type': type, 'X-Content-Type-Options': 'nosniff', ...(shown ? {} : { 'Content-Disposition': 'attachment' }) };
}

// The part of an object of `size` bytes a request asks for: all of it, one byte range (players
// ask for ranges), or none (416).
function byteRange(req, size, type) {
  const headers = { ...mediaHeaders(type), 'Accept-Ranges': 'bytes' };
  const m = /^bytes=(\d*)-(\d*)$/.exec(String(req.headers.range || ''));
  if (!m || (!m[1] && !m[2])) return { status: 200, start: 0, end: size - 1, headers };
  const start = m[1] ? Number(m[1]) : Math.max(0, size - Number(m[2]));
  const end = m[1] && m[2] ? Math.min(Number(m[2]), size - 1) : size - 1;
  if (start >= size || start > end) return { status: 416, headers: { ...headers, 'Content-Range': `bytes */${size}` } };
  return { status: 206, start, end, headers: { ...headers, 'Content-Range': `bytes ${start}-${end}/${size}` } };
}

// An object's name from its escaped form in a path; null when an escape is malformed.
function objectName(escaped) {
  try {
    return decodeURIComponent(escaped);
  } catch {
    return null;
  }
}

// `caller(req)` names who asks; `dropRest(req)` drops a body that will not be used.
function createObjects({ store, caller, dropRest }) {
  async function route(req, url) {
    const pub = /^\/storage\/v1\/object\/public\/pelko-media\/(.+)$/.exec(url.pathname);
    if (pub && (req.method === 'GET' || req.method === 'HEAD')) {
      const name = objectName(pub[1]);
      if (name === null) return INVALID_KEY;
      const entry = store.object(name);
      if (!entry) return storageError('404', 'not_found', 'Object not found');
      const part = byteRange(req, entry.size, entry.type);
      if (part.status === 416) return [416, Buffer.alloc(0), part.headers];
      const headers = { ...part.headers, 'Content-Length': part.end - part.start + 1 };
      if (req.method === 'HEAD' || !entry.size) return [part.status, null, headers];
      return [part.status, store.readObject(entry, part.start, part.end), headers];
    }
    const m = /^\/storage\/v1\/object\/pelko-media\/(.+)$/.exec(url.pathname);
    if (!m || !['POST', 'PUT', 'DELETE'].includes(req.method)) return [404, { statusCode: '404', error: 'not_found', message: 'Not Found' }];
    const name = objectName(m[1]);
    // Every part of the name names something: "<uid>/" or "<uid>//x" is no object's name.
    if (name === null || name.split('/').some((part) => !part)) return INVALID_KEY;
    const who = caller(req);
    const denied = storageError('403', 'Unauthorized', who.expired ? 'jwt expired' : 'new row violates row-level security policy');
    if (!who.uid || name.split('/')[0] !== who.uid || name.includes('..')) return denied;
    if (req.method === 'DELETE') {
      store.removeObject(name);
      return [200, { message: 'Successfully deleted' }];
    }
    const taken = () => store.object(name) && req.method === 'POST' && req.headers['x-upsert'] !== 'true';
    const duplicate = storageError('409', 'Duplicate', 'The resource already exists');
    if (taken()) return duplicate;
    const received = await store.receive(req, MAX_OBJECT_BYTES, dropRest);
    if (received.tooLarge) {
      return [413, { statusCode: '413', error: 'Payload too large', message: 'The object exceeded the maximum allowed size' }];
    }
    if (received.cut) return null;
    if (taken()) {
      store.discard(received.file);
      return duplicate;
    }
    store.keepObject(name, received, req.headers['content-type'] || 'application/octet-stream');
    return [200, { Key: `pelko-media/${name}`, Id: crypto.randomUUID() }];
  }

  return { route };
}

module.exports = { createObjects, MAX_OBJECT_BYTES, PUBLIC_OBJECTS };
