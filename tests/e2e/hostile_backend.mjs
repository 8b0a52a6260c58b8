// A backend that answers each request as the request itself asks, some of
// the ways HTTP allows and some it does not, so that a client knows exactly
// which answer is its own: the target names the behaviour (see `targetFor`)
// and carries a tag the client chose, which comes back in the `X-Tag` field
// of every answer and, repeated, as its body. Its root, which the gateway
// checks before each relayed request, answers 200 with bodies of every
// framing and size, sometimes followed by surplus. What it does is
// deterministic from a seed: a request's answer from the seed and its
// target, the root's from the seed and how many root requests came before.
//
// What the client may count on, and what it may not:
// - Writes on one connection go through one queue, so bytes written later
//   (a delayed surplus) never land inside an answer written in pieces: a
//   surplus always lies between two answers.
// - A stray answer (`surplus=stray`) is a whole valid answer nobody asked
//   for, written in the same write as the last bytes of the answer before
//   it, so it is in the gateway's kernel before the gateway can have read
//   that answer's last byte (unless a TCP segment boundary falls exactly
//   between them, which the small last write makes unlikely). A gateway that
//   checks a connection is clean before it serves again never relays it.
// - A late surplus (`surplus=late`) comes a few milliseconds after its
//   answer, by which time the gateway may already have checked the
//   connection and sent it another request: no HTTP/1.1 intermediary can
//   tell a late unsolicited answer from the answer to that request. So it
//   is bytes that cannot be taken for an answer (never starting with
//   "HTTP/"): a gateway that reads them for an answer must fail that
//   exchange (a 502 or a cut connection), never relay them.
// - A body sent to HEAD or with 204 or 304 (`headBody`) is surplus of the
//   same kind: the tag's pattern, which no parser takes for an answer.
// - A close-delimited body is never cut short: its end is the connection's
//   end, so a cut would be indistinguishable from the whole body.
import net from 'node:net';
import { randomSource } from './request_generator.mjs';

// A request's answer, as its target names it.
//   status    200, 204 or 304
//   framing   length (Content-Length), chunked, close10 (an HTTP/1.0 answer
//             without length) or close11 (Connection: close, no length)
//   size      the body's length
//   surplus   none, stray or late (see above); never with a cut
//   cut       none, close or reset: the answer stops part way and the
//             connection is closed (FIN) or reset (RST)
//   early     answered as soon as the request's head is in, before its body
//   headBody  a HEAD, 204 or 304 answer is followed by its body anyway
export const defaults = { status: 200, framing: 'length', size: 0, surplus: 'none', cut: 'none', early: false, headBody: false };

export function targetFor(tag, behaviour) {
  const b = { ...defaults, ...behaviour };
  const query = [`st=${b.status}`, `f=${b.framing}`, `n=${b.size}`];
  if (b.surplus !== 'none') query.push(`x=${b.surplus}`);
  if (b.cut !== 'none') query.push(`cut=${b.cut}`);
  if (b.early) query.push('early=1');
  if (b.headBody) query.push('hb=1');
  return `/iso/${tag}?${query.join('&')}`;
}

function behaviourOf(target) {
  const match = /^\/iso\/([^/?]+)\?(.*)$/.exec(target);
  if (!match) return null;
  const q = new URLSearchParams(match[2]);
  return {
    tag: match[1],
    status: Number(q.get('st')),
    framing: q.get('f'),
    size: Number(q.get('n')),
    surplus: q.get('x') ?? 'none',
    cut: q.get('cut') ?? 'none',
    early: q.has('early'),
    headBody: q.has('hb'),
  };
}

// The body an answer tagged `tag` carries: the tag and a dot, repeated.
export function bodyOf(tag, size) {
  return Buffer.alloc(size, `${tag}.`);
}

// What a client must receive for its request, when it receives its answer whole.
export function expectedAnswer(method, tag, behaviour) {
  const b = { ...defaults, ...behaviour };
  const bodyless = method === 'HEAD' || b.status !== 200;
  return { status: b.status, tag, body: bodyless ? Buffer.alloc(0) : bodyOf(tag, b.size) };
}

// `/mine/TAG` answers `mine TAG`.
export const mineTarget = (tag) => `/mine/${tag}`;
export const mineBody = (tag) => Buffer.from(`mine ${tag}`);

export function strayAnswer(after) {
  const body = `STRAY answer written after ${after}'s; no request asked for it\n`;
  return Buffer.from(`HTTP/1.1 200 OK\r\nX-Tag: stray-after-${after}\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
}

const lateSurplus = (after) => Buffer.from(`late surplus after ${after}'s answer, not an answer\r\n`);

// FNV-1a, for a request's own random source.
function hash(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; ++i) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193) >>> 0;
  return h;
}

function chunked(random, body) {
  const parts = [];
  for (let at = 0; at < body.length; ) {
    const size = Math.min(body.length - at, 1 + random.below(random.chance(0.5) ? 100 : 40000));
    parts.push(Buffer.from(size.toString(16) + '\r\n'), body.subarray(at, at + size), Buffer.from('\r\n'));
    at += size;
  }
  parts.push(Buffer.from('0\r\n\r\n'));
  return Buffer.concat(parts);
}

const reasons = { 200: 'OK', 204: 'No Content', 304: 'Not Modified' };

// The plan of one answer: the pieces to write, in order, with pauses
// between some; whether the connection then ends, is reset or stays; and a
// late surplus to queue after a delay.
function planAnswer(random, method, tag, b) {
  const fields = [`X-Tag: ${tag}`];
  if (b.status === 200 && random.chance(0.5)) fields.push('Content-Type: application/x-isolation-test');
  if (b.framing === 'length' && b.status !== 204) fields.push(`Content-Length: ${b.size}`);
  if (b.framing === 'chunked') fields.push('Transfer-Encoding: chunked');
  if (b.framing === 'close11') fields.push('Connection: close');
  const version = b.framing === 'close10' ? '1.0' : '1.1';
  const head = Buffer.from(`HTTP/${version} ${b.status} ${reasons[b.status]}\r\n${fields.map((f) => f + '\r\n').join('')}\r\n`);
  const bodyless = method === 'HEAD' || b.status !== 200;
  let body = bodyless && !b.headBody ? Buffer.alloc(0) : bodyOf(tag, b.size);
  if (b.framing === 'chunked' && !(bodyless && !b.headBody)) body = chunked(random, body);
  let bytes = Buffer.concat([head, body]);
  let after = b.framing.startsWith('close') ? 'end' : 'keep';
  if (b.cut !== 'none' && bytes.length >= 2) {
    bytes = bytes.subarray(0, 1 + random.below(bytes.length - 1));
    after = b.cut === 'reset' ? 'reset' : 'end';
  }
  // Split at random points; a stray answer goes in one small last write
  // with the answer's last bytes.
  const tail = b.surplus === 'stray' ? Math.min(bytes.length, 1 + random.below(1000)) : 0;
  const cuts = new Set();
  for (let i = random.below(4); i > 0; --i) cuts.add(random.below(bytes.length - tail));
  const points = [...cuts].filter((at) => at > 0).sort((x, y) => x - y);
  const pieces = [];
  let from = 0;
  for (const at of points) {
    pieces.push(bytes.subarray(from, at));
    from = at;
  }
  const last = bytes.subarray(from);
  pieces.push(b.surplus === 'stray' ? Buffer.concat([last, strayAnswer(tag)]) : last);
  return {
    pieces,
    pauses: random.chance(0.25),
    after,
    late: b.surplus === 'late' ? { bytes: lateSurplus(tag), delayMs: 1 + random.below(5) } : null,
  };
}

// One queue of writes per connection: each waits for the one before it to
// reach the kernel.
function writeQueue(socket) {
  let tail = Promise.resolve();
  let closing = false;
  const settled = () => closing || socket.destroyed;
  const run = (operation) => {
    tail = tail.then(() => (settled() ? undefined : operation())).catch(() => {});
  };
  const written = (bytes) =>
    new Promise((resolve) => {
      socket.once('close', resolve);
      socket.write(bytes, () => {
        socket.off('close', resolve);
        resolve();
      });
    });
  return {
    get closing() {
      return closing;
    },
    write: (bytes) => run(() => written(bytes)),
    pause: (ms) => run(() => new Promise((resolve) => setTimeout(resolve, ms))),
    end: () =>
      run(() => {
        closing = true;
        socket.end();
      }),
    reset: () =>
      run(() => {
        closing = true;
        socket.resetAndDestroy();
      }),
  };
}

// `options.surplus` false: no surplus at all (no stray, no late bytes, no
// body after HEAD, 204 or 304, none after the root), whatever a target asks.
// `options.root`: 'hostile' (every framing and size, sometimes surplus) or
// 'plain' (a short answer of declared length).
export function hostileBackend({ seed, surplus = true, root = 'hostile' }) {
  const rootRandom = randomSource(hash(`${seed} /`));
  const backend = {
    options: { root },
    sockets: new Set(),
    counts: null, // what it answered: requests, root requests, stray and late surplus, cuts
    server: null,
    resetCounts() {
      backend.counts = { requests: 0, roots: 0, stray: 0, late: 0, cuts: 0 };
    },
    listen(port) {
      return new Promise((resolve) => backend.server.listen(port, '127.0.0.1', resolve));
    },
    async close() {
      for (const socket of backend.sockets) socket.destroy();
      await new Promise((resolve) => backend.server.close(resolve));
    },
  };

  backend.resetCounts();

  function rootBehaviour() {
    const r = rootRandom;
    if (backend.options.root === 'plain') return { ...defaults, size: 2 };
    const framing = r.pick(['length', 'length', 'length', 'chunked', 'close10', 'close11']);
    const size = r.chance(0.7) ? r.pick([0, 1, 2, 100]) : r.pick([4095, 4096, 4097, 32768, 65535, 65536, 70000, 300000]);
    const extra = surplus && !framing.startsWith('close') && r.chance(0.2) ? r.pick(['stray', 'late']) : 'none';
    return { ...defaults, framing, size, surplus: extra };
  }

  function answer(queue, method, target) {
    let tag;
    let b;
    if (target === '/') {
      tag = `root-${backend.counts.roots++}`;
      b = rootBehaviour();
    } else if (target.startsWith('/mine/')) {
      tag = target.slice('/mine/'.length);
      const body = mineBody(tag);
      queue.write(Buffer.from(`HTTP/1.1 200 OK\r\nX-Tag: ${tag}\r\nContent-Length: ${body.length}\r\n\r\n`));
      queue.write(body);
      return;
    } else {
      b = behaviourOf(target);
      if (!b) {
        queue.write(Buffer.from('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n'));
        return;
      }
      tag = b.tag;
      if (!surplus) b = { ...b, surplus: 'none', headBody: false };
      backend.counts.requests++;
    }
    if (b.surplus !== 'none') backend.counts[b.surplus]++;
    if (b.cut !== 'none') backend.counts.cuts++;
    const plan = planAnswer(randomSource(hash(`${seed} ${target}`)), method, tag, b);
    plan.pieces.forEach((piece, i) => {
      // 1 ms, so that the pieces reach the gateway as reads of their own.
      if (i > 0 && plan.pauses) queue.pause(1);
      queue.write(piece);
    });
    if (plan.after === 'end') queue.end();
    if (plan.after === 'reset') queue.reset();
    // A late surplus comes a few ms after its answer (see the top of the file).
    if (plan.late) setTimeout(() => queue.write(plan.late.bytes), plan.late.delayMs);
  }

  function serve(socket) {
    backend.sockets.add(socket);
    socket.setNoDelay(true);
    socket.on('close', () => backend.sockets.delete(socket));
    socket.on('error', () => {});
    const queue = writeQueue(socket);
    let buffered = Buffer.alloc(0);
    // What is being read: a head, or a body of declared length (`left`
    // bytes), or a chunked one (its size lines, data and trailers).
    let state = 'head';
    let left = 0;
    let request = null;
    const bodyRead = () => {
      state = 'head';
      if (!request.answered) answer(queue, request.method, request.target);
      request = null;
    };
    const next = () => {
      for (;;) {
        if (queue.closing) return;
        if (state === 'head') {
          const end = buffered.indexOf('\r\n\r\n');
          if (end < 0) return;
          const lines = buffered.subarray(0, end).toString('latin1').split('\r\n');
          buffered = buffered.subarray(end + 4);
          const [method, target] = lines[0].split(' ');
          const field = (name) => lines.find((line) => line.toLowerCase().startsWith(name + ':'))?.slice(name.length + 1).trim();
          request = { method, target, answered: false };
          const b = behaviourOf(target);
          if (b?.early) {
            answer(queue, method, target);
            request.answered = true;
          }
          if (/chunked/i.test(field('transfer-encoding') ?? '')) state = 'size';
          else if (Number(field('content-length') ?? 0) > 0) [state, left] = ['length', Number(field('content-length'))];
          else bodyRead();
        } else if (state === 'length') {
          const n = Math.min(left, buffered.length);
          buffered = buffered.subarray(n);
          left -= n;
          if (left > 0) return;
          bodyRead();
        } else if (state === 'data') {
          const n = Math.min(left, buffered.length);
          buffered = buffered.subarray(n);
          left -= n;
          if (left > 0) return;
          state = 'size';
        } else {
          // A chunk's size line, or a trailer line ('trailers').
          const end = buffered.indexOf('\r\n');
          if (end < 0) return;
          const line = buffered.subarray(0, end).toString('latin1');
          buffered = buffered.subarray(end + 2);
          if (state === 'trailers') {
            if (line === '') bodyRead();
          } else {
            const size = parseInt(line, 16);
            if (size === 0) state = 'trailers';
            else [state, left] = ['data', size + 2];
          }
        }
      }
    };
    socket.on('data', (chunk) => {
      buffered = buffered.length ? Buffer.concat([buffered, chunk]) : chunk;
      next();
    });
  }

  backend.server = net.createServer(serve);
  return backend;
}
