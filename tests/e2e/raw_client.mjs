// A client that writes raw bytes to the gateway, in pieces, and reads what
// comes back until the gateway closes or falls silent. Every wait is bounded.
import net from 'node:net';
import { config, sleep } from './harness.mjs';

// Sends each piece in turn (a function piece is called, and awaited, for its
// bytes: a large request need not be held whole, and a piece can wait for an
// event before it goes), pausing `pauseMs` between them, and stops sending
// once the gateway has closed or reset the connection. Resolves
// with everything received, whether the gateway closed the connection, and
// whether every piece went out.
export function exchangeRaw(pieces, { pauseMs = 0, quietMs = 1000, onPiece = () => {} } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(config.gatewayPort, '127.0.0.1');
    const chunks = [];
    let closed = false;
    let quietTimer;
    const finish = () => {
      clearTimeout(quietTimer);
      socket.destroy();
      resolve({ received: Buffer.concat(chunks), closed, sentAll });
    };
    const armQuietTimer = () => {
      clearTimeout(quietTimer);
      quietTimer = setTimeout(finish, quietMs);
    };
    let sentAll = false;
    socket.on('data', (chunk) => {
      chunks.push(chunk);
      armQuietTimer();
    });
    socket.on('end', () => {
      closed = true;
      finish();
    });
    socket.on('error', () => {
      closed = true;
      finish();
    });
    socket.on('connect', async () => {
      for (const piece of pieces) {
        const bytes = typeof piece === 'function' ? await piece() : piece;
        if (closed || socket.destroyed) return;
        const drained = socket.write(bytes);
        if (!drained) await new Promise((resolve) => socket.once('drain', resolve).once('close', resolve));
        onPiece();
        // A pause the caller asked for, which states its cause.
        if (pauseMs) await sleep(pauseMs);
      }
      sentAll = true;
      armQuietTimer();
    });
  });
}

// The status codes of the answers in `received`, in order.
export function statuses(received) {
  return [...received.toString('latin1').matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((match) => Number(match[1]));
}
