// The real process in front of a backend that misbehaves, and clients that
// push at the relay's edges: every exchange ends with a sound answer, one log
// line where the relay failed, nothing sent to the backend twice that may
// have been acted on, and no socket held for a client that has gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { config, curl, waitFor } from './harness.mjs';
import { exchangeRaw, statuses, wholeAnswers } from './raw_client.mjs';
import { answer, gatewayBeforeScriptedBackend } from './scripted_backend.mjs';

const suite = gatewayBeforeScriptedBackend();
const { backend, proxyErrors } = suite;

const descriptors = () => readdirSync(`/proc/${suite.gateway.pid}/fd`).length;
const residentKiB = () =>
  Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${suite.gateway.pid}/status`, 'utf8'))[1]);
// For an exchange on a connection the gateway keeps: once the answer is
// whole the client hangs up, and the gateway's close that follows shows
// everything it sent.
const oneAnswer = { until: (received) => wholeAnswers(received) === 1 };

test('a Trailer list that grows past a field when joined is passed on line by line', async () => {
  const names = Array(21846).fill('a').join(',');
  backend.routes['/trailers'] = {
    whole: (socket) =>
      socket.write(answer('200 OK', ['Transfer-Encoding: chunked', `Trailer: ${names}`], '2\r\nok\r\n0\r\na: 1\r\n\r\n')),
  };
  const { received } = await exchangeRaw(['GET /trailers HTTP/1.1\r\nHost: g\r\nTE: trailers\r\n\r\n'], oneAnswer);
  const text = received.toString('latin1');
  assert.deepEqual(statuses(received), [200]);
  assert.ok(text.includes(`\r\nTrailer: ${names}\r\n`), text.slice(0, 200));
  assert.ok(text.endsWith('\r\n0\r\na: 1\r\n\r\n'), text.slice(-100));
  assert.deepEqual(proxyErrors(), []);
});

test('a request the backend may have acted on is never sent to it again', async () => {
  // Reads the whole POST, then closes without a word.
  backend.routes['/pay'] = { whole: (socket) => socket.end() };
  const pay = await curl('/pay', '-d', 'transfer=100');
  assert.equal(pay.status, 502);
  assert.equal(backend.received['/pay'], 1);
  assert.equal(proxyErrors().length, 1, suite.gateway.output.stderr);

  // The same for a body that is still coming when the backend closes: the
  // client gets 502, not a complaint about its own body. The rest of the body
  // goes once the backend has closed.
  backend.routes['/slow-body'] = { atHead: (socket) => socket.end() };
  const late = await exchangeRaw(
    [
      'POST /slow-body HTTP/1.1\r\nHost: g\r\nContent-Length: 10\r\n\r\n12345',
      async () => {
        await backend.whenReceived('/slow-body', 1);
        return '67890';
      },
    ],
    oneAnswer,
  );
  assert.deepEqual(statuses(late.received), [502]);
  assert.equal(backend.received['/slow-body'], 1);
});

test('a switch before the upload is in is the backend failing, not the client', async () => {
  backend.routes['/early-switch'] = {
    atHead: (socket) => {
      socket.write(answer('101 Switching Protocols', ['Connection: Upgrade', 'Upgrade: websocket']));
    },
  };
  backend.routes['/after'] = { whole: (socket) => socket.write(answer('200 OK', ['Content-Length: 5'], 'after')) };
  // Once the 502 is in, the rest of the body and a next request go: the
  // gateway answers a connection's requests in order, so the next answer
  // coming second shows that no second answer to the switch follows.
  const { received } = await exchangeRaw([
    'GET /early-switch HTTP/1.1\r\nHost: g\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 10\r\n\r\n12345',
    async (exchange) => {
      await exchange.when((received) => wholeAnswers(received) === 1);
      return '67890GET /after HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n';
    },
  ]);
  assert.deepEqual(statuses(received), [502, 200]);
  assert.ok(received.toString('latin1').endsWith('\r\n\r\nafter'), received.toString('latin1'));
  assert.deepEqual(proxyErrors().map((line) => line.replace(/^.*http: proxy error: /, '')), [
    'backend switched protocols before the request body was sent',
  ]);
});

test('a switch nobody asked for is logged with both protocols', async () => {
  backend.routes['/unasked'] = {
    whole: (socket) => socket.write(answer('101 Switching Protocols', ['Connection: Upgrade', 'Upgrade: websocket'])),
  };
  const unasked = await curl('/unasked');
  assert.equal(unasked.status, 502);
  assert.deepEqual(proxyErrors().map((line) => line.replace(/^.*http: proxy error: /, '')), [
    'backend tried to switch protocol "websocket" when "" was requested',
  ]);
});

test('a body framed by codings before chunked is refused, never passed on undone', async () => {
  backend.routes['/gzip-chunked'] = {
    whole: (socket) => socket.write(answer('200 OK', ['Transfer-Encoding: gzip, chunked'], '3\r\n\x1f\x8b\x08\r\n0\r\n\r\n')),
  };
  const coded = await curl('/gzip-chunked', '-H', 'Accept-Encoding: identity');
  assert.equal(coded.status, 502);
  assert.equal(coded.body, '');
  assert.equal(proxyErrors().length, 1, suite.gateway.output.stderr);
});

test('fields too long once the relay joins or builds them get a clear answer', async () => {
  const line = `X-Forwarded-For: ${'1'.repeat(40000)}\r\n`;
  const forwarded = await exchangeRaw([`GET /xff HTTP/1.1\r\nHost: g\r\n${line}${line}\r\n`], oneAnswer);
  assert.deepEqual(statuses(forwarded.received), [431]);
  assert.equal(backend.received['/xff'], undefined);

  const redirect = await exchangeRaw([`GET //${'a'.repeat(70000)} HTTP/1.1\r\nHost: g\r\n\r\n`], oneAnswer);
  assert.deepEqual(statuses(redirect.received), [414]);
  const shorter = await exchangeRaw([`GET //${'a'.repeat(60000)} HTTP/1.1\r\nHost: g\r\n\r\n`], oneAnswer);
  assert.deepEqual(statuses(shorter.received), [301]);
  assert.equal(suite.gateway.output.stderr, '');
});

test('a head of many tiny fields is refused before it costs more than its bytes', async () => {
  const head = 'POST /up HTTP/1.1\r\nHost: g\r\nContent-Length: 100\r\n' + 'a:\r\n'.repeat(262000) + '\r\n';
  const before = residentKiB();
  // Each exchange ends when the gateway closes after its 431.
  const answers = await Promise.all(Array.from({ length: 10 }, () => exchangeRaw([head])));
  for (const { received } of answers) assert.deepEqual(statuses(received), [431]);
  if (!process.env.BOOTGATE_E2E_SANITIZE) {
    const grown = residentKiB() - before;
    assert.ok(grown < 32 * 1024, `resident memory grew by ${grown} KiB`);
  }
  assert.equal(backend.received['/up'], undefined);
});

test('a root that redirects to the gateway itself is a backend that is down', async () => {
  backend.root = answer('302 Found', [`Location: http://127.0.0.1:${config.gatewayPort}/`, 'Content-Length: 0']);
  const before = descriptors();
  const check = await curl('/api/check_backend');
  assert.equal(check.body, 'false');
  // No loop goes on behind the answer: a check that followed the redirect
  // would ask the gateway, whose answer asks the backend's root again before
  // the check can end, so a single ask of the root with the answer in shows
  // there is none.
  assert.equal(backend.received['/'], 1);
  assert.ok(descriptors() <= before + 2, `descriptors: ${before} -> ${descriptors()}`);
  const page = await curl('/');
  assert.match(page.body, /<title>/);
});

test('clients that pipelined a byte and left free both sockets while the backend is slow', async () => {
  // Never answers; its sockets close when the gateway lets them go.
  const held = new Set();
  backend.routes['/slow'] = {
    atHead: (socket) => {
      held.add(socket);
      socket.on('close', () => held.delete(socket));
    },
  };
  const before = descriptors();
  const clients = await Promise.all(
    Array.from({ length: 20 }, async () => {
      const socket = net.connect(config.gatewayPort, '127.0.0.1');
      socket.on('error', () => {});
      await new Promise((resolve) => socket.once('connect', resolve));
      socket.write('GET /slow HTTP/1.1\r\nHost: g\r\n\r\nG');
      return socket;
    }),
  );
  await backend.whenReceived('/slow', 20);
  for (const socket of clients) socket.end();
  await waitFor('the backend connections to close', () => held.size === 0, 10000);
  await waitFor('the descriptors to come back', () => descriptors() <= before, 10000);
});
