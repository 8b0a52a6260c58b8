// A backend scripted by path, for answers that no well-behaved server gives.
// Its root answers `root` (200 by default), so that the gateway's check finds
// it up; every other request goes to `routes[path]`, at its head (`atHead`) or
// once its declared body is in (`whole`). Counts the heads it receives, by
// path (the root's too), and says when a count is reached (`whenReceived`).
import net from 'node:net';
import { after, before, beforeEach } from 'node:test';
import { config, prepare, startGateway, whenHolds } from './harness.mjs';

export const upRoot = 'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n';

// An answer's bytes: status line, one field per entry of `headers`, body.
export function answer(status, headers, body = '') {
  return `HTTP/1.1 ${status}\r\n${headers.map((h) => h + '\r\n').join('')}\r\n${body}`;
}

export function scriptedBackend() {
  const backend = {
    root: upRoot,
    routes: {},
    received: {},
    arrivals: new Set(), // called after each head counted
    sockets: new Set(),
    server: null,
    // Resolves once `count` heads for `path` have come.
    whenReceived(path, count) {
      const what = `the backend to receive ${count} requests for ${path}`;
      return whenHolds(what, () => (backend.received[path] ?? 0) >= count, backend.arrivals);
    },
    listen(port) {
      return new Promise((resolve) => backend.server.listen(port, '127.0.0.1', resolve));
    },
    async close() {
      for (const socket of backend.sockets) socket.destroy();
      await new Promise((resolve) => backend.server.close(resolve));
    },
  };

  function serve(socket) {
    backend.sockets.add(socket);
    socket.on('close', () => backend.sockets.delete(socket));
    socket.on('error', () => {});
    let buffered = Buffer.alloc(0);
    let pending = null; // a request whose body is still coming
    let handedOver = false; // a route took the socket over
    const next = () => {
      while (!handedOver) {
        if (pending) {
          if (buffered.length < pending.length) return;
          const body = buffered.subarray(0, pending.length);
          buffered = buffered.subarray(pending.length);
          const request = pending;
          pending = null;
          request.route.whole?.(socket, request, body);
          continue;
        }
        const end = buffered.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffered.subarray(0, end).toString('latin1');
        buffered = buffered.subarray(end + 4);
        const [method, path] = head.split('\r\n')[0].split(' ');
        const headers = {};
        for (const line of head.split('\r\n').slice(1)) {
          const colon = line.indexOf(':');
          headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
        }
        const request = { method, path, headers, length: Number(headers['content-length'] ?? 0) };
        backend.received[path] = (backend.received[path] ?? 0) + 1;
        for (const look of backend.arrivals) look();
        if (path === '/') {
          socket.write(backend.root);
          continue;
        }
        request.route = backend.routes[path] ?? {};
        if (request.route.atHead) {
          handedOver = request.route.atHead(socket, request) !== false;
          continue;
        }
        pending = request;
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

// A suite's set-up: the gateway in front of a scripted backend, started
// before its tests and stopped after them, the backend's script and counts
// and the gateway's standard error reset before each test. The gateway is
// `suite.gateway` once started.
export function gatewayBeforeScriptedBackend() {
  const suite = { backend: scriptedBackend(), gateway: null };
  suite.proxyErrors = () =>
    suite.gateway.output.stderr.split('\n').filter((line) => line.includes('http: proxy error: '));
  before(async () => {
    await prepare('echo ready\nexec sleep 3600\n');
    await suite.backend.listen(config.backendPort);
    suite.gateway = await startGateway();
  });
  after(async () => {
    try {
      await suite.gateway?.stop();
    } finally {
      await suite.backend.close();
    }
  });
  beforeEach(() => {
    suite.backend.root = upRoot;
    suite.backend.received = {};
    suite.gateway.output.stderr = '';
  });
  return suite;
}
