// The relay's fast paths seen from outside the real process: a body of 64 KiB
// or more takes another way through the gateway than a shorter one, a head
// may go out before its body, and a client's next request may wait in the
// gateway while it answers the one before. None of it may show: every answer
// reaches the client whole, with the same status, type and framing whatever
// its size; a head that needs nothing from its body goes out at once; and no
// client loses an answer to what other clients do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import zlib from 'node:zlib';
import { config } from './harness.mjs';
import { answer, gatewayBeforeScriptedBackend } from './scripted_backend.mjs';

const suite = gatewayBeforeScriptedBackend();
const { backend, proxyErrors } = suite;

// Sends `request` on a fresh connection and reads `count` answers to it, as
// the client sees them: each with its status, fields (lower-case names, in
// order), framing, body (chunks joined) and when its head and first body
// byte came, in ms after the request went out. `ended` says how the
// conversation ended: `complete` (every answer read to its end), `closed`
// (the gateway closed or reset first) or `timeout`; `pending` is the answer
// it cut short, if any, and `received` how many bytes came in all.
function converse(request, { count = 1, headRequest = false, timeoutMs = 10000 } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(config.gatewayPort, '127.0.0.1');
    const answers = [];
    let buffered = Buffer.alloc(0);
    let current = null;
    let sentAt = 0;
    let done = false;
    let received = 0;
    const finish = (ended, error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      resolve({ answers, ended, pending: current, connected: sentAt > 0, received, error: error?.code });
    };
    const timer = setTimeout(() => finish('timeout'), timeoutMs);
    const elapsed = () => performance.now() - sentAt;

    // Takes what `buffered` holds of the current answer; false when it needs more.
    const step = () => {
      if (!current) {
        const end = buffered.indexOf('\r\n\r\n');
        if (end < 0) return false;
        const [statusLine, ...lines] = buffered.subarray(0, end).toString('latin1').split('\r\n');
        buffered = buffered.subarray(end + 4);
        const status = Number(statusLine.split(' ')[1]);
        if (status >= 100 && status < 200) return true;
        const fields = lines.map((line) => {
          const colon = line.indexOf(':');
          return [line.slice(0, colon).toLowerCase(), line.slice(colon + 1).trim()];
        });
        const field = (name) => fields.filter(([n]) => n === name).map(([, v]) => v);
        const chunked = /(^|,)\s*chunked\s*$/i.test(field('transfer-encoding').join(','));
        const length = field('content-length');
        const framing = chunked ? 'chunked' : length.length ? 'length' : 'close';
        const bodyless = headRequest || status === 204 || status === 304;
        current = { status, fields, framing, pieces: [], headMs: elapsed(), bodyMs: null, left: 0, chunkedAt: 'size' };
        current.field = (name) => field(name).join(', ') || undefined;
        if (bodyless) return complete();
        if (framing === 'length') current.left = Number(length[0]);
        if (framing === 'length' && !(current.left > 0)) return complete();
        return true;
      }
      if (current.framing === 'close') {
        take(buffered.length);
        return false;
      }
      if (current.framing === 'length') {
        take(Math.min(current.left, buffered.length));
        return current.left === 0 ? complete() : false;
      }
      // Chunked: size line, data and its CRLF, until the last chunk and its trailers.
      if (current.chunkedAt === 'size') {
        const end = buffered.indexOf('\r\n');
        if (end < 0) return false;
        const size = parseInt(buffered.subarray(0, end).toString('latin1'), 16);
        buffered = buffered.subarray(end + 2);
        if (size === 0) current.chunkedAt = 'trailers';
        else [current.chunkedAt, current.left] = ['data', size];
        return true;
      }
      if (current.chunkedAt === 'data') {
        if (current.left > 0) take(Math.min(current.left, buffered.length));
        if (current.left > 0 || buffered.length < 2) return false;
        buffered = buffered.subarray(2);
        current.chunkedAt = 'size';
        return true;
      }
      const end = buffered.indexOf('\r\n');
      if (end < 0) return false;
      buffered = buffered.subarray(end + 2);
      return end === 0 ? complete() : true;
    };
    const take = (n) => {
      if (n === 0) return;
      current.bodyMs ??= elapsed();
      current.pieces.push(buffered.subarray(0, n));
      buffered = buffered.subarray(n);
      current.left -= n;
    };
    const complete = () => {
      current.body = Buffer.concat(current.pieces);
      answers.push(current);
      current = null;
      if (answers.length === count) finish('complete');
      return !done;
    };

    socket.on('connect', () => {
      sentAt = performance.now();
      socket.write(request);
    });
    socket.on('data', (chunk) => {
      received += chunk.length;
      buffered = buffered.length ? Buffer.concat([buffered, chunk]) : chunk;
      while (!done && step());
    });
    socket.on('end', () => {
      if (current?.framing === 'close') {
        complete();
      }
      finish('closed');
    });
    socket.on('error', (error) => finish('closed', error));
  });
}

test('clients resetting at connect never cost a pipelining client an answer', async () => {
  // Under the sanitizers the gateway is several times slower: a lighter load,
  // for as long.
  const [pipeliners, resetters] = process.env.BOOTGATE_E2E_SANITIZE ? [4, 4] : [6, 6];
  // Six seconds of it: far more connections of both kinds than the least
  // counts checked below.
  const loadMs = 6000;
  backend.routes['/pipelined'] = { whole: (socket) => socket.write(answer('200 OK', ['Content-Length: 2'], 'ok')) };
  const twoGets = 'GET /pipelined HTTP/1.1\r\nHost: g\r\n\r\n'.repeat(2);
  const stopAt = Date.now() + loadMs;

  let conversations = 0;
  const lost = [];
  const pipeline = async () => {
    while (Date.now() < stopAt) {
      const { answers, ended, connected, received, error } = await converse(twoGets, { count: 2, timeoutMs: 5000 });
      conversations++;
      const whole = answers.filter((a) => a.status === 200 && a.body.toString() === 'ok').length;
      if (ended !== 'complete' || whole !== 2) lost.push({ ended, error, connected, received, whole });
    }
  };
  let resets = 0;
  const reset = async () => {
    while (Date.now() < stopAt) {
      await new Promise((resolve) => {
        const socket = net.connect(config.gatewayPort, '127.0.0.1');
        socket.on('error', resolve);
        socket.on('close', resolve);
        socket.on('connect', () => {
          resets++;
          socket.resetAndDestroy();
        });
      });
    }
  };
  await Promise.all([...Array.from({ length: pipeliners }, pipeline), ...Array.from({ length: resetters }, reset)]);

  assert.ok(conversations >= 10 * pipeliners, `only ${conversations} pipelining connections in ${loadMs} ms`);
  assert.ok(resets >= 100, `only ${resets} resets in ${loadMs} ms`);
  assert.deepEqual(
    lost.slice(0, 5),
    [],
    `${lost.length} of ${conversations} pipelining connections lost answers (the backend received ` +
      `${backend.received['/pipelined']} of ${2 * conversations} requests; ${resets} resets beside)`,
  );
  assert.deepEqual(proxyErrors(), []);
});

// Deterministic plain text, which a sniffer takes for text.
const words = ['relay', 'splice', 'chunk', 'length', 'gateway', 'answer', 'body', 'head', 'socket', 'frame'];
const text = (() => {
  let seed = 12345;
  let out = '';
  while (out.length < 256 * 1024) {
    seed = (seed * 1103515245 + 12345) % 2 ** 31;
    out += words[seed % words.length] + (seed % 7 === 0 ? '\n' : ' ');
  }
  return Buffer.from(out);
})();

// For a body of `size` bytes on the backend's side: the plain content, and
// content whose gzip member (stored, so of a size that can be chosen) is
// exactly `size` bytes.
function bodies(size) {
  let n = size - 18;
  for (;;) {
    const gzip = zlib.gzipSync(text.subarray(0, n), { level: 0 });
    if (gzip.length === size) return { plain: text.subarray(0, size), content: text.subarray(0, n), gzip };
    assert.ok(gzip.length > size, `no stored gzip member of ${size} bytes`);
    n -= gzip.length - size;
  }
}

// How the backend frames a body of `length` bytes, and how the client asks.
const framings = {
  'Content-Length': { head: (length) => [`Content-Length: ${length}`] },
  'Content-Length repeated': { head: (length) => [`Content-Length: ${length}, ${length}`] },
  'Content-Length named by Connection': {
    head: (length) => ['Connection: keep-alive, Content-Length', `Content-Length: ${length}`],
  },
  chunked: { head: () => ['Transfer-Encoding: chunked'], chunked: true },
  HEAD: { head: (length) => [`Content-Length: ${length}`], method: 'HEAD', bodyless: true },
  '204 No Content': { status: '204 No Content', head: () => [], bodyless: true },
  '304 Not Modified': {
    status: '304 Not Modified',
    head: (length) => ['ETag: "v1"', `Content-Length: ${length}`],
    bodyless: true,
  },
};
// Whether the client asks for gzip (the gateway then passes it on) and
// whether the backend gives gzip when asked (the gateway asks for it itself
// when the client names no coding, and decodes it).
const codings = {
  identity: { gzip: false, accept: '' },
  'gzip decoded': { gzip: true, accept: '' },
  'gzip passed on': { gzip: true, accept: 'Accept-Encoding: gzip\r\n' },
};
const sizes = [65535, 65536, 200000];

for (const [framingName, framing] of Object.entries(framings)) {
  for (const typed of [true, false]) {
    for (const [codingName, coding] of Object.entries(codings)) {
      const name = `${framingName}, ${typed ? 'typed' : 'sniffed'}, ${codingName}`;
      test(`the same answer whole at every size: ${name}`, async () => {
        const seen = [];
        for (const size of sizes) {
          const sent = bodies(size);
          const path = `/table/${seen.length}`;
          let gzipped = false;
          backend.routes[path] = {
            whole: (socket, request) => {
              gzipped = coding.gzip && /\bgzip\b/.test(request.headers['accept-encoding'] ?? '');
              const body = gzipped ? sent.gzip : sent.plain;
              const head = [
                ...(typed ? ['Content-Type: application/x-relay-test'] : []),
                ...(gzipped ? ['Content-Encoding: gzip'] : []),
                ...framing.head(body.length),
              ];
              let bytes = Buffer.alloc(0);
              if (framing.chunked) {
                const pieces = [];
                for (let at = 0; at < body.length; at += 20000) {
                  const piece = body.subarray(at, at + 20000);
                  pieces.push(Buffer.from(piece.length.toString(16) + '\r\n'), piece, Buffer.from('\r\n'));
                }
                bytes = Buffer.concat([...pieces, Buffer.from('0\r\n\r\n')]);
              } else if (!framing.bodyless) {
                bytes = body;
              }
              socket.write(Buffer.concat([Buffer.from(answer(framing.status ?? '200 OK', head)), bytes]));
            },
          };
          const method = framing.method ?? 'GET';
          const request = `${method} ${path} HTTP/1.1\r\nHost: g\r\n${coding.accept}\r\n`;
          const { answers, ended, pending } = await converse(request, { headRequest: method === 'HEAD' });
          const got = answers[0] ?? pending;
          assert.ok(got, `${size}: no answer (${ended})`);
          const bodyBytes = got.pieces.reduce((sum, piece) => sum + piece.length, 0);
          assert.equal(ended, 'complete', `${size}: ${ended} after ${bodyBytes} body bytes, framing ${got.framing}`);
          assert.equal(got.status, Number((framing.status ?? '200').slice(0, 3)), `${size}: status`);
          if (!framing.bodyless) {
            // What the client must get: the body as sent, or as decoded when
            // the gateway asked for the gzip itself.
            const expected = !gzipped ? sent.plain : coding.accept ? sent.gzip : sent.content;
            assert.ok(got.body.equals(expected), `${size}: body of ${got.body.length} bytes, not the ${expected.length} sent`);
            if (!got.field('content-encoding')) assert.ok(got.field('content-type'), `${size}: no Content-Type`);
          } else {
            assert.equal(got.body.length, 0);
          }
          const lengths = got.fields.filter(([n]) => n === 'content-length').map(([, v]) => v);
          assert.ok(lengths.length <= 1 && lengths.every((v) => /^\d+$/.test(v)), `${size}: Content-Length ${lengths}`);
          if (!framing.bodyless && lengths.length) assert.equal(Number(lengths[0]), got.body.length);
          if (typed) assert.equal(got.field('content-type'), 'application/x-relay-test');
          seen.push({ size, status: got.status, type: got.field('content-type'), framing: got.framing });
        }
        const [first, ...rest] = seen;
        for (const other of rest) {
          assert.deepEqual(
            { ...other, size: first.size },
            first,
            `at ${other.size} bytes the answer differs from the one at ${first.size}`,
          );
        }
        assert.deepEqual(proxyErrors(), []);
      });
    }
  }
}

test('a head that needs nothing from its body goes out at once; one that must be sniffed waits', async () => {
  const cases = [
    {
      name: 'long poll',
      head: ['Content-Type: application/json', 'Transfer-Encoding: chunked'],
      later: '10\r\n{"event":"late"}\r\n0\r\n\r\n',
      atOnce: true,
    },
    {
      name: 'quiet event stream',
      // Its body ends when the backend closes.
      head: ['Content-Type: text/event-stream', 'Cache-Control: no-cache'],
      later: 'data: late\n\n',
      close: true,
      atOnce: true,
    },
    {
      name: 'coded stream without a type',
      head: ['Content-Encoding: gzip', 'Transfer-Encoding: chunked'],
      accept: 'Accept-Encoding: gzip\r\n',
      later: (() => {
        const gzip = zlib.gzipSync('late\n');
        return Buffer.concat([Buffer.from(gzip.length.toString(16) + '\r\n'), gzip, Buffer.from('\r\n0\r\n\r\n')]);
      })(),
      atOnce: true,
    },
    {
      name: 'unlabelled stream',
      head: ['Transfer-Encoding: chunked'],
      later: '5\r\nlate\n\r\n0\r\n\r\n',
      atOnce: false,
      type: /^text\/plain/,
    },
  ];
  // The backend holds each body back 2 s: a head sent at once comes within
  // 100 ms, one that waits for its body after 2 s, far apart even on a
  // loaded machine.
  const delayMs = 2000;
  const results = await Promise.all(
    cases.map((c, i) => {
      const path = `/held/${i}`;
      backend.routes[path] = {
        atHead: (socket) => {
          socket.write(answer('200 OK', c.head));
          setTimeout(() => (c.close ? socket.end(c.later) : socket.write(c.later)), delayMs);
          // A close-delimited body leaves the socket unusable for more.
          return c.close === true;
        },
      };
      return converse(`GET ${path} HTTP/1.1\r\nHost: g\r\n${c.accept ?? ''}\r\n`, { timeoutMs: delayMs + 5000 });
    }),
  );
  // Every case's timing is reported, not only the first one that is off.
  const problems = [];
  for (const [i, c] of cases.entries()) {
    const { answers, ended } = results[i];
    const [got] = answers;
    if (ended !== 'complete' || got.status !== 200) {
      problems.push(`${c.name}: ${ended}, ${got?.status}`);
      continue;
    }
    const timing = `head after ${got.headMs.toFixed(0)} ms, body after ${got.bodyMs.toFixed(0)} ms`;
    // The backend really held the body back.
    if (got.bodyMs < delayMs - 200) problems.push(`${c.name}: ${timing}`);
    if (c.atOnce && got.headMs >= 100) problems.push(`${c.name}: ${timing}; the head waited for the body`);
    if (!c.atOnce && got.headMs < delayMs - 200) problems.push(`${c.name}: ${timing}; the head went before the sniff`);
    if (!c.atOnce && !c.type.test(got.field('content-type') ?? '')) {
      problems.push(`${c.name}: Content-Type ${got.field('content-type')}`);
    }
  }
  assert.deepEqual(problems, []);
  assert.deepEqual(proxyErrors(), []);
});
