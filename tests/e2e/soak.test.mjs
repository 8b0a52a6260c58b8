// Soak and faults: many concurrent clients, WebSockets, clients that vanish
// mid-exchange, slow readers, a backend that goes away and comes back, and a
// launch script flooding its output, twice over. Afterwards the gateway holds
// no more descriptors than before, its memory has not grown from the first
// round to the second, every line of the script is in the log once and in
// order, and the gateway still answers.
//
// The CTest run is short; scripts/soak.sh runs it at a larger scale with the
// SOAK_* variables below.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import WebSocket from 'ws';
import { config, curl, prepare, sleep, startBackend, startGateway, stopAll, waitFor } from './harness.mjs';

const scale = {
  connections: Number(process.env.SOAK_CONNECTIONS || 300),
  websockets: Number(process.env.SOAK_WEBSOCKETS || 50),
  scriptLines: Number(process.env.SOAK_SCRIPT_LINES || 50000),
};

let gateway;
let backend;
let gatewayPid;

before(async () => {
  // Standard error goes first so that its lines wait behind a flood on
  // standard output; both are numbered to check order and completeness.
  await prepare(
    `for i in $(seq 1 100); do echo "err $i" >&2; done\n` +
      `for i in $(seq 1 ${scale.scriptLines}); do echo "out $i"; done\n`,
  );
  gateway = await startGateway();
  gatewayPid = gateway.pid;
  backend = await startBackend();
});

after(async () => {
  await stopAll(backend, gateway);
});

function descriptors() {
  return readdirSync(`/proc/${gatewayPid}/fd`).length;
}

function residentKiB() {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${gatewayPid}/status`, 'utf8'))[1]);
}

const agent = () => new http.Agent({ keepAlive: true, maxSockets: 1 });

// `onHead` is called when the answer's head is in.
function get(path, options = {}, onHead = () => {}) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port: config.gatewayPort, path, timeout: 20000, ...options }, (response) => {
      onHead();
      let size = 0;
      response.on('data', (chunk) => (size += chunk.length));
      response.on('end', () => resolve({ status: response.statusCode, size }));
      response.on('error', reject);
    });
    request.on('timeout', () => request.destroy(new Error(`GET ${path} timed out`)));
    request.on('error', reject);
  });
}

// A keep-alive client making a few complete requests.
async function politeClient() {
  const keepAlive = agent();
  for (const path of ['/', '/gzip', '/no-such-page']) {
    const answer = await get(path, { agent: keepAlive });
    assert.ok([200, 404].includes(answer.status), `${path}: ${answer.status}`);
  }
  keepAlive.destroy();
}

// Sends part of a request, or a whole one, then vanishes at a random moment.
function vanishingClient() {
  return new Promise((resolve) => {
    const socket = net.connect(config.gatewayPort, '127.0.0.1');
    const cases = [
      'GET / HTTP/1.1\r\nHo',
      'POST /upload HTTP/1.1\r\nHost: g\r\nContent-Length: 100000\r\n\r\npartial body',
      'GET /events HTTP/1.1\r\nHost: g\r\n\r\n',
      'GET / HTTP/1.1\r\nHost: g\r\n\r\n',
    ];
    socket.on('connect', () => {
      socket.write(cases[Math.floor(Math.random() * cases.length)]);
      // Within 300 ms: before, during or after the gateway's answer.
      setTimeout(() => socket.destroy(), Math.random() * 300);
    });
    socket.on('error', () => {});
    socket.on('close', resolve);
  });
}

// Asks for an endless event stream and never reads it, then goes away.
function slowReader() {
  return new Promise((resolve) => {
    const socket = net.connect(config.gatewayPort, '127.0.0.1');
    socket.on('connect', () => {
      socket.write('GET /events HTTP/1.1\r\nHost: g\r\n\r\n');
      socket.pause();
      // After 1.5 s, while the round's other clients still come and go.
      setTimeout(() => socket.destroy(), 1500);
    });
    socket.on('error', () => {});
    socket.on('close', resolve);
  });
}

async function echoingWebSocket(messages) {
  const socket = new WebSocket(`ws://127.0.0.1:${config.gatewayPort}/ws`);
  let received = 0;
  const done = new Promise((resolve, reject) => {
    socket.on('message', () => {
      received += 1;
      if (received === messages) socket.close();
    });
    socket.on('close', resolve);
    socket.on('error', reject);
  });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  for (let i = 0; i < messages; i += 1) socket.send(`message ${i}`);
  // Some go away without a closing handshake, at a moment left to chance
  // within 50 ms: while their echoes are still coming.
  if (Math.random() < 0.3) {
    await sleep(Math.random() * 50);
    socket.terminate();
  }
  await done;
}

async function round() {
  const work = [];
  for (let i = 0; i < scale.connections; i += 1) {
    const kind = i % 10;
    if (kind < 6) work.push(politeClient());
    else if (kind < 9) work.push(vanishingClient());
    else work.push(slowReader());
  }
  for (let i = 0; i < scale.websockets; i += 1) work.push(echoingWebSocket(20));
  const results = await Promise.allSettled(work);
  const failures = results.filter((result) => result.status === 'rejected');
  assert.deepEqual(failures.map((failure) => String(failure.reason)).slice(0, 5), []);

  // The backend goes away while requests are in flight, then comes back.
  let streaming = 0;
  const inFlight = Array.from({ length: 20 }, () => get('/events', {}, () => (streaming += 1)).catch(() => null));
  await waitFor('the 20 event streams to begin', () => streaming === 20, 10000);
  await backend.stop();
  await Promise.all(inFlight);
  const waiting = await get('/');
  assert.equal(waiting.status, 200);
  backend = await startBackend();
}

// Descriptors settle once every closed connection has been noticed.
async function settledDescriptors(limit) {
  return waitFor(`descriptors to settle at most at ${limit}`, () => {
    const count = descriptors();
    return count <= limit && count;
  }, 15000).catch(() => descriptors());
}

test('stays within its resources under churn and loses no script output', { timeout: 800000 }, async (t) => {
  await waitFor('the script output', async () => (await curl('/api/script_output')).body.endsWith('err 100\n'), 60000);
  await politeClient();
  // The pool may keep up to two idle connections to the backend.
  const baselineDescriptors = descriptors() + 2;

  await round();
  const afterFirst = await settledDescriptors(baselineDescriptors);
  assert.ok(afterFirst <= baselineDescriptors, `descriptors: ${afterFirst} after the first round, ${baselineDescriptors} before`);
  const residentAfterFirst = residentKiB();

  await round();
  const afterSecond = await settledDescriptors(baselineDescriptors);
  assert.ok(afterSecond <= baselineDescriptors, `descriptors: ${afterSecond} after the second round, ${baselineDescriptors} before`);
  const growth = residentKiB() - residentAfterFirst;
  t.diagnostic(`descriptors ${baselineDescriptors - 2} before, ${afterFirst} and ${afterSecond} after the rounds; ` +
    `resident ${residentAfterFirst} KiB after the first round, ${growth} KiB more after the second`);
  // Sanitizers hold freed memory back on purpose (and check for leaks
  // themselves), so memory growth is judged in plain builds only.
  if (!process.env.BOOTGATE_E2E_SANITIZE) {
    assert.ok(growth < residentAfterFirst * 0.25 + 8192, `resident memory grew by ${growth} KiB in the second round`);
  }

  const output = (await curl('/api/script_output')).body;
  const expected = [];
  for (let i = 1; i <= scale.scriptLines; i += 1) expected.push(`out ${i}\n`);
  for (let i = 1; i <= 100; i += 1) expected.push(`err ${i}\n`);
  assert.ok(output === expected.join(''), 'the log holds every line once and in order');

  const page = await curl('/');
  assert.equal(page.status, 200);
  assert.match(page.body, /Welcome to Quillmere/);
  assert.equal(gateway.output.stderr.split('\n').filter((line) => line && !line.includes('http: proxy error')).length, 0,
    gateway.output.stderr);
});
