// Answer isolation: many clients at once, each request tagged with a tag of
// its own, against a backend that answers in every framing and size and
// misbehaves on purpose (surplus after answers, bodies after HEAD, 204 and
// 304, answers before the request body, connections cut mid-answer; see
// hostile_backend.mjs). The property: every answer a client receives is its
// own, byte for byte (status, tag, body), or a 502 from the gateway, or the
// gateway's waiting page (a check of the root that read surplus finds the
// backend down), or a connection cut short on a prefix of its own answer;
// never bytes made for another request or for nobody.
//
//   BOOTGATE_E2E_SEED                   replays a seed (printed at the start)
//   BOOTGATE_E2E_ISOLATION_SECONDS      how long the clients run (default 20)
//   BOOTGATE_E2E_ISOLATION_SURPLUS=off  a backend that never sends surplus
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { config, exchangeLimitMs, prepare, startGateway, stopAll } from './harness.mjs';
import { randomSource } from './request_generator.mjs';
import { expectedAnswer, hostileBackend, mineBody, mineTarget, targetFor } from './hostile_backend.mjs';

const seed = Number(process.env.BOOTGATE_E2E_SEED || Math.floor(Math.random() * 2 ** 31));
const seconds = Number(process.env.BOOTGATE_E2E_ISOLATION_SECONDS || 20);
const surplus = process.env.BOOTGATE_E2E_ISOLATION_SURPLUS !== 'off';
console.log(`isolation: seed ${seed} (BOOTGATE_E2E_SEED=${seed} replays it), surplus ${surplus ? 'on' : 'off'}`);

let gateway;
const backend = hostileBackend({ seed, surplus });

before(async () => {
  await prepare('echo ready\nexec sleep 3600\n');
  await backend.listen(config.backendPort);
  gateway = await startGateway();
});

after(async () => {
  try {
    await stopAll(gateway);
  } finally {
    await backend.close();
  }
});

// A client's connection to the gateway: what it received and not yet
// read, and whether the gateway ended it.
class Connection {
  constructor() {
    this.socket = net.connect(config.gatewayPort, '127.0.0.1');
    this.socket.setNoDelay(true);
    this.buffered = Buffer.alloc(0);
    this.ended = false;
    this.wake = null;
    const woken = () => this.wake?.();
    this.socket.on('data', (chunk) => {
      this.buffered = this.buffered.length ? Buffer.concat([this.buffered, chunk]) : chunk;
      woken();
    });
    for (const event of ['end', 'close', 'error']) {
      this.socket.on(event, () => {
        this.ended = true;
        woken();
      });
    }
  }

  // Resolves once more bytes or the end came, or at `deadline`.
  more(deadline) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.wake = null;
        resolve();
      }, Math.max(0, deadline - Date.now()));
      this.wake = () => {
        clearTimeout(timer);
        this.wake = null;
        resolve();
      };
    });
  }

  close() {
    this.socket.destroy();
  }
}

// Reads one answer from `connection`, after interim ones. Ends `complete`
// (with the bytes that came after it as `extra`), `cut` (the gateway closed
// or reset first) or `timeout`; `answer` holds what came: status, fields by
// lower-case name, and the body so far, chunks joined.
async function readAnswer(connection, method, deadline) {
  let answer = null;
  let framing;
  let left = 0;
  let chunkState = 'size';
  const body = [];
  const take = (n) => {
    body.push(connection.buffered.subarray(0, n));
    connection.buffered = connection.buffered.subarray(n);
    left -= n;
  };
  const result = (ended) => ({ ended, answer: answer && { ...answer, body: Buffer.concat(body) } });
  // One step on what is buffered: true when the answer is whole.
  const step = () => {
    for (;;) {
      const buffered = connection.buffered;
      if (!answer) {
        const end = buffered.indexOf('\r\n\r\n');
        if (end < 0) return false;
        const [statusLine, ...lines] = buffered.subarray(0, end).toString('latin1').split('\r\n');
        connection.buffered = buffered.subarray(end + 4);
        const status = Number(statusLine.split(' ')[1]);
        if (status >= 100 && status < 200) continue;
        const fields = {};
        for (const line of lines) {
          const colon = line.indexOf(':');
          const name = line.slice(0, colon).toLowerCase();
          fields[name] = fields[name] === undefined ? line.slice(colon + 1).trim() : `${fields[name]}, ${line.slice(colon + 1).trim()}`;
        }
        answer = { statusLine, status, fields };
        if (method === 'HEAD' || status === 204 || status === 304) return true;
        if (/chunked/i.test(fields['transfer-encoding'] ?? '')) framing = 'chunked';
        else if (fields['content-length'] !== undefined) [framing, left] = ['length', Number(fields['content-length'])];
        else framing = 'close';
        if (framing === 'length' && left === 0) return true;
      } else if (framing === 'length') {
        take(Math.min(left, buffered.length));
        return left === 0;
      } else if (framing === 'close') {
        take(buffered.length);
        return false;
      } else if (chunkState === 'data') {
        if (left > 0) take(Math.min(left, buffered.length));
        if (left > 0 || connection.buffered.length < 2) return false;
        connection.buffered = connection.buffered.subarray(2);
        chunkState = 'size';
      } else {
        const end = buffered.indexOf('\r\n');
        if (end < 0) return false;
        const line = buffered.subarray(0, end).toString('latin1');
        connection.buffered = buffered.subarray(end + 2);
        if (chunkState === 'trailers') {
          if (line === '') return true;
        } else if (parseInt(line, 16) === 0) {
          chunkState = 'trailers';
        } else {
          [chunkState, left] = ['data', parseInt(line, 16)];
        }
      }
    }
  };
  for (;;) {
    if (step()) return { ...result('complete'), extra: connection.buffered };
    if (connection.ended) {
      step();
      return result(framing === 'close' && answer ? 'complete' : 'cut');
    }
    if (Date.now() >= deadline) return result('timeout');
    await connection.more(deadline);
  }
}

// The verdict on one exchange: `own`, `502`, `waiting` (the gateway's
// waiting page), `cut`, or a description of a wrong answer.
function judge(asked, { ended, answer, extra }) {
  const own = asked.expected;
  if (ended === 'timeout') return { wrong: `no answer within ${exchangeLimitMs} ms (received ${answer ? answer.statusLine : 'no head'})` };
  if (!answer) return 'cut';
  const tag = answer.fields['x-tag'];
  const describe = (why) => ({
    wrong: why,
    got: `${answer.statusLine}, X-Tag ${tag ?? 'none'}, ${answer.body.length} body bytes ` +
      JSON.stringify(answer.body.subarray(0, 80).toString('latin1')) + (extra?.length ? `, then ${extra.length} bytes more` : ''),
  });
  if (extra?.length) return describe('bytes after the answer');
  if (tag === undefined && answer.status === 502) return ended === 'complete' ? '502' : 'cut';
  if (tag === undefined && answer.status === 200 && /^text\/html/.test(answer.fields['content-type'] ?? '')) return 'waiting';
  if (tag !== own.tag) return describe(tag === undefined ? 'an answer without a tag' : `the answer tagged ${tag}`);
  if (answer.status !== own.status) return describe(`status ${answer.status} where the backend sent ${own.status}`);
  const body = answer.body;
  if (ended === 'cut') {
    return body.equals(own.body.subarray(0, body.length)) && body.length <= own.body.length ? 'cut' : describe('a cut body that is not a prefix of its own');
  }
  return body.equals(own.body) ? 'own' : describe(`a body other than its own (${own.body.length} bytes)`);
}

// Clients that send `next()`'s requests, one at a time each, until
// `stopAt`, with tags that begin with `name`: the first `keptAlive` keep
// their connection for as long as the gateway does, the others open one per
// request. Returns the tally of verdicts and the wrong answers.
async function runClients({ name, clients, keptAlive, stopAt, next }) {
  const tally = { own: 0, 502: 0, waiting: 0, cut: 0, wrong: 0 };
  const wrong = [];
  const client = async (index) => {
    const keep = index < keptAlive;
    const random = randomSource(seed + 7919 * (index + 1));
    let connection = null;
    for (let n = 0; Date.now() < stopAt; ++n) {
      const asked = next(random, `${name}${index}r${n}k${keep ? 1 : 0}`);
      if (!connection || connection.ended) connection = new Connection();
      const request = Buffer.from(
        `${asked.method} ${asked.target} HTTP/1.1\r\nHost: isolation\r\n` +
          (keep || random.chance(0.5) ? '' : 'Connection: close\r\n') +
          (asked.headers ?? '') +
          '\r\n',
      );
      connection.socket.write(asked.body ? Buffer.concat([request, asked.body]) : request);
      const got = await readAnswer(connection, asked.method, Date.now() + exchangeLimitMs);
      const verdict = judge(asked, got);
      if (typeof verdict === 'string') {
        tally[verdict]++;
      } else {
        tally.wrong++;
        wrong.push({ asked: `${asked.method} ${asked.target} (${keep ? 'kept-alive' : 'new'} connection)`, ...verdict });
      }
      if (!keep || got.ended !== 'complete' || /close/i.test(got.answer?.fields.connection ?? '')) {
        connection.close();
        connection = null;
      }
    }
    connection?.close();
  };
  await Promise.all(Array.from({ length: clients }, (_, i) => client(i)));
  return { tally, wrong };
}

function report(name, { tally, wrong }, requests) {
  const surplusClosed = gateway.output.stderr.split('\n').filter((line) => line.includes('sent bytes after its answer')).length;
  console.log(
    `${name}: seed ${seed}, ${requests} requests: ${tally.own} own answers, ${tally[502]} 502, ${tally.waiting} waiting pages, ` +
      `${tally.cut} cut, ${tally.wrong} wrong; backend ${JSON.stringify(backend.counts)}; ` +
      `${surplusClosed} backend connections closed for bytes after an answer`,
  );
  for (const { asked, wrong: why, got } of wrong.slice(0, 8)) {
    console.log(`  asked ${asked}\n    got ${why}${got ? `: ${got}` : ''}`);
  }
  assert.equal(
    wrong.length,
    0,
    `seed ${seed} (BOOTGATE_E2E_SEED=${seed} replays it): ${wrong.length} of ${requests} answers were not the client's own (the first ones printed above)`,
  );
}

const methods = [['GET', 6], ['HEAD', 2], ['POST', 3]];
const sizes = [0, 1, 100, 4095, 4096, 4097, 32767, 32768, 32769, 65535, 65536, 65537, 69632, 70000, 300000];
const uploadSizes = [1, 4096, 65535, 65536, 70000];

function weighted(random, table) {
  let r = random.below(table.reduce((sum, [, weight]) => sum + weight, 0));
  for (const [value, weight] of table) if ((r -= weight) < 0) return value;
}

// One request and what it asks of the backend, from the client's random source.
function hostileRequest(random, tag) {
  const method = weighted(random, methods);
  const status = weighted(random, [[200, 16], [204, 1], [304, 2]]);
  const framing =
    status === 200 ? weighted(random, [['length', 8], ['chunked', 4], ['close10', 2], ['close11', 2]]) : random.chance(0.8) ? 'length' : 'close11';
  const b = { status, framing, size: random.pick(sizes) };
  if (!framing.startsWith('close')) {
    b.surplus = weighted(random, [['none', 5], ['stray', 3], ['late', 2]]);
    if (b.surplus === 'none' && random.chance(0.1)) b.cut = random.pick(['close', 'reset']);
  }
  b.headBody = (method === 'HEAD' || status !== 200) && random.chance(0.5);
  b.early = method === 'POST' && random.chance(0.5);
  const asked = { method, target: targetFor(tag, b), expected: expectedAnswer(method, tag, b) };
  if (method === 'POST') {
    const data = Buffer.alloc(random.pick(uploadSizes), 'u');
    if (random.chance(0.5)) {
      asked.headers = `Content-Length: ${data.length}\r\n`;
      asked.body = data;
    } else {
      asked.headers = 'Transfer-Encoding: chunked\r\n';
      const split = random.below(data.length);
      const chunk = (d) => (d.length ? [Buffer.from(d.length.toString(16) + '\r\n'), d, Buffer.from('\r\n')] : []);
      asked.body = Buffer.concat([...chunk(data.subarray(0, split)), ...chunk(data.subarray(split)), Buffer.from('0\r\n\r\n')]);
    }
  }
  return asked;
}

test('16 clients on new connections: no /mine answer goes to another client while a backend follows 70,000-byte answers with a stray one', async () => {
  backend.options.root = 'plain';
  gateway.output.stderr = '';
  backend.resetCounts();
  let requests = 0;
  let mine = 0;
  const result = await runClients({
    name: 'm',
    clients: 16,
    keptAlive: 0,
    stopAt: Date.now() + 5000,
    next: (random, tag) => {
      ++requests;
      if (requests % 3 === 0) {
        const b = { size: 70000, surplus: 'stray' };
        return { method: 'GET', target: targetFor(tag, b), expected: expectedAnswer('GET', tag, b) };
      }
      ++mine;
      return { method: 'GET', target: mineTarget(tag), expected: { status: 200, tag, body: mineBody(tag) } };
    },
  });
  console.log(`reproduction: ${mine} /mine requests`);
  report('reproduction', result, requests);
});

test('every answer reaches only the client that asked for it, under many clients and a hostile backend', async () => {
  backend.options.root = 'hostile';
  gateway.output.stderr = '';
  backend.resetCounts();
  let requests = 0;
  const result = await runClients({
    name: 'h',
    clients: 24,
    keptAlive: 12,
    stopAt: Date.now() + seconds * 1000,
    next: (random, tag) => {
      ++requests;
      return hostileRequest(random, tag);
    },
  });
  report('isolation', result, requests);
});
