// The gateway executable with curl and a WebSocket client: the waiting page and
// the status endpoints while the backend is down, then the relay.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import WebSocket from 'ws';
import { config, curl, diskImage, gatewayUrl, prepare, startBackend, startGateway, stopAll, waitFor } from './harness.mjs';

let gateway;
let backend;

before(async () => {
  await prepare('echo "booting step 1"\necho "warming up" >&2\nprintf "步骤 2\\r\\n"\n');
  gateway = await startGateway();
});

after(async () => {
  await stopAll(backend, gateway);
});

// Reads an endless answer with curl, without buffering, and stops curl once
// `enough(output)` holds (head and body as curl writes them); fails if curl
// ends first, at the latest after 10 s.
function curlUntil(urlPath, enough) {
  return new Promise((resolve, reject) => {
    const child = spawn('curl', ['-sS', '-i', '-N', '--max-time', '10', gatewayUrl + urlPath]);
    let output = '';
    child.stdout.setEncoding('utf8').on('data', (text) => {
      output += text;
      if (enough(output)) child.kill();
    });
    child.on('close', () => (enough(output) ? resolve(output) : reject(new Error(`curl ${urlPath}: ${output}`))));
  });
}

test('announces where it listens on standard output', () => {
  assert.equal(gateway.output.stdout, `Server listening on 127.0.0.1:${config.gatewayPort}\n`);
});

test('serves the waiting page while the backend is down, in the state the disk image says', async () => {
  const firstStart = await curl('/any/page?x=1');
  assert.equal(firstStart.status, 200);
  assert.equal(firstStart.headers['content-type'], 'text/html; charset=utf-8');
  assert.match(firstStart.body, /<title>程序初始化中<\/title>/);
  assert.match(firstStart.body, /看到 Welcome to Quillmere 字样后/);

  await mkdir(path.dirname(diskImage), { recursive: true });
  await writeFile(diskImage, '');
  const laterStart = await curl('/');
  assert.match(laterStart.body, /<title>程序启动中<\/title>/);
  assert.doesNotMatch(laterStart.body, /Welcome to Quillmere/);

  const head = await curl('/', '-I');
  assert.equal(head.status, 200);
  assert.equal(head.body, '');
});

test('status endpoints give the script output and the backend state', async () => {
  const output = await waitFor('the whole script output', async () => {
    const answer = await curl('/api/script_output');
    return answer.body.includes('warming up') && answer;
  }, 10000);
  assert.equal(output.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(output.body, 'booting step 1\n步骤 2\nwarming up\n');

  const check = await curl('/api/check_backend');
  assert.equal(check.status, 200);
  assert.equal(check.body, 'false');
});

test('rejects a malformed request and redirects to the clean path', async () => {
  const spaceBeforeColon = await curl('/', '-H', 'Host : example');
  assert.equal(spaceBeforeColon.status, 400);
  const unclean = await curl('/a/../b//c', '--path-as-is');
  assert.equal(unclean.status, 301);
  assert.equal(unclean.headers.location, '/b/c');
});

test('relays everything once the backend is up, WebSocket and event streams included', async (t) => {
  backend = await startBackend();
  assert.equal((await curl('/api/check_backend')).body, 'true');

  const page = await curl('/');
  assert.equal(page.status, 200);
  assert.match(page.body, /<h1>Welcome to Quillmere<\/h1>/);
  assert.match(page.body, /through the gateway \(X-Forwarded-For: 127\.0\.0\.1\)/);
  assert.equal((await curl('/no-such-page')).status, 404);

  await t.test('gzip is decoded for a client that asked for no encoding, and passed on to one that did', async () => {
    const plain = await curl('/gzip');
    assert.equal(plain.headers['content-encoding'], undefined);
    assert.match(plain.body, /left the backend gzip-compressed/);
    const compressed = await curl('/gzip', '--compressed');
    assert.equal(compressed.headers['content-encoding'], 'gzip');
    assert.match(compressed.body, /left the backend gzip-compressed/);
  });

  await t.test('server-sent events arrive as they are sent', async () => {
    // The backend sends one a second, and the stream never ends: two of them
    // in, while it goes on, show that they are not held back.
    const events = await curlUntil('/events', (output) => (output.match(/^data: \d\d:\d\d:\d\d$/gm) || []).length >= 2);
    assert.match(events, /^content-type: text\/event-stream/im);
  });

  await t.test('a WebSocket echoes text and binary messages through the tunnel', async () => {
    const socket = new WebSocket(`ws://127.0.0.1:${config.gatewayPort}/ws`);
    const messages = [];
    socket.on('message', (data, isBinary) => messages.push({ data: Buffer.from(data), isBinary }));
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    socket.send('héllo through the gateway');
    socket.send(Buffer.from([0, 1, 2, 255]), { binary: true });
    await waitFor('two echoes', () => messages.length === 2, 5000);
    assert.equal(messages[0].data.toString('utf8'), 'héllo through the gateway');
    assert.equal(messages[0].isBinary, false);
    assert.deepEqual([...messages[1].data], [0, 1, 2, 255]);
    assert.equal(messages[1].isBinary, true);
    socket.close();
    await new Promise((resolve) => socket.once('close', resolve));
  });

  assert.equal(gateway.output.stderr, '');
  await backend.stop();
  backend = undefined;
  const down = await curl('/');
  assert.match(down.body, /<title>程序启动中<\/title>/);
});
