// The REST service: selects with columns and embeds, filters, order and paging; inserts, updates
// and deletes under each table's owner rule and the hosted schema's constraints.
'use strict';
const { TABLES, COLUMNS, CHILDREN, ROW_DEFAULTS, rowKey } = require('./tables.js');
const { pgError } = require('./replies.js');

// "*,author:profiles!fkey(*),post_likes(user_id)" -> [{column} | {embed: {alias, target, hint, children}}]
function parseSelectItems(text) {
  const items = [];
  let i = 0;
  const readItem = () => {
    const start = i;
    while (i < text.length && !',()'.includes(text[i])) i += 1;
    const head = text.slice(start, i).trim();
    if (text[i] !== '(') return { column: head };
    i += 1;
    const children = readList();
    if (text[i] !== ')') throw new Error('unbalanced');
    i += 1;
    const m = /^(?:(\w+):)?(\w+)(?:!(\w+))?$/.exec(head);
    if (!m) throw new Error(`bad embed ${head}`);
    return { embed: { alias: m[1] || null, target: m[2], hint: m[3] || null, children } };
  };
  const readList = () => {
    const list = [readItem()];
    while (text[i] === ',') {
      i += 1;
      list.push(readItem());
    }
    return list;
  };
  items.push(...readList());
  if (i !== text.length) throw new Error('trailing text');
  return items;
}

// A select checked against the schema: unknown columns and relationships fail as PostgREST does.
function parseSelect(table, text) {
  let items;
  try {
    items = parseSelectItems(text);
  } catch {
    return { error: pgError(400, 'PGRST100', `"failed to parse select parameter (${text})"`) };
  }
  const check = (tbl, list) => {
    for (const item of list) {
      if (item.column !== undefined) {
        if (item.column !== '*' && !COLUMNS[tbl].includes(item.column)) {
          return { error: pgError(400, '42703', `column ${tbl}.${item.column} does not exist`) };
        }
        continue;
      }
      const { target, hint, children } = item.embed;
      const viaRef = target === 'profiles' && Object.values(TABLES[tbl].refs || {}).some((f) => !hint || f === hint);
      const child = (CHILDREN[tbl] || []).includes(target) && !hint;
      if (!viaRef && !child) {
        return { error: pgError(400, 'PGRST200', `Could not find a relationship between '${tbl}' and '${target}' in the schema cache`) };
      }
      const inner = check(target, children);
      if (inner) return inner;
    }
    return null;
  };
  return check(table, items) || { items };
}

function matches(row, filters) {
  return filters.every(([col, op, value]) => {
    const v = row[col] === undefined || row[col] === null ? null : String(row[col]);
    if (op === 'eq') return v === value;
    if (op === 'neq') return v !== value;
    if (op === 'in') return value.replace(/^\(|\)$/g, '').split(',').map((s) => s.replace(/^"|"$/g, '')).includes(v);
    if (op === 'is') return value === 'null' ? v === null : String(row[col]) === value;
    if (op === 'gt') return v !== null && v > value;
    if (op === 'lt') return v !== null && v < value;
    return false;
  });
}

// `caller(req)` names who asks: {uid}, {uid: null}, {invalid} or {expired}.
function createRows({ store, caller }) {
  const rowsOf = (table) => [...store.get(table).values()];

  // Whether the caller `uid` may read a row of `table`: private rows are their owner's only.
  const readable = (table, row, uid) => !TABLES[table].privateRead || (uid && row[TABLES[table].owner] === uid);

  // A row shaped by a parsed select: its columns ("*" or a list) and its embeds, each a profile
  // through a named foreign key or the child rows of a post, read under the rule of their table.
  function shape(table, row, items, uid) {
    const out = {};
    for (const item of items) {
      if (item.column === '*') Object.assign(out, row);
      else if (item.column) out[item.column] = row[item.column] ?? null;
    }
    for (const item of items) {
      if (!item.embed) continue;
      const { alias, target, hint, children } = item.embed;
      const ref = Object.entries(TABLES[table].refs || {}).find(([, fkey]) => target === 'profiles' && (!hint || hint === fkey));
      if (ref) {
        const profile = store.get('profiles').get(rowKey('profiles', { id: row[ref[0]] }));
        out[alias || target] = profile ? shape('profiles', profile, children, uid) : null;
      } else {
        out[alias || target] = rowsOf(target).filter((c) => c.post_id === row.id && readable(target, c, uid))
          .map((c) => shape(target, c, children, uid));
      }
    }
    return out;
  }

  // Constraints the hosted schema has: keys, unique usernames, foreign keys, comment length.
  function check(table, spec, row, replacing) {
    const others = rowsOf(table).filter((r) => r !== replacing);
    const keyText = (r) => spec.key.map((k) => r[k]).join(', ');
    if (others.some((r) => keyText(r) === keyText(row))) {
      return pgError(409, '23505', `duplicate key value violates unique constraint "${table}_pkey"`,
        `Key (${spec.key.join(', ')})=(${keyText(row)}) already exists.`);
    }
    for (const [col, name] of spec.unique || []) {
      if (row[col] != null && others.some((r) => r[col] === row[col])) {
        return pgError(409, '23505', `duplicate key value violates unique constraint "${name}"`,
          `Key (${col})=(${row[col]}) already exists.`);
      }
    }
    for (const [col, name] of Object.entries(spec.refs || {})) {
      if (!store.get('profiles').has(rowKey('profiles', { id: row[col] }))) {
        return pgError(409, '23503', `insert or update on table "${table}" violates foreign key constraint "${name}"`);
      }
    }
    if (table === 'post_comments' && String(row.body || '').length > 320) {
      return pgError(400, '23514', 'new row for relation "post_comments" violates check constraint "post_comments_body_check"');
    }
    return null;
  }

  function route(req, url, body) {
    const table = url.pathname.slice('/rest/v1/'.length);
    const spec = TABLES[table];
    if (!spec) return pgError(404, 'PGRST205', `Could not find the table 'public.${table}' in the schema cache`);
    const who = caller(req);
    if (who.invalid || who.expired) return [401, { code: 'PGRST301', details: null, hint: null, message: who.expired ? 'JWT expired' : 'JWSError JWSInvalidSignature' }];
    const filters = [];
    for (const [k, v] of url.searchParams) {
      if (['select', 'order', 'limit', 'offset', 'on_conflict'].includes(k)) continue;
      const dot = v.indexOf('.');
      filters.push([k, v.slice(0, dot), decodeURIComponent(v.slice(dot + 1))]);
    }
    const prefer = String(req.headers.prefer || '');
    const single = String(req.headers.accept || '').includes('application/vnd.pgrst.object+json');
    const own = (r) => who.uid && r[spec.owner] === who.uid;
    const denied = () => pgError(403, '42501', `new row violates row-level security policy for table "${table}"`);
    const reply = (rows) => {
      if (single) {
        if (rows.length !== 1) return pgError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned', `The result contains ${rows.length} rows`);
        return [200, rows[0]];
      }
      return [200, rows];
    };

    if (req.method === 'GET') {
      let rows = rowsOf(table).filter((r) => readable(table, r, who.uid) && matches(r, filters));
      const order = url.searchParams.get('order');
      if (order) {
        const [col, dir] = order.split('.');
        rows = rows.sort((a, b) => (a[col] < b[col] ? -1 : a[col] > b[col] ? 1 : 0) * (dir === 'desc' ? -1 : 1));
      }
      const offset = Number(url.searchParams.get('offset') || 0);
      const limit = url.searchParams.has('limit') ? Number(url.searchParams.get('limit')) : Infinity;
      rows = rows.slice(offset, offset + limit);
      const parsed = parseSelect(table, url.searchParams.get('select') || '*');
      if (parsed.error) return parsed.error;
      return reply(rows.map((r) => shape(table, r, parsed.items, who.uid)));
    }
    if (req.method === 'POST') {
      const incoming = Array.isArray(body) ? body : [body];
      const made = [];
      for (const item of incoming) {
        const row = { ...ROW_DEFAULTS[table](), ...item };
        if (!who.uid || row[spec.owner] !== who.uid) return denied();
        const problem = check(table, spec, row, null);
        if (problem) return problem;
        made.push(row);
      }
      store.commit(made.map((row) => [table, rowKey(table, row), row]));
      return prefer.includes('return=representation') ? [201, single ? made[0] : made] : [201, null];
    }
    if (req.method === 'PATCH') {
      const targets = rowsOf(table).filter((r) => own(r) && matches(r, filters));
      const changed = [];
      for (const r of targets) {
        const next = { ...r, ...body };
        if (next[spec.owner] !== who.uid) return denied();
        const problem = check(table, spec, next, r);
        if (problem) return problem;
        changed.push([r, next]);
      }
      const ops = [];
      for (const [r, next] of changed) {
        const before = rowKey(table, r);
        const after = rowKey(table, next);
        if (before !== after) ops.push([table, before]);
        ops.push([table, after, next]);
      }
      store.commit(ops);
      return prefer.includes('return=representation') ? reply(changed.map(([, next]) => next)) : [204, null];
    }
    if (req.method === 'DELETE') {
      const gone = rowsOf(table).filter((r) => own(r) && matches(r, filters));
      const ops = gone.map((r) => [table, rowKey(table, r)]);
      if (table === 'social_posts') {
        // the post's likes, comments and bookmarks go with it
        const ids = new Set(gone.map((r) => r.id));
        for (const child of CHILDREN.social_posts) {
          for (const r of rowsOf(child)) if (ids.has(r.post_id)) ops.push([child, rowKey(child, r)]);
        }
      }
      store.commit(ops);
      return prefer.includes('return=representation') ? reply(gone) : [204, null];
    }
    return pgError(405, 'PGRST105', 'Method not allowed');
  }

  return { route };
}

module.exports = { createRows };
