// A client that writes raw bytes to the gateway, in pieces, and reads what
// comes back until the gateway closes the connection. Every wait is bounded.
import net from 'node:net';
import { config, exchangeLimitMs, sleep } from './harness.mjs';

// Sends each piece in turn and stops sending once the gateway has closed or
// reset the connection. A function piece is called with the exchange and
// awaited for its bytes: a large request need not be held whole, and a
// piece can wait for an event first (`exchange.when(holds)` resolves once
// `holds(received)` is true or the connection has ended). `pauseMs` is a
// pause between pieces, for a caller whose pieces must reach the gateway as
// reads of their own; `onPiece` is called after each piece.
//
// The exchange ends when the gateway closes the connection. A gateway that
// keeps it open is asked to close it: once every piece is out, the client
// half-closes as soon as `until(received)` holds, or after `quietMs` without
// a byte when the caller gives that window (only where silence is the sole
// evidence that nothing more comes; the caller says why). The gateway takes
// the half-close for a hang-up and closes once it has sent all it would
// send, so its close is always the end. Resolves with everything received,
// what ended the exchange (`closed`: the gateway closed first; `until`;
// `quiet`) and whether every piece went out; rejects when the gateway has
// not closed within `limitMs`.
export function exchangeRaw(pieces, { pauseMs = 0, until, quietMs, limitMs = exchangeLimitMs, onPiece = () => {} } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(config.gatewayPort, '127.0.0.1');
    let received = Buffer.alloc(0);
    let askedBy = null; // what asked the gateway to close, once something did
    let closed = false; // the connection has ended, or the exchange was given up
    let sentAll = false;
    let quietTimer;
    const watchers = new Set();
    const limit = setTimeout(() => {
      finish();
      const got = JSON.stringify(received.toString('latin1').slice(0, 300));
      reject(new Error(`the gateway did not close the connection within ${limitMs} ms ` +
        `(${askedBy ? `asked to by ${askedBy}` : 'not asked to'}; received ${got})`));
    }, limitMs);
    const finish = () => {
      closed = true;
      clearTimeout(limit);
      clearTimeout(quietTimer);
      socket.destroy();
      for (const watcher of watchers) watcher();
    };
    const askToClose = (why) => {
      if (askedBy || closed) return;
      askedBy = why;
      clearTimeout(quietTimer);
      socket.end();
    };
    const check = () => {
      if (!sentAll || askedBy) return;
      if (until?.(received)) return askToClose('until');
      if (quietMs !== undefined) {
        clearTimeout(quietTimer);
        quietTimer = setTimeout(() => askToClose('quiet'), quietMs);
      }
    };
    const exchange = {
      when: (holds) =>
        new Promise((resolveWhen) => {
          const look = () => {
            if (!closed && !holds(received)) return;
            watchers.delete(look);
            resolveWhen();
          };
          watchers.add(look);
          look();
        }),
    };
    socket.on('data', (chunk) => {
      received = received.length ? Buffer.concat([received, chunk]) : chunk;
      for (const watcher of watchers) watcher();
      check();
    });
    const end = () => {
      if (closed) return;
      finish();
      resolve({ received, ended: askedBy ?? 'closed', sentAll });
    };
    socket.on('end', end);
    socket.on('error', end);
    socket.on('connect', async () => {
      for (const piece of pieces) {
        const bytes = typeof piece === 'function' ? await piece(exchange) : piece;
        if (closed || socket.destroyed) return;
        const drained = socket.write(bytes);
        if (!drained) await new Promise((drain) => socket.once('drain', drain).once('close', drain));
        onPiece();
        if (pauseMs) await sleep(pauseMs);
      }
      sentAll = true;
      check();
    });
  });
}

// The status codes of the answers in `received`, in order.
export function statuses(received) {
  return [...received.toString('latin1').matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((match) => Number(match[1]));
}

// How many whole final answers `received` begins with, the i-th being the
// answer to a request of method `methods[i]` (an answer to HEAD has no body).
// An answer that ends only with the connection never counts as whole, nor
// does anything after a 101.
export function wholeAnswers(received, methods = []) {
  const text = received.toString('latin1');
  let count = 0;
  let at = 0;
  for (;;) {
    const headEnd = text.indexOf('\r\n\r\n', at);
    if (headEnd < 0) return count;
    const [statusLine, ...fields] = text.slice(at, headEnd).split('\r\n');
    const status = Number(statusLine.split(' ')[1]);
    const field = (name) =>
      fields.find((line) => line.slice(0, name.length + 1).toLowerCase() === `${name}:`)?.slice(name.length + 1).trim();
    at = headEnd + 4;
    if (status === 101) return count + 1;
    if (status >= 100 && status < 200) continue;
    if (methods[count] !== 'HEAD' && status !== 204 && status !== 304) {
      if (/chunked/i.test(field('transfer-encoding') ?? '')) {
        for (;;) {
          const lineEnd = text.indexOf('\r\n', at);
          if (lineEnd < 0) return count;
          const size = parseInt(text.slice(at, lineEnd), 16);
          if (size === 0) {
            // The last chunk, then trailer fields up to an empty line.
            const trailersEnd = text.indexOf('\r\n\r\n', lineEnd);
            if (trailersEnd < 0) return count;
            at = trailersEnd + 4;
            break;
          }
          at = lineEnd + 2 + size + 2;
          if (at > text.length) return count;
        }
      } else if (field('content-length') !== undefined) {
        at += Number(field('content-length'));
        if (at > text.length) return count;
      } else {
        return count;
      }
    }
    count++;
  }
}
