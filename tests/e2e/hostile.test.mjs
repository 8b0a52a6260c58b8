// Hostile clients against the real process: nothing they send ends it or
// makes it buffer without bound, with the backend down and then up.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { config, curl, prepare, sleep, startBackend, startGateway, stopAll } from './harness.mjs';
import { exchangeRaw, statuses } from './raw_client.mjs';

let gateway;
let backend;

before(async () => {
  await prepare('echo ready\nexec sleep 3600\n');
  gateway = await startGateway();
});

after(async () => {
  await stopAll(backend, gateway);
});

function residentKiB() {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${gateway.pid}/status`, 'utf8'))[1]);
}

async function assertStillServing() {
  const answer = await curl('/api/script_output');
  assert.equal(answer.status, 200);
  assert.equal(answer.body, 'ready\n');
}

const chunkedPost = 'POST /upload HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\n';
const bigTrailer = 'X-Big: ' + 'a'.repeat(70000) + '\r\n\r\n';

// One trailer field over 64 KiB, in two pieces, so that it is only complete
// after the parser has started waiting for it.
const longTrailerField = [chunkedPost + '3\r\nabc\r\n0\r\n' + bigTrailer.slice(0, 40000), bigTrailer.slice(40000)];

// 8 MiB that a parser must hold whole before it can act on it, in 64 KiB pieces.
const piece = 64 * 1024;
const eightMiB = 8 * 1024 * 1024;
const endless = (first, filler) => [first, ...Array.from({ length: eightMiB / piece }, () => () => filler)];
const chunkExtension = endless(chunkedPost + '3;x=', Buffer.alloc(piece, 'e'));
const trailerFields = endless(chunkedPost + '0\r\n', Buffer.from('X-T: 1\r\n'.repeat(piece / 8)));

async function sendHostile(name, pieces) {
  const before = residentKiB();
  let peak = before;
  // 1 ms between pieces lets the gateway take each piece in before the next,
  // so that a sample of its memory follows every piece.
  const { received } = await exchangeRaw(pieces, { pauseMs: 1, onPiece: () => (peak = Math.max(peak, residentKiB())) });
  await assertStillServing();
  // Sanitizers keep freed memory on purpose; growth means something only in a plain build.
  if (!process.env.BOOTGATE_E2E_SANITIZE)
    assert.ok(peak - before < 4096, `${name}: resident memory grew by ${peak - before} KiB`);
  return statuses(received);
}

for (const backendState of ['down', 'up']) {
  test(`with the backend ${backendState}, a trailer field over 64 KiB is refused and the process lives on`, async () => {
    if (backendState === 'up' && !backend) backend = await startBackend();
    const answers = await sendHostile('long trailer field', longTrailerField);
    // With the backend up the body is relayed, and the broken trailer refused;
    // with it down, the waiting page goes out before the body is read.
    assert.equal(answers.at(-1), backendState === 'up' ? 400 : 200, `answers: ${answers}`);
  });

  test(`with the backend ${backendState}, 8 MiB of chunk extension or of trailers is not buffered`, async () => {
    if (backendState === 'up' && !backend) backend = await startBackend();
    for (const [name, pieces] of [['chunk extension', chunkExtension], ['trailer fields', trailerFields]]) {
      const answers = await sendHostile(name, pieces);
      if (backendState === 'up') assert.deepEqual(answers, [400], `${name}: answers ${answers}`);
    }
  });
}

// A client that pipelines requests and never reads the answers: the gateway
// stops reading from it once its answers back up, instead of buffering the
// requests (the backend is up, so each one is relayed).
test('a client that pipelines without reading answers is held back by its own socket', async () => {
  if (!backend) backend = await startBackend();
  const before = residentKiB();
  let peak = before;
  const socket = net.connect(config.gatewayPort, '127.0.0.1');
  socket.on('error', () => {});
  await new Promise((resolve) => socket.once('connect', resolve));
  socket.pause();
  const requests = 'GET /x HTTP/1.1\r\nHost: a\r\n\r\n'.repeat(2000);
  const until = Date.now() + 5000;
  while (Date.now() < until) {
    if (socket.writableLength < 1 << 20) socket.write(requests);
    peak = Math.max(peak, residentKiB());
    // The client keeps pushing for five seconds, up to 58 KB every 20 ms:
    // time for a gateway that kept reading to buffer more than the 8 MiB
    // allowed. Its memory is sampled as often.
    await sleep(20);
  }
  socket.destroy();
  await assertStillServing();
  if (!process.env.BOOTGATE_E2E_SANITIZE)
    assert.ok(peak - before < 8192, `resident memory grew by ${peak - before} KiB`);
});
