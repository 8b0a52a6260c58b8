// Runs the gateway variant built for these tests and the demo backend as real
// processes, and talks to them with real clients. Every wait is bounded.
import { spawn, execFile } from 'node:child_process';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through ctest`);
  return value;
}

export const config = {
  gateway: required('BOOTGATE_E2E_GATEWAY'),
  backend: required('BOOTGATE_E2E_BACKEND'),
  dir: required('BOOTGATE_E2E_DIR'),
  gatewayPort: Number(required('BOOTGATE_E2E_GATEWAY_PORT')),
  backendPort: Number(required('BOOTGATE_E2E_BACKEND_PORT')),
};
export const gatewayUrl = `http://127.0.0.1:${config.gatewayPort}`;
export const diskImage = path.join(config.dir, 'disk', 'image.qcow2');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How long one exchange with the gateway may take, under the sanitizers too:
// a bound for a wait that an event ends, reached only when the event never comes.
export const exchangeLimitMs = process.env.BOOTGATE_E2E_SANITIZE ? 20000 : 10000;

// Polls `check` until it returns something truthy; fails after `timeoutMs`.
export async function waitFor(what, check, timeoutMs) {
  const giveUp = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > giveUp) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${last})`);
    // Looks every 100 ms: often enough against waits of seconds, seldom
    // enough to leave the machine to the processes under test.
    await sleep(100);
  }
}

// Resolves once `holds()` is true. A fixture tells of each change that may
// make it so by calling every function in `changes`, where this adds one
// for as long as it waits. Fails after the bound of one exchange.
export function whenHolds(what, holds, changes) {
  return new Promise((resolve, reject) => {
    const look = () => {
      if (!holds()) return;
      clearTimeout(timer);
      changes.delete(look);
      resolve();
    };
    const timer = setTimeout(() => {
      changes.delete(look);
      reject(new Error(`timed out after ${exchangeLimitMs} ms waiting for ${what}`));
    }, exchangeLimitMs);
    changes.add(look);
    look();
  });
}

async function assertPortFree(port) {
  await new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', () =>
      reject(new Error(`port ${port} on 127.0.0.1 is taken; free it or rebuild with other BOOTGATE_E2E_*_PORT values`)));
    server.listen(port, '127.0.0.1', () => server.close(resolve));
  });
}

// What a sanitizer prints when it finds a fault; with halt_on_error it also
// ends the process.
export const sanitizerReport = /ERROR: (Address|Leak)Sanitizer|ThreadSanitizer: |runtime error: /;

// A child in a process group of its own, so that stopping it also stops what
// it started (the launch script and anything the script runs). Stopping it
// fails when it had already ended by itself or when a sanitizer reported a
// fault in it: the tests that ran meanwhile fail only as refused connections,
// and this says why.
function startGroup(command, args) {
  const child = spawn(command, args, { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  // `output.stderr` is the tests' to clear; `errors` keeps all of it.
  const output = { stdout: '', stderr: '' };
  let errors = '';
  child.stdout.setEncoding('utf8').on('data', (text) => (output.stdout += text));
  child.stderr.setEncoding('utf8').on('data', (text) => {
    output.stderr += text;
    errors += text;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  // Whether it has been seen to end.
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  return {
    pid: child.pid,
    output,
    exited,
    ended,
    async stop() {
      const endedByItself = ended();
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // Already gone.
      }
      const { code, signal } = await exited;
      const name = path.basename(command);
      if (endedByItself) throw new Error(`${name} ended by itself (${signal ?? `exit code ${code}`}):\n${errors}`);
      const report = errors.search(sanitizerReport);
      if (report >= 0) throw new Error(`${name}: a sanitizer reported a fault:\n${errors.slice(report)}`);
    },
  };
}

// Stops every child given (none for one never started), then fails with the
// first failure among them: one child's fault never leaves another running.
export async function stopAll(...children) {
  const stopped = await Promise.allSettled(children.map((child) => child?.stop()));
  const failed = stopped.find((result) => result.status === 'rejected');
  if (failed) throw failed.reason;
}

// A fresh folder with the given launch script, where the gateway looks for it.
export async function prepare(launchScript) {
  await rm(config.dir, { recursive: true, force: true });
  await mkdir(config.dir, { recursive: true });
  await writeFile(path.join(config.dir, 'launch.sh'), launchScript);
}

// Whether something accepts a connection on the port now.
export function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// The gateway announces its address before it opens its socket, so that the
// line is out even when listening fails: it is ready once it also accepts.
export async function startGateway() {
  await assertPortFree(config.gatewayPort);
  const gateway = startGroup(config.gateway, []);
  await waitFor('the gateway to announce itself', () => gateway.output.stdout.includes('Server listening on'), 15000);
  await waitFor('the gateway to accept connections', () => accepts(config.gatewayPort), 15000);
  return gateway;
}

export async function startBackend() {
  await assertPortFree(config.backendPort);
  const backend = startGroup(config.backend, [String(config.backendPort)]);
  await waitFor('the demo backend to listen', () => backend.output.stdout.includes('listening'), 15000);
  return backend;
}

// One request with curl. Returns the status, the headers of the final answer
// (names in lower case) and the body.
export function curl(urlPath, ...options) {
  const args = ['-sS', '-i', '--max-time', '10', ...options, gatewayUrl + urlPath];
  return new Promise((resolve, reject) => {
    execFile('curl', args, { encoding: 'utf8', maxBuffer: 16 << 20 }, (error, stdout, stderr) => {
      if (error && !stdout) return reject(new Error(`curl ${args.join(' ')}: ${stderr || error.message}`));
      // With -i, interim answers come first; the last head is the final one.
      let rest = stdout;
      let head;
      do {
        const end = rest.indexOf('\r\n\r\n');
        if (end < 0) return reject(new Error(`curl ${args.join(' ')}: no complete head in ${JSON.stringify(stdout)}`));
        head = rest.slice(0, end);
        rest = rest.slice(end + 4);
      } while (/^HTTP\/\S+ 1\d\d /.test(head) && rest.startsWith('HTTP/'));
      const [statusLine, ...fields] = head.split('\r\n');
      const headers = {};
      for (const field of fields) {
        const colon = field.indexOf(':');
        headers[field.slice(0, colon).toLowerCase()] = field.slice(colon + 1).trim();
      }
      resolve({ status: Number(statusLine.split(' ')[1]), headers, body: rest, error });
    });
  });
}
