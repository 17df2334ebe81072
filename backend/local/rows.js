// The REST service: selects with columns and embeds, filters, order and paging; inserts, updates
// and deletes under each table's policies and the hosted schema's constraints. A write is all or
// nothing: every row is checked, and the count an Accept asks for, before one change is made.
'use strict';
const { TABLES, COLUMNS, REFERRERS, ROW_DEFAULTS, hasColumn, rowKey } = require('./tables.js');
const { readColumn, readFilterValue, orderOf, typeName } = require('./columns.js');
const { pgError } = require('./replies.js');
const { isRecord, numberText } = require('./json.js');

// Embeds nest a level or two; a select nested deeper is refused before it is walked.
const MAX_SELECT_DEPTH = 8;
const FILTERS = ['eq', 'neq', 'in', 'is', 'gt', 'lt'];
const NOT_FILTERS = ['select', 'order', 'limit', 'offset', 'on_conflict', 'columns'];
// What one reply may hold. The page's heaviest read is the feed: 50 posts, each with its author,
// its likes and its comments with their authors. A busy feed (every post with 100 likes and 50
// comments) is 50 x (1 + 100 + 2 x 50) + 50 = 10,100 rows and about 2 MB of JSON; the bounds leave
// that five times over in rows and four times in bytes. A reply past them would hold the backend
// for seconds and grow it by gigabytes (a chain of embeds multiplies its rows at every level): it
// is refused, as the hosted service refuses a result past its limits (54000, answered 413), before
// more of it is built. Bytes are counted as the characters of the rows' JSON text.
const MAX_REPLY_ROWS = 50000;
const MAX_REPLY_BYTES = 8 * 1024 * 1024;
const TOO_LARGE = pgError(413, '54000', `the reply would hold more than ${MAX_REPLY_ROWS} rows or ${MAX_REPLY_BYTES / 1048576} MB`,
  'Select fewer rows or embeds, or page with limit and offset.');
// Thrown from within a shaping that went past its budget.
class TooLarge extends Error {}
// How long a read builds its reply before other requests are answered.
const SLICE_MS = 10;

// "*,author:profiles!fkey(*),post_likes(user_id)" -> [{column} | {embed: {alias, target, hint, children}}]
function parseSelectItems(text) {
  let i = 0;
  const readItem = (depth) => {
    const start = i;
    while (i < text.length && !',()'.includes(text[i])) i += 1;
    const head = text.slice(start, i).trim();
    if (text[i] !== '(') return { column: head };
    if (depth >= MAX_SELECT_DEPTH) throw new Error('too deep');
    i += 1;
    const children = readList(depth + 1);
    if (text[i] !== ')') throw new Error('unbalanced');
    i += 1;
    const m = /^(?:(\w+):)?(\w+)(?:!(\w+))?$/.exec(head);
    if (!m) throw new Error(`bad embed ${head}`);
    return { embed: { alias: m[1] || null, target: m[2], hint: m[3] || null, children } };
  };
  const readList = (depth) => {
    const list = [readItem(depth)];
    while (text[i] === ',') {
      i += 1;
      list.push(readItem(depth));
    }
    return list;
  };
  const items = readList(0);
  if (i !== text.length) throw new Error('trailing text');
  return items;
}

// The foreign keys that join `from` to `target` (with the constraint `hint` when one is named):
// {column, up} where up means `from` names a row of `target`, else rows of `target` name it.
function relations(from, target, hint) {
  const named = (constraint) => !hint || hint === constraint;
  return [
    ...Object.entries(TABLES[from].refs || {}).filter(([, [to, constraint]]) => to === target && named(constraint))
      .map(([column]) => ({ column, up: true })),
    ...REFERRERS[from].filter(([by, , constraint]) => by === target && named(constraint)).map(([, column]) => ({ column, up: false })),
  ];
}

// A select checked against the schema: unknown columns and relationships fail as PostgREST does;
// each embed learns the key it follows.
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
        if (item.column !== '*' && !hasColumn(tbl, item.column)) {
          return { error: pgError(400, '42703', `column ${tbl}.${item.column} does not exist`) };
        }
        continue;
      }
      const { target, hint, children } = item.embed;
      const found = Object.hasOwn(TABLES, target) ? relations(tbl, target, hint) : [];
      if (found.length > 1) {
        return { error: pgError(300, 'PGRST201', `Could not embed because more than one relationship was found for '${tbl}' and '${target}'`) };
      }
      if (!found.length) {
        return { error: pgError(400, 'PGRST200', `Could not find a relationship between '${tbl}' and '${target}' in the schema cache`) };
      }
      item.embed.via = found[0];
      const inner = check(target, children);
      if (inner) return inner;
    }
    return null;
  };
  return check(table, items) || { items };
}

// A filter's value read as its column's type: {test(stored value)} or {error}. "is" takes null,
// true, false and unknown, the last three for a boolean column only.
const IS_WORDS = { null: null, true: true, false: false, unknown: null };
function readFilter(table, column, op, text) {
  const type = COLUMNS[table][column];
  if (op === 'is') {
    if (!Object.hasOwn(IS_WORDS, text)) return { error: pgError(400, 'PGRST100', `"failed to parse filter (is.${text})"`) };
    if (text !== 'null' && !type.startsWith('boolean')) {
      return { error: pgError(400, '42804', `argument of IS ${text.toUpperCase()} must be type boolean, not type ${typeName(type)}`) };
    }
    const wanted = IS_WORDS[text];
    return { test: (v) => (v ?? null) === wanted };
  }
  const { key, compare } = orderOf(type);
  const texts = op === 'in' ? text.replace(/^\(|\)$/g, '').split(',').map((s) => s.replace(/^"|"$/g, '')) : [text];
  const values = [];
  for (const item of texts) {
    const read = readFilterValue(type, item);
    if (read.error) return { error: pgError(400, read.error.code, read.error.message, read.error.details ?? null) };
    values.push(read.value);
  }
  const [value] = values;
  const holds = { eq: (o) => o === 0, neq: (o) => o !== 0, gt: (o) => o > 0, lt: (o) => o < 0 }[op];
  return { test: (stored) => {
    const k = stored === null || stored === undefined ? undefined : key(stored);
    if (k === undefined) return false;
    return op === 'in' ? values.some((v) => compare(k, v) === 0) : holds(compare(k, value));
  } };
}

// The query's filters, order and paging checked against the table: {filters (tests of a row),
// order, offset, limit} or {error}.
function parseQuery(table, params) {
  const unknown = (column) => pgError(400, '42703', `column ${table}.${column} does not exist`);
  const filters = [];
  for (const [column, text] of params) {
    if (NOT_FILTERS.includes(column)) continue;
    if (!hasColumn(table, column)) return { error: unknown(column) };
    const dot = text.indexOf('.');
    const op = text.slice(0, dot);
    if (dot < 0 || !FILTERS.includes(op)) return { error: pgError(400, 'PGRST100', `"failed to parse filter (${text})"`) };
    const filter = readFilter(table, column, op, text.slice(dot + 1));
    if (filter.error) return filter;
    filters.push((row) => filter.test(row[column]));
  }
  let order = null;
  if (params.has('order')) {
    const [column, direction = 'asc'] = params.get('order').split('.');
    if (!hasColumn(table, column)) return { error: unknown(column) };
    if (!['asc', 'desc'].includes(direction)) return { error: pgError(400, 'PGRST100', `"failed to parse order (${params.get('order')})"`) };
    order = [column, direction === 'desc' ? -1 : 1];
  }
  const paging = {};
  for (const name of ['offset', 'limit']) {
    const text = params.get(name);
    if (text !== null && !/^\d+$/.test(text)) return { error: pgError(400, 'PGRST100', `"failed to parse ${name} (${text})"`) };
    paging[name] = text === null ? null : Number(text);
  }
  return { filters, order, offset: paging.offset ?? 0, limit: paging.limit ?? Infinity };
}

const matches = (row, filters) => filters.every((test) => test(row));

// Rows ordered by a column as PostgreSQL orders its type: nulls last going up, first going down.
function sortRows(table, rows, [column, direction]) {
  const { key, compare } = orderOf(COLUMNS[table][column]);
  const keyed = rows.map((row) => [row[column] === null || row[column] === undefined ? undefined : key(row[column]), row]);
  keyed.sort(([a], [b]) => (a === undefined ? (b === undefined ? 0 : 1) : b === undefined ? -1 : compare(a, b)) * direction);
  return keyed.map(([, row]) => row);
}

// A request's rows as PostgREST takes them: objects (a list of them where `many`), all with one
// set of keys, every key a column of the table. {items} or {error}.
function bodyRows(table, body, many) {
  const items = many && Array.isArray(body) ? body : [body];
  if (!items.every(isRecord)) return { error: pgError(400, 'PGRST102', 'Empty or invalid json') };
  const keys = items.length ? Object.keys(items[0]) : [];
  const same = (item) => Object.keys(item).length === keys.length && keys.every((k) => Object.hasOwn(item, k));
  if (!items.every(same)) return { error: pgError(400, 'PGRST102', 'All object keys must match') };
  const unknown = keys.find((k) => !hasColumn(table, k));
  if (unknown !== undefined) return { error: pgError(400, 'PGRST204', `Could not find the '${unknown}' column of '${table}' in the schema cache`) };
  return { items };
}

// The rows' values read into their columns' types: {rows} or {error}.
function typedRows(table, items) {
  const rows = [];
  for (const item of items) {
    const row = {};
    for (const [k, v] of Object.entries(item)) {
      const read = readColumn(COLUMNS[table][k], v, numberText(item, k));
      if (read.error) return { error: pgError(400, read.error.code, read.error.message, read.error.details ?? null) };
      row[k] = read.value;
    }
    rows.push(row);
  }
  return { rows };
}

const keyText = (table, row) => TABLES[table].key.map((k) => row[k]).join(', ');

// `caller(req)` names who asks: {uid}, {uid: null}, {invalid}, {expired} or {gone}.
function createRows({ store, caller }) {
  const rowsOf = (table) => [...store.get(table).values()];
  const present = (table, id) => store.get(table).has(rowKey(table, { id }));

  // Whether the caller `uid` may read a row of `table`: private rows are their owner's only.
  const readable = (table, row, uid) => !TABLES[table].privateRead || (uid && row[TABLES[table].owner] === uid);

  // What a reply may still hold: `spend(row)` counts a row of it and its own columns' JSON text
  // (each value's characters, and room for its name and punctuation: counted, not made), and
  // throws TooLarge past either bound.
  function budget() {
    let rows = MAX_REPLY_ROWS;
    let bytes = MAX_REPLY_BYTES;
    return (row) => {
      rows -= 1;
      for (const column in row) {
        const value = row[column];
        bytes -= column.length + 6 + (typeof value === 'string' ? value.length
          : typeof value === 'object' && value !== null ? JSON.stringify(value).length : 16);
      }
      if (rows < 0 || bytes < 0) throw new TooLarge();
    };
  }

  // The rows of `target` whose `column` names each key, indexed once per read: an embed looks up
  // its rows instead of going through the whole table for every row it is embedded in.
  function referrers(index, target, column) {
    const name = `${target}.${column}`;
    if (!index.has(name)) {
      const byKey = new Map();
      for (const row of store.get(target).values()) {
        const list = byKey.get(row[column]);
        if (list) list.push(row);
        else byKey.set(row[column], [row]);
      }
      index.set(name, byKey);
    }
    return index.get(name);
  }

  // The rows an embed of `target` holds for `row`, as the caller `read.uid` may read them: the row
  // its foreign key names, or the rows that name it.
  function embedded(row, { target, via }, read) {
    if (via.up) {
      const named = store.get(target).get(rowKey(target, { id: row[via.column] }));
      return named && readable(target, named, read.uid) ? [named] : [];
    }
    const naming = referrers(read.index, target, via.column).get(row.id) || [];
    return TABLES[target].privateRead ? naming.filter((c) => readable(target, c, read.uid)) : naming;
  }

  // Counts the rows a select of `rows` holds, embeds included, without building them: throws
  // TooLarge as soon as they are more than one reply holds.
  function count(rows, items, read) {
    read.rows -= rows.length;
    if (read.rows < 0) throw new TooLarge();
    for (const item of items) {
      if (!item.embed) continue;
      for (const row of rows) count(embedded(row, item.embed, read), item.embed.children, read);
    }
  }

  // A row shaped by a parsed select: its columns ("*" or a list) and its embeds, the row one of
  // its foreign keys names or the rows that name it, read under the rule of their table. Each row
  // is paid for as it is shaped (`read.spend`), embeds included.
  function shape(table, row, items, read) {
    const out = {};
    for (const item of items) {
      if (item.column === '*') Object.assign(out, row);
      else if (item.column) out[item.column] = row[item.column] ?? null;
    }
    read.spend(out);
    for (const item of items) {
      if (!item.embed) continue;
      const { alias, target, children, via } = item.embed;
      const rows = embedded(row, item.embed, read).map((c) => shape(target, c, children, read));
      out[alias || target] = via.up ? rows[0] ?? null : rows;
    }
    return out;
  }

  // Written rows as a reply holds them: {rows}, or {error} when they are more than one reply holds.
  function writtenRows(rows) {
    const spend = budget();
    try {
      rows.forEach(spend);
      return { rows };
    } catch (error) {
      if (error instanceof TooLarge) return { error: TOO_LARGE };
      throw error;
    }
  }

  // The reply to a read: its rows shaped by the select, as JSON text (one object where `single`),
  // or the refusal of rows more than one reply holds. The rows are counted before any is built,
  // their bytes as they are built. Other requests are answered between rows: after each row
  // that ends a slice of SLICE_MS, the rest waits for the next turn of the event loop.
  async function readReply(table, rows, items, uid, single) {
    const read = { rows: MAX_REPLY_ROWS, spend: budget(), index: new Map(), uid };
    const texts = [];
    try {
      count(rows, items, read);
      let slice = performance.now();
      for (const row of rows) {
        texts.push(JSON.stringify(shape(table, row, items, read)));
        if (performance.now() - slice < SLICE_MS) continue;
        await new Promise((resolve) => setImmediate(resolve));
        slice = performance.now();
      }
    } catch (error) {
      if (error instanceof TooLarge) return TOO_LARGE;
      throw error;
    }
    return [200, Buffer.from(single ? texts[0] : `[${texts.join(',')}]`), { 'Content-Type': 'application/json; charset=utf-8' }];
  }

  // The table as a request's changes so far leave it: rows put and keys freed over the stored rows.
  function draft(table) {
    const stored = store.get(table);
    const put = new Map();
    const freed = new Set();
    return {
      has: (key) => put.has(key) || (stored.has(key) && !freed.has(key)),
      * rows() {
        for (const [key, row] of stored) if (!freed.has(key) && !put.has(key)) yield row;
        yield* put.values();
      },
      free(key) {
        freed.add(key);
        put.delete(key);
      },
      put: (key, row) => put.set(key, row),
      ops: () => [...[...freed].filter((key) => !put.has(key)).map((key) => [table, key]),
        ...[...put].map(([key, row]) => [table, key, row])],
    };
  }

  // Why a new version of a row breaks the schema, in the order PostgreSQL checks a row: the
  // policy's check, not-null columns, checks, unique keys among the rows of `current` (a draft).
  function rowProblem(table, row, uid, current) {
    const spec = TABLES[table];
    if (row[spec.owner] !== uid) return pgError(403, '42501', `new row violates row-level security policy for table "${table}"`);
    for (const [column, type] of Object.entries(COLUMNS[table])) {
      if (!type.endsWith('?') && (row[column] === null || row[column] === undefined)) {
        return pgError(400, '23502', `null value in column "${column}" of relation "${table}" violates not-null constraint`);
      }
    }
    for (const [name, holds] of spec.checks || []) {
      if (!holds(row)) return pgError(400, '23514', `new row for relation "${table}" violates check constraint "${name}"`);
    }
    if (current.has(rowKey(table, row))) {
      return pgError(409, '23505', `duplicate key value violates unique constraint "${table}_pkey"`,
        `Key (${spec.key.join(', ')})=(${keyText(table, row)}) already exists.`);
    }
    for (const [column, name] of spec.unique || []) {
      if (row[column] === null) continue;
      for (const other of current.rows()) {
        if (other[column] === row[column]) {
          return pgError(409, '23505', `duplicate key value violates unique constraint "${name}"`,
            `Key (${column})=(${row[column]}) already exists.`);
        }
      }
    }
    return null;
  }

  // The foreign keys of a written row, checked once every row is in (as PostgreSQL does at the end
  // of the statement): the rows it names must be there; a key it had before that others name must stay.
  function refProblem(table, row, before) {
    for (const [column, [to, name]] of Object.entries(TABLES[table].refs || {})) {
      if (before && before[column] === row[column]) continue;
      if (!present(to, row[column])) {
        return pgError(409, '23503', `insert or update on table "${table}" violates foreign key constraint "${name}"`,
          `Key (${column})=(${row[column]}) is not present in table "${to}".`);
      }
    }
    if (!before || before.id === row.id) return null;
    for (const [by, column, name] of REFERRERS[table]) {
      if (rowsOf(by).some((r) => r[column] === before.id)) {
        return pgError(409, '23503', `update or delete on table "${table}" violates foreign key constraint "${name}" on table "${by}"`,
          `Key (id)=(${before.id}) is still referenced from table "${by}".`);
      }
    }
    return null;
  }

  // The rows a delete takes: those asked for, and every row that names one of them, on down.
  function cascade(table, gone) {
    const ops = gone.map((r) => [table, rowKey(table, r)]);
    const ids = new Set(gone.map((r) => r.id));
    for (const [by, column] of REFERRERS[table]) {
      ops.push(...cascade(by, rowsOf(by).filter((r) => ids.has(r[column]))));
    }
    return ops;
  }

  function route(req, url, body) {
    const table = url.pathname.slice('/rest/v1/'.length);
    if (!Object.hasOwn(TABLES, table)) return pgError(404, 'PGRST205', `Could not find the table 'public.${table}' in the schema cache`);
    const spec = TABLES[table];
    const who = caller(req);
    if (who.invalid || who.expired || who.gone) {
      const why = who.expired ? 'JWT expired' : who.gone ? 'User from sub claim in JWT does not exist' : 'JWSError JWSInvalidSignature';
      return pgError(401, 'PGRST301', why);
    }
    const query = parseQuery(table, url.searchParams);
    if (query.error) return query.error;
    const prefer = String(req.headers.prefer || '');
    const representation = prefer.includes('return=representation');
    const single = String(req.headers.accept || '').includes('application/vnd.pgrst.object+json');
    // A single object asked for and another count found, or written rows asked for back that are
    // more than one reply holds: refused before anything changes.
    const countProblem = (rows) => (single && rows.length !== 1
      ? pgError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned', `The result contains ${rows.length} rows`) : null);
    const replyProblem = (rows) => countProblem(rows) || (representation && writtenRows(rows).error) || null;
    const reply = (status, rows) => [status, single ? rows[0] : rows];

    if (req.method === 'GET') {
      const parsed = parseSelect(table, url.searchParams.get('select') || '*');
      if (parsed.error) return parsed.error;
      let rows = rowsOf(table).filter((r) => readable(table, r, who.uid) && matches(r, query.filters));
      if (query.order) rows = sortRows(table, rows, query.order);
      rows = rows.slice(query.offset, query.offset + query.limit);
      return countProblem(rows) || readReply(table, rows, parsed.items, who.uid, single);
    }
    if (!['POST', 'PATCH', 'DELETE'].includes(req.method)) return pgError(405, 'PGRST105', 'Method not allowed');
    // The body is looked at first, then the grant (the anonymous role holds no write grant), then
    // its values' types.
    const shaped = req.method === 'DELETE' ? { items: [] } : bodyRows(table, body, req.method === 'POST');
    if (shaped.error) return shaped.error;
    if (!who.uid) return pgError(401, '42501', `permission denied for table ${table}`);
    const read = typedRows(table, shaped.items);
    if (read.error) return read.error;
    const own = (r) => r[spec.owner] === who.uid && matches(r, query.filters);
    const changes = draft(table);

    if (req.method === 'POST') {
      const written = read.rows.map((values) => ({ ...ROW_DEFAULTS[table](), ...values }));
      for (const row of written) {
        const problem = rowProblem(table, row, who.uid, changes);
        if (problem) return problem;
        changes.put(rowKey(table, row), row);
      }
      const refused = written.map((row) => refProblem(table, row, null)).find(Boolean) || replyProblem(written);
      if (refused) return refused;
      store.commit(changes.ops());
      return representation ? reply(201, written) : [201, null];
    }
    if (req.method === 'PATCH') {
      // Without an update policy no row is found to change.
      const targets = spec.update ? rowsOf(table).filter(own) : [];
      const written = [];
      for (const r of targets) {
        const next = { ...r, ...read.rows[0] };
        changes.free(rowKey(table, r));
        const problem = rowProblem(table, next, who.uid, changes);
        if (problem) return problem;
        changes.put(rowKey(table, next), next);
        written.push(next);
      }
      const refused = written.map((row, i) => refProblem(table, row, targets[i])).find(Boolean) || replyProblem(written);
      if (refused) return refused;
      store.commit(changes.ops());
      return representation ? reply(200, written) : [204, null];
    }
    // DELETE: without a delete policy no row is found to delete.
    const gone = spec.remove ? rowsOf(table).filter(own) : [];
    const refused = replyProblem(gone);
    if (refused) return refused;
    store.commit(cascade(table, gone));
    return representation ? reply(200, gone) : [204, null];
  }

  return { route };
}

module.exports = { createRows };
