// Differential fuzzing of the whole gateway: seeded, mutated pipelines of
// requests are sent in random pieces to the real executable in front of a
// backend that records every request it receives. The backend may receive
// only requests that a reference reading of the client's bytes (which stops
// at the first ambiguous framing) finds at a request start, in order and no
// more often than sent, and the gateway must stay up.
//
//   BOOTGATE_DIFF_SEED      first seed (default 1); case i uses seed + i
//   BOOTGATE_DIFF_CASES     number of cases (default 150)
//   BOOTGATE_DIFF_SECONDS   run for this long instead, for a long search
//   BOOTGATE_DIFF_REPLAY    a saved failing input to send again, alone
//
// A failing input is saved with its exact bytes in build/differential-failures/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { config, prepare, startGateway, waitFor, whenHolds } from './harness.mjs';
import { exchangeRaw, wholeAnswers } from './raw_client.mjs';
import { readRequests, relayedTarget } from './framing_reference.mjs';
import { generateCase, randomSource } from './request_generator.mjs';

const firstSeed = Number(process.env.BOOTGATE_DIFF_SEED || 1);
const caseCount = Number(process.env.BOOTGATE_DIFF_CASES || 150);
const seconds = Number(process.env.BOOTGATE_DIFF_SECONDS || 0);
const failures = path.join(config.dir, '..', 'differential-failures');

// What the gateway sends is read strictly: anything a strict reader cannot
// take is recorded as unreadable, which fails the case.
class RecordingBackend {
  constructor() {
    this.received = [];
    // Connections partway through a request, or with nothing received yet:
    // the gateway has more to send on them, or will close them.
    this.busy = new Set();
    this.busyChanges = new Set();
    this.server = net.createServer((socket) => this.serve(socket));
  }

  // Resolves once no connection is partway through a request: each request
  // the gateway began sending is in whole, or its connection has closed.
  settled() {
    return whenHolds('no backend connection partway through a request', () => this.busy.size === 0, this.busyChanges);
  }

  markBusy(socket, busy) {
    if (busy) this.busy.add(socket);
    else this.busy.delete(socket);
    for (const look of this.busyChanges) look();
  }

  listen() {
    return new Promise((resolve) => this.server.listen(config.backendPort, '127.0.0.1', resolve));
  }

  close() {
    return new Promise((resolve) => this.server.close(resolve));
  }

  serve(socket) {
    let pending = Buffer.alloc(0);
    const connection = { socket, headRecorded: false };
    this.markBusy(socket, true);
    socket.on('error', () => {});
    socket.on('close', () => this.markBusy(socket, false));
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        const used = this.takeRequest(pending, connection);
        if (used === 0) break;
        if (used < 0) {
          socket.destroy();
          return;
        }
        pending = pending.subarray(used);
      }
      this.markBusy(socket, pending.length > 0);
    });
  }

  // Bytes used by one whole request at the start of `bytes`, 0 if incomplete, -1 if unreadable.
  takeRequest(bytes, connection) {
    const text = bytes.toString('latin1');
    const headEnd = text.indexOf('\r\n\r\n');
    if (headEnd < 0) return 0;
    const [line, ...fields] = text.slice(0, headEnd).split('\r\n');
    const request = /^([^ ]+) ([^ ]+) HTTP\/1\.1$/.exec(line);
    const headers = {};
    for (const field of fields) {
      const match = /^([^:\s]+): ?(.*)$/.exec(field);
      if (!match) return this.unreadable(line);
      headers[match[1].toLowerCase()] = match[2];
    }
    if (!request) return this.unreadable(line);
    let bodyEnd = headEnd + 4;
    if (headers['transfer-encoding'] === 'chunked') {
      for (;;) {
        const lineEnd = text.indexOf('\r\n', bodyEnd);
        if (lineEnd < 0) return this.recordStart(connection, request, headers, 0);
        const size = parseInt(text.slice(bodyEnd, lineEnd), 16);
        if (Number.isNaN(size)) return this.unreadable(line);
        if (size === 0) {
          const end = text.indexOf('\r\n\r\n', lineEnd - 2);
          if (end < 0) return this.recordStart(connection, request, headers, 0);
          bodyEnd = end + 4;
          break;
        }
        bodyEnd = lineEnd + 2 + size + 2;
        if (text.length < bodyEnd) return this.recordStart(connection, request, headers, 0);
      }
    } else if (headers['content-length']) {
      bodyEnd += Number(headers['content-length']);
      if (text.length < bodyEnd) return this.recordStart(connection, request, headers, 0);
    }
    this.recordStart(connection, request, headers, bodyEnd);
    const body = request[1] === 'HEAD' ? '' : 'ok';
    connection.socket.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n' + body);
    return bodyEnd;
  }

  // A request counts once its head has arrived, whether or not its body follows.
  recordStart(connection, request, headers, used) {
    if (!connection.headRecorded && headers['user-agent'] !== 'bootgate-probe')
      this.received.push({ method: request[1], target: request[2] });
    connection.headRecorded = used === 0;
    return used;
  }

  unreadable(line) {
    this.received.push({ method: 'UNREADABLE', target: line });
    return -1;
  }
}

let gateway;
let backend;
let relayed = 0;
let quietEnds = 0;

before(async () => {
  await prepare('exec sleep 3600\n');
  backend = new RecordingBackend();
  await backend.listen();
  gateway = await startGateway();
});

after(async () => {
  try {
    await gateway?.stop();
  } finally {
    await backend?.close();
  }
});

const withoutEmptyQuery = (target) => (target.endsWith('?') ? target.slice(0, -1) : target);

// Whether `received` is an in-order selection of the relayable request starts.
function explain(starts, received) {
  const allowed = starts
    .map((start) => ({ method: start.method, target: relayedTarget(start.target) }))
    .filter((start) => start.target !== null);
  let next = 0;
  for (const request of received) {
    while (
      next < allowed.length &&
      (allowed[next].method !== request.method ||
        withoutEmptyQuery(allowed[next].target) !== withoutEmptyQuery(request.target))
    )
      ++next;
    if (next === allowed.length)
      return `the backend received ${request.method} ${request.target}, which the client did not send at a request start ` +
        `(allowed, in order: ${JSON.stringify(allowed)}; received: ${JSON.stringify(received)})`;
    ++next;
  }
  return null;
}

async function runCase(bytes, pieces, label) {
  backend.received = [];
  const { starts, whole } = readRequests(bytes);
  const methods = starts.map((start) => start.method);
  // The exchange ends with the gateway's close, which comes once it is done
  // with the connection: every request it took from it relayed or given up.
  // It closes by itself after framing it refuses and after a request that
  // asks it to. Otherwise the client hangs up once every whole request is
  // answered, and the gateway closes: it reads every byte sent before it sees
  // the hang-up, so a request that it takes where the reference stops still
  // has its head sent to the backend. Only where the gateway answers fewer
  // requests than are whole (the two disagree about where one ends) would
  // the wait go on: there 1 s of silence, hundreds of times the slowest
  // answer here, ends it instead. The 2 ms between pieces make each a read
  // of its own in the gateway: where they are cut is part of the case.
  const { ended } = await exchangeRaw(pieces, {
    pauseMs: 2,
    until: (received) => wholeAnswers(received, methods) >= whole,
    quietMs: 1000,
  });
  if (ended === 'quiet') ++quietEnds;
  // What the gateway sent the backend for this connection it sent before its
  // close, and on loopback a write is in the receiving socket when it
  // returns: one turn of this process's loop takes it in (accepts new
  // connections, reads open ones), and the backend then says when every
  // request it began receiving is in whole or its connection closed.
  await new Promise((resolve) => setImmediate(resolve));
  await backend.settled();
  relayed += backend.received.length;
  const problem = gateway.ended() ? 'the gateway process ended' : explain(starts, backend.received);
  if (problem) {
    mkdirSync(failures, { recursive: true });
    const file = path.join(failures, `${label}.bin`);
    writeFileSync(file, bytes);
    assert.fail(`${label}: ${problem}\ninput saved in ${file}: ${JSON.stringify(bytes.toString('latin1'))}`);
  }
}

test('the backend receives only requests the client sent at a request start', async () => {
  await waitFor('the relay to start', async () => {
    const { received } = await exchangeRaw(['GET /warm-up HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n']);
    return received.toString().startsWith('HTTP/1.1 200');
  }, 10000);
  if (process.env.BOOTGATE_DIFF_REPLAY) {
    const bytes = readFileSync(process.env.BOOTGATE_DIFF_REPLAY);
    await runCase(bytes, [bytes], 'replay');
    return;
  }
  const deadline = Date.now() + seconds * 1000;
  let cases = 0;
  for (let seed = firstSeed; seconds ? Date.now() < deadline : seed < firstSeed + caseCount; ++seed, ++cases) {
    const { bytes, pieces } = generateCase(randomSource(seed));
    await runCase(bytes, pieces, `seed-${seed}`);
  }
  console.log(
    `differential: ${cases} cases from seed ${firstSeed}, ${relayed} requests relayed, ` +
      `${quietEnds} exchanges ended on silence, no findings`,
  );
});
