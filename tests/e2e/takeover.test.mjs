// Taking the gateway over with a new process ("bootgate --take-over") while
// a launch script prints numbered lines on both streams and clients keep
// requesting: relayed GETs and uploads, log readers, the backend check and
// WebSocket echoes. First take-overs that fail at every step, which must
// leave the running gateway serving as before; then three that succeed.
// Throughout: no connection refused, no answer failed or wrong (but for
// requests on kept-alive connections that a replaced gateway closed between
// two requests, which the clients send again as HTTP allows), every log
// answer a prefix of the final log, and the launch script the same process
// from start to end.
//
// The new gateways run in sessions of their own and outlive the command
// that starts them, so every gateway runs under subreaper.py, which sees
// each one end and with what status; fake_new_build.py plays new builds
// that fail halfway, silent_gateway.py a running gateway that never answers.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { EventEmitter } from 'node:events';
import { chmod, mkdir, readdir, readFile, readlink, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { accepts, config, prepare, sanitizerReport, sleep, startBackend, stopAll, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// The system's Python starts in milliseconds; a version manager's shim found
// first on the PATH may take a second or more, which every take-over here
// would wait for.
const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const subreaper = path.join(here, 'subreaper.py');
const fakeNewBuild = path.join(here, 'fake_new_build.py');
const silentGateway = path.join(here, 'silent_gateway.py');
const runDir = path.join(config.dir, 'run');
const controlSocket = path.join(runDir, 'take-over.sock');
const scriptPath = path.join(config.dir, 'launch.sh');

// The running gateway's word when a take-over fails after it has answered.
const resumedLine = 'take-over: the new gateway ended or failed before it started; this one goes on';
const servesLine = /take-over: process (\d+) serves in place of process (\d+)/;

// Every change the waits below look at (a process that ends, output, a
// request done) is signalled here.
const changes = new EventEmitter();
changes.setMaxListeners(0);
const changed = () => changes.emit('change');

// Resolves with check()'s first truthy value, looked at now and at each
// change; fails after `timeoutMs`, saying what it waited for.
function until(what, check, timeoutMs) {
  return new Promise((resolve, reject) => {
    const finish = (settle) => {
      clearTimeout(timer);
      changes.off('change', look);
      settle();
    };
    const look = () => {
      let value;
      try {
        value = check();
      } catch (error) {
        finish(() => reject(error));
        return;
      }
      if (value) finish(() => resolve(value));
    };
    const timer = setTimeout(() => finish(() => reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`))),
      timeoutMs);
    changes.on('change', look);
    look();
  });
}

// ---- Processes ----

const supervised = [];

// A command in a process group of its own: its output, its process id, and
// the end of every process it leaves behind, which it runs under
// subreaper.py to see; a command that leaves none behind (a stand-in here)
// runs without, which spares a start of Python.
function supervise(command, args, { reap = true } = {}) {
  const child = spawn(reap ? python : command, reap ? [subreaper, command, ...args] : args, {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe', ...(reap ? ['pipe'] : [])],
  });
  const run = { name: path.basename(command), child, stdout: '', stderr: '', pid: undefined, ends: new Map(),
    spawnedAt: performance.now() };
  if (!reap) {
    run.pid = child.pid;
    child.once('exit', (code, signal) => {
      const at = performance.now();
      run.ends.set(run.pid, { pid: run.pid, code, signal: signal && os.constants.signals[signal], ms: at - run.spawnedAt,
        at });
      changed();
    });
  }
  child.stdout.setEncoding('utf8').on('data', (text) => {
    run.stdout += text;
    changed();
  });
  child.stderr.setEncoding('utf8').on('data', (text) => {
    run.stderr += text;
    changed();
  });
  let partial = '';
  child.stdio[3]?.setEncoding('utf8').on('data', (text) => {
    const lines = (partial + text).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      const event = JSON.parse(line);
      if ('started' in event) run.pid = event.started;
      else run.ends.set(event.pid, { ...event, at: performance.now() });
    }
    changed();
  });
  // Once the process started here has ended and all its output is in.
  run.closed = new Promise((resolve) => child.once('close', () => {
    run.isClosed = true;
    resolve();
    changed();
  }));
  supervised.push(run);
  return run;
}

// The command's own end: { code, signal, ms, at }.
function commandEnd(run, timeoutMs) {
  return until(`${run.name} to end`, () => run.pid && run.ends.get(run.pid), timeoutMs);
}

// The first `count` JSON lines the command printed, once all are in (its
// end may be seen before them: they come through another pipe).
function printed(run, count) {
  return until(`${count} lines from ${run.name}`, () => {
    const lines = run.stdout.split('\n');
    return lines.length > count && lines.slice(0, count).map((line) => JSON.parse(line));
  }, 15000);
}

function processEnd(run, pid, what, timeoutMs) {
  return until(what, () => run.ends.get(pid), timeoutMs);
}

// The inode of the gateway's listening socket, from the kernel's table.
async function listenerInode() {
  const port = config.gatewayPort.toString(16).toUpperCase().padStart(4, '0');
  for (const line of (await readFile('/proc/net/tcp', 'utf8')).split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields[1] === `0100007F:${port}` && fields[3] === '0A') return fields[9];
  }
  return undefined;
}

// Which of `pids` hold a descriptor of the listening socket.
async function listenerHolders(pids) {
  const inode = await listenerInode();
  const holders = [];
  for (const pid of pids) {
    const descriptors = await readdir(`/proc/${pid}/fd`).catch(() => []);
    const links = await Promise.all(descriptors.map((fd) => readlink(`/proc/${pid}/fd/${fd}`).catch(() => '')));
    if (links.includes(`socket:[${inode}]`)) holders.push(pid);
  }
  return holders;
}

async function scriptPids() {
  const pids = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const commandLine = await readFile(`/proc/${entry}/cmdline`, 'latin1').catch(() => '');
    if (commandLine === `bash\0${scriptPath}\0`) pids.push(Number(entry));
  }
  return pids;
}

// ---- The launch script and its log ----

// Numbered lines on both streams, each written in two pieces with a pause
// between them, so that a take-over may find a line in progress; a FIFO that
// nobody writes to gives the pauses without starting a process. The lines
// are long enough for the log to pass 64 KiB before the first take-over, so
// that log answers are written by the gateway's bulk loop as it is taken
// over. Standard output ends when the test creates end-stdout, the script
// when it creates end; the script then writes how many lines each stream had.
const padding = '.'.repeat(100);
const launchScript = `
dir=${config.dir}
mkfifo "$dir/pace"
exec 3<>"$dir/pace"
pause() { read -r -t 0.002 -u 3; }
out=0
err=0
while [ ! -e "$dir/end-stdout" ]; do
  out=$((out + 1)); printf 'out %d' "$out"; pause; printf ' ${padding}\\n'
  err=$((err + 1)); printf 'err %d' "$err" >&2; pause; printf ' ${padding}\\n' >&2
done
exec 1>&-
while [ ! -e "$dir/end" ]; do
  err=$((err + 1)); printf 'err %d' "$err" >&2; pause; printf ' ${padding}\\n' >&2
done
echo "$out $err" >"$dir/counts"
`;

const numberedLine = (name, number) => `${name} ${number} ${padding}`;
const numbered = (name, count) => Array.from({ length: count }, (_, i) => `${numberedLine(name, i + 1)}\n`).join('');

// The gateway logs all of standard output first, then standard error.
const expectedLog = (outs, errs) => numbered('out', outs) + numbered('err', errs);

// How many whole lines `part` (a buffer) holds if they are the first lines
// of the stream `name`, else -1; against a copy of those lines grown as
// needed, so that a log of megabytes is checked at the speed of memcmp.
function firstLinesOf(name) {
  let lines = Buffer.alloc(0);
  const ends = [0];
  return (part) => {
    if (lines.length < part.length) {
      let text = lines.toString('latin1');
      while (text.length < 2 * part.length) {
        text += `${numberedLine(name, ends.length)}\n`;
        ends.push(text.length);
      }
      lines = Buffer.from(text, 'latin1');
    }
    const count = ends.indexOf(part.length);
    return count >= 0 && part.equals(lines.subarray(0, part.length)) ? count : -1;
  };
}
const outLinesIn = firstLinesOf('out');
const errLinesIn = firstLinesOf('err');

// What a log answer (a buffer) holds, { outs, errs } for out lines 1 to outs
// then err lines 1 to errs; null for anything else.
function readLog(log) {
  const errStart = log.subarray(0, 6).toString('latin1') === 'err 1 ' ? 0 : log.indexOf('\nerr 1 ') + 1 || log.length;
  const outs = outLinesIn(log.subarray(0, errStart));
  const errs = errLinesIn(log.subarray(errStart));
  return outs >= 0 && errs >= 0 ? { outs, errs } : null;
}

// ---- Clients ----

// One request on `agent` (a new connection without one). The error of a
// request cut on a kept-alive connection says `retryable`: it went out on a
// reused connection and not one byte of an answer came back.
function exchange(agent, method, urlPath, body) {
  return new Promise((resolve, reject) => {
    let socket;
    let readBefore = 0;
    let answered = false;
    const request = http.request({
      host: '127.0.0.1',
      port: config.gatewayPort,
      method,
      path: urlPath,
      agent: agent ?? false,
      headers: body ? { 'content-length': body.length } : {},
    }, (response) => {
      answered = true;
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks) }));
      response.on('close', () => {
        if (!response.complete) reject(new Error(`${method} ${urlPath}: the answer broke off`));
      });
    });
    request.setTimeout(20000, () => request.destroy(new Error('no answer within 20 s')));
    request.on('socket', (assigned) => {
      socket = assigned;
      readBefore = assigned.bytesRead;
    });
    request.on('error', (error) => {
      error.retryable = request.reusedSocket && !answered && socket?.bytesRead === readBefore &&
        ['ECONNRESET', 'EPIPE'].includes(error.code);
      error.message = `${method} ${urlPath}: ${error.message}`;
      reject(error);
    });
    request.end(body);
  });
}

// A request on a kept-alive connection, sent once more on a new connection
// when the first was cut before any answer came. A replaced gateway closes a
// kept-alive connection only between two requests, when nothing it has read
// from it is left unanswered, so a request cut that way was never read: that
// holds for an upload as well, which is why the kept-alive uploads below
// are retried by the same rule. Anything else that fails is a failure.
async function sendRetrying(agent, method, urlPath, body) {
  try {
    return { answer: await exchange(agent, method, urlPath, body), retried: false };
  } catch (error) {
    if (!error.retryable) throw error;
    return { answer: await exchange(null, method, urlPath, body), retried: true };
  }
}

const load = {
  running: false,
  loops: [],
  counts: {}, // by kind: { ok, retried }
  failures: [],
  refused: 0,
  samples: [], // { kind, start, end }: how long each request took
  logReads: [], // by reader: every answer's { outs, errs }
};

// Runs `once` over and over until the load stops, pausing `paceMs` between
// two runs (the client's pace, so that the clients leave the gateway and
// the script some of the machine). `once` resolves with whether it retried.
function client(kind, paceMs, once) {
  load.counts[kind] = { ok: 0, retried: 0 };
  load.loops.push((async () => {
    while (load.running) {
      const start = performance.now();
      try {
        const retried = await once();
        load.counts[kind].ok += 1;
        if (retried) load.counts[kind].retried += 1;
      } catch (error) {
        if (error.code === 'ECONNREFUSED') load.refused += 1;
        load.failures.push(`${kind}: ${error.message}`);
      }
      load.samples.push({ kind, start, end: performance.now() });
      changed();
      await sleep(paceMs);
    }
  })());
}

function checkAnswer(answer, status, body, what) {
  if (answer.status !== status || !answer.body.equals(body)) {
    throw new Error(`${what}: ${answer.status}, ${answer.body.length} bytes: ${answer.body.toString().slice(0, 200)}`);
  }
}

function relayClient(kind, urlPath, expected) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  client(kind, 5, async () => {
    const { answer, retried } = await sendRetrying(agent, 'GET', urlPath);
    checkAnswer(answer, 200, expected, `GET ${urlPath}`);
    return retried;
  });
}

// Uploads on a new connection each, never sent twice; or on a kept-alive
// connection, sent again only as sendRetrying says.
function uploadClient(kind, keptAlive, body, expected) {
  const agent = keptAlive ? new http.Agent({ keepAlive: true, maxSockets: 1 }) : null;
  client(kind, 5, async () => {
    const { answer, retried } = keptAlive ? await sendRetrying(agent, 'POST', '/', body)
      : { answer: await exchange(null, 'POST', '/', body), retried: false };
    checkAnswer(answer, 200, expected, 'POST /');
    return retried;
  });
}

function checkClient() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  client('backend check', 5, async () => {
    const { answer, retried } = await sendRetrying(agent, 'GET', '/api/check_backend');
    checkAnswer(answer, 200, Buffer.from('true'), 'GET /api/check_backend');
    return retried;
  });
}

// Each answer must be a prefix of the final log, and no shorter than the
// reader's answer before.
function logReader(kind) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const reads = [];
  load.logReads.push(reads);
  client(kind, 10, async () => {
    const { answer, retried } = await sendRetrying(agent, 'GET', '/api/script_output');
    const log = answer.status === 200 ? readLog(answer.body) : null;
    if (!log) throw new Error(`GET /api/script_output: ${answer.status}: not a log of numbered lines`);
    const last = reads.at(-1);
    if (last && (log.outs < last.outs || log.errs < last.errs || (last.errs > 0 && log.outs !== last.outs))) {
      throw new Error(`GET /api/script_output: ${JSON.stringify(log)} after ${JSON.stringify(last)}`);
    }
    reads.push({ ...log, bytes: answer.body.length });
    return retried;
  });
}

function openWebSocket() {
  const socket = new WebSocket(`ws://127.0.0.1:${config.gatewayPort}/ws`);
  return new Promise((resolve, reject) => {
    socket.once('open', () => resolve(socket));
    socket.once('error', reject);
  });
}

// Opens a WebSocket (a new connection each time), has three messages
// echoed, and closes it.
function shortWebSocketClient() {
  client('short WebSocket', 10, async () => {
    const socket = await openWebSocket();
    const echoes = [];
    const done = new Promise((resolve, reject) => {
      socket.on('message', (data) => {
        echoes.push(String(data));
        changed();
      });
      socket.once('close', (code) => {
        resolve(code);
        changed();
      });
      socket.once('error', reject);
    });
    const timeout = setTimeout(() => socket.terminate(), 10000);
    for (const text of ['one', 'two', 'three']) socket.send(text);
    await until('three echoes', () => echoes.length === 3 || socket.readyState !== WebSocket.OPEN, 10000);
    socket.close(1000);
    const code = await done;
    clearTimeout(timeout);
    if (code !== 1000 || echoes.join() !== 'one,two,three') throw new Error(`WebSocket: ${code}, ${echoes}`);
    return false;
  });
}

// One WebSocket open from before the first take-over to after the last:
// the gateway that accepted it keeps it, and keeps echoing it exactly,
// until the test closes it; only then does that gateway end. A message
// goes every 20 ms, with at most five on the way.
function longWebSocket(socket) {
  const tunnel = { socket, sent: 0, echoed: 0, sentAt: [], echoTimes: [], failures: [], closeCode: null };
  socket.on('message', (data) => {
    const expected = `message ${tunnel.echoed}`;
    if (String(data) !== expected) tunnel.failures.push(`echo ${JSON.stringify(String(data))}, expected ${expected}`);
    tunnel.echoTimes.push({ kind: 'long WebSocket echo', start: tunnel.sentAt[tunnel.echoed], end: performance.now() });
    tunnel.echoed += 1;
    changed();
  });
  socket.on('error', (error) => tunnel.failures.push(`long WebSocket: ${error.message}`));
  socket.on('close', (code) => {
    tunnel.closeCode = code;
    changed();
  });
  tunnel.timer = setInterval(() => {
    if (socket.readyState !== WebSocket.OPEN || tunnel.sent - tunnel.echoed >= 5) return;
    tunnel.sentAt.push(performance.now());
    socket.send(`message ${tunnel.sent}`);
    tunnel.sent += 1;
  }, 20);
  return tunnel;
}

// Waits until every client, the long WebSocket included, has done `count`
// more requests (or echoes) successfully.
function progress(count, why) {
  const before = Object.fromEntries(Object.entries(load.counts).map(([kind, { ok }]) => [kind, ok]));
  const echoedBefore = state.tunnel.echoed;
  return until(`every client to get ${count} more answers ${why} (failures: ${load.failures.slice(0, 3)})`,
    () => Object.entries(load.counts).every(([kind, { ok }]) => ok >= before[kind] + count) &&
      state.tunnel.echoed >= echoedBefore + count, 30000);
}

// ---- The suite ----

const state = {
  gateways: [], // { pid, run, replacedPid }, in the order they served
  backend: null,
  tunnel: null,
  scriptPid: null,
  carried: [], // what the fake new builds were handed
  failedWindows: [], // [start, end] of the failed take-overs
  switches: [], // { start, end, ms } of the take-overs
  descriptorsWhenAsking: null, // held by a new gateway as it asks
};
const current = () => state.gateways.at(-1);
const resumedCount = () => current().run.stderr.split(resumedLine).length - 1;

before(async () => {
  await prepare(launchScript);
  // The take-over socket's folder: this user's alone.
  await mkdir(runDir, { mode: 0o700 });
  await chmod(runDir, 0o700);
});

after(async () => {
  load.running = false;
  clearInterval(state.tunnel?.timer);
  state.tunnel?.socket.terminate();
  await Promise.allSettled(load.loops);
  // A new gateway runs in a session of its own, and is stopped by its
  // process id; everything else, the first gateway and the launch script
  // included, with the process group started here.
  const kill = (pid) => {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  };
  for (const run of supervised) {
    const serving = servesLine.exec(run.stderr);
    if (serving && !run.ends.has(Number(serving[1]))) kill(Number(serving[1]));
    kill(-run.child.pid);
  }
  await until('every process started here to end', () => supervised.every((run) => run.isClosed), 15000);
  await stopAll(state.backend);
  const reports = supervised.filter((run) => sanitizerReport.test(run.stderr));
  if (reports.length) {
    throw new Error(`a sanitizer reported a fault:\n${reports.map((run) => run.stderr).join('\n')}`);
  }
});

test('with no gateway to take over from, the take-over command fails and says why', async () => {
  // What a gateway that was killed leaves behind: a socket file nobody
  // listens at (left for the gateway started next, which replaces it).
  const leaveStaleSocket = async () => {
    const binder = supervise(python, ['-c', `import socket; socket.socket(socket.AF_UNIX).bind(${JSON.stringify(controlSocket)})`],
      { reap: false });
    assert.equal((await commandEnd(binder, 10000)).code, 0, binder.stderr);
  };
  // One that takes the request and closes without an answer; it also counts
  // the descriptors the new gateway holds as it asks, for the next test.
  let silent;
  const listenSilently = async () => {
    silent = supervise(python, [silentGateway, controlSocket], { reap: false });
    await printed(silent, 1);
  };
  const cases = [
    ['no socket at all', null, `no running gateway answers at ${controlSocket}: No such file or directory`],
    ['a socket file nobody listens at', leaveStaleSocket,
      `no running gateway answers at ${controlSocket}: Connection refused`],
    ['a gateway that closes without an answer', listenSilently, 'no answer from the running gateway'],
  ];
  for (const [situation, setUp, reason] of cases) {
    await setUp?.();
    const command = supervise(config.gateway, ['--take-over']);
    const end = await commandEnd(command, 30000);
    // The reaper ends once no process is left: nothing the command started
    // outlives it.
    await command.closed;
    assert.equal(end.code, 1, `${situation}: ${command.stderr}`);
    assert.ok(command.stderr.includes(`take-over: ${reason}`), `${situation}: ${command.stderr}`);
  }
  assert.equal((await commandEnd(silent, 10000)).code, 0, silent.stderr);
  const [, asked] = await printed(silent, 2);
  assert.equal(asked.request, 'take-over 1\n');
  state.descriptorsWhenAsking = asked.descriptors;
});

test('a take-over that fails at any step leaves the running gateway serving, its log and script untouched', async () => {
  const first = supervise(config.gateway, []);
  state.gateways.push({ pid: undefined, run: first });
  await until('the gateway to announce itself', () => first.stdout.includes('Server listening on') || first.ends.size,
    15000);
  assert.equal(first.ends.size, 0, `the gateway ended: ${first.stderr}`);
  await waitFor('the gateway to accept connections', () => accepts(config.gatewayPort), 15000);
  current().pid = first.pid;
  state.backend = await startBackend();
  [state.scriptPid] = await waitFor('the launch script to run', async () => {
    const pids = await scriptPids();
    return pids.length === 1 && pids;
  }, 15000);
  await waitFor('the backend check to say the backend is up', async () =>
    (await exchange(null, 'GET', '/api/check_backend')).body.toString() === 'true', 15000);
  await waitFor('100 lines of the script in the log', async () =>
    (readLog((await exchange(null, 'GET', '/api/script_output')).body)?.outs ?? 0) >= 100, 15000);

  // What each answer must be, taken once before the load.
  const home = (await exchange(null, 'GET', '/')).body;
  assert.match(home.toString(), /You reached this page through the gateway/);
  const gzipText = (await exchange(null, 'GET', '/gzip')).body;
  assert.ok(gzipText.length > 0);
  const upload = Buffer.alloc(48 * 1024, 'upload ');

  load.running = true;
  relayClient('GET /', '/', home);
  relayClient('GET /gzip', '/gzip', gzipText);
  uploadClient('upload (new connections)', false, upload, home);
  uploadClient('upload (kept alive)', true, upload, home);
  logReader('log reader 1');
  logReader('log reader 2');
  checkClient();
  shortWebSocketClient();
  state.tunnel = longWebSocket(await openWebSocket());
  await progress(5, 'before any take-over');

  // Each case ends with the running gateway still the one serving: it holds
  // the listening socket, has not ended, and every client gets answers.
  const stillServing = async (situation) => {
    await progress(3, `after ${situation}`);
    assert.deepEqual(await listenerHolders([current().pid]), [current().pid], situation);
    assert.equal(current().run.ends.has(current().pid), false, `${situation}: the gateway ended`);
  };

  // A connection that closes at once, and requests it must refuse.
  const quitter = supervise(python, [fakeNewBuild, controlSocket, 'close-at-once'], { reap: false });
  assert.equal((await commandEnd(quitter, 10000)).code, 0, quitter.stderr);
  await stillServing('a connection that closes at once');
  // The gateway reads at most a request's length: beyond, it refuses and
  // closes with bytes unread, which the peer may see as a reset before the
  // refusal.
  const refusal = 'refused: this gateway speaks take-over 1\n';
  const refusedRequests = [
    ['a later version of the take-over', 'take-over 2\n', false],
    ['an HTTP request', 'GET / HTTP/1.1\r\nHost: gateway\r\n\r\n', false],
    ['a line longer than any request', `${'x'.repeat(1000)}\n`, true],
  ];
  for (const [situation, line, mayReset] of refusedRequests) {
    const fake = supervise(python, [fakeNewBuild, controlSocket, 'request', line], { reap: false });
    assert.equal((await commandEnd(fake, 10000)).code, 0, `${situation}: ${fake.stderr}`);
    const [{ answer, reset }] = await printed(fake, 1);
    assert.ok(mayReset && reset ? refusal.startsWith(answer) : answer === refusal && !reset,
      `${situation}: ${fake.stdout}`);
    await stillServing(situation);
  }

  // New builds that take the running gateway's answer and its descriptors
  // (the gateway pauses meanwhile), then fail before they say they have
  // started: the gateway must go on from where it paused.
  const halfway = [
    ['a new build that exits', 'exit'],
    ['a new build that says something else than "started"', 'bad-started'],
    ['a new build killed while it holds everything', 'wait'],
  ];
  for (const [situation, step] of halfway) {
    const resumedBefore = resumedCount();
    const start = performance.now();
    const fake = supervise(python, [fakeNewBuild, controlSocket, step], { reap: false });
    const [carried] = await printed(fake, 1);
    if (step === 'wait') process.kill(fake.pid, 'SIGKILL');
    const end = await commandEnd(fake, 15000);
    assert.deepEqual([end.code, end.signal], step === 'wait' ? [null, 9] : [0, null], `${situation}: ${fake.stderr}`);
    await until(`${situation}: the gateway to resume`, () => resumedCount() === resumedBefore + 1, 15000);
    state.failedWindows.push([start, performance.now()]);

    // The answer: the listening socket, the take-over socket, the state,
    // both pipes and the script's process; the state is the log so far,
    // the line in progress and what standard error held.
    assert.match(carried.header, new RegExp(`^bootgate-take-over 1\nprocess ${current().pid}\nnotify-socket \n` +
      'phase both-streams\nfinish-after-discard 0\nlog \\d+\n'), situation);
    assert.match(carried.header, /\ndescriptors listener control state stdout stderr script\n$/, situation);
    assert.equal(carried.descriptors, 6, situation);
    const log = readLog(Buffer.from(carried.log, 'latin1'));
    assert.ok(log && log.errs === 0, `${situation}: the carried log is not the log: ${carried.log.slice(-200)}`);
    assert.ok(numberedLine('out', log.outs + 1).startsWith(carried.pendingLine), `${situation}: line in progress ` +
      `${JSON.stringify(carried.pendingLine)} after out ${log.outs}`);
    const heldLines = carried.heldStderr.split('\n').length;
    assert.ok(numbered('err', heldLines).startsWith(carried.heldStderr), `${situation}: held standard error ` +
      `${JSON.stringify(carried.heldStderr.slice(-100))}`);
    // Told nothing: the connection just ends.
    if (step === 'bad-started') assert.deepEqual((await printed(fake, 2))[1], { answer: '', reset: false }, situation);
    state.carried.push(carried.log);
    await stillServing(situation);
  }

  // The real new build, allowed three descriptors fewer than it needs to
  // take the six of the answer: it asks, and fails once the answer is in.
  // (The descriptors it holds as it asks were counted by the test before.)
  {
    const limit = state.descriptorsWhenAsking + 3;
    const resumedBefore = resumedCount();
    const start = performance.now();
    const command = supervise('prlimit', [`--nofile=${limit}`, config.gateway, '--take-over']);
    const end = await commandEnd(command, 30000);
    await command.closed;
    assert.equal(end.code, 1, `the take-over command with ${limit} descriptors: ${command.stderr}`);
    assert.match(command.stderr, /take-over: no answer from the running gateway/);
    await until('the gateway to resume', () => resumedCount() === resumedBefore + 1, 15000);
    state.failedWindows.push([start, performance.now()]);
    await stillServing(`a new build that cannot take the descriptors (limit ${limit})`);
  }

  assert.deepEqual(await scriptPids(), [state.scriptPid]);
  assert.deepEqual(load.failures.slice(0, 10), []);
});

test('three take-overs under load lose nothing and refuse no one', async () => {
  await until('a log answer past 64 KiB', () => load.logReads.some((reads) => reads.at(-1)?.bytes > 64 * 1024), 30000);
  for (let round = 1; round <= 3; round += 1) {
    if (round === 3) {
      // The last one finds standard output ended and standard error flowing.
      await writeFile(path.join(config.dir, 'end-stdout'), '');
      await until('standard error in the log', () => load.logReads.some((reads) => reads.at(-1)?.errs > 0), 15000);
    }
    const previous = current();
    const command = supervise(config.gateway, ['--take-over']);
    const end = await commandEnd(command, 30000);
    assert.equal(end.code, 0, `take-over ${round}: ${command.stderr}`);
    state.switches.push({ start: command.spawnedAt, end: end.at, ms: end.ms });
    const [, newPid, replacedPid] = (await until(`take-over ${round}: the new gateway's word`,
      () => servesLine.exec(command.stderr), 15000)).map(Number);
    state.gateways.push({ pid: newPid, run: command, replacedPid });
    await waitFor(`take-over ${round}: the replaced gateway to let go of the listening socket`, async () =>
      (await listenerHolders([previous.pid, newPid])).join() === String(newPid), 15000);
    await progress(3, `after take-over ${round}`);
  }

  // Every gateway replaced ends by itself, once its last connection has;
  // the first one holds the long WebSocket until it is closed here.
  for (const { pid, run } of state.gateways.slice(1, -1)) {
    const end = await processEnd(run, pid, `the replaced gateway ${pid} to end`, 20000);
    assert.deepEqual([end.code, end.signal], [0, null], run.stderr);
  }
  const [first] = state.gateways;
  assert.equal(first.run.ends.has(first.pid), false, 'the first gateway ended while it held the WebSocket');
  load.running = false;
  await Promise.all(load.loops);
  const tunnel = state.tunnel;
  clearInterval(tunnel.timer);
  await until('the last echoes', () => tunnel.echoed === tunnel.sent, 10000);
  tunnel.socket.close(1000);
  await until('the WebSocket to close', () => tunnel.closeCode !== null, 10000);
  assert.equal(tunnel.closeCode, 1000);
  assert.deepEqual(tunnel.failures, []);
  const firstEnd = await processEnd(first.run, first.pid, 'the first gateway to end', 20000);
  assert.deepEqual([firstEnd.code, firstEnd.signal], [0, null], first.run.stderr);

  // The launch script: the same process all along, never signalled, and its
  // last lines logged by the last gateway.
  assert.deepEqual(await scriptPids(), [state.scriptPid]);
  await writeFile(path.join(config.dir, 'end'), '');
  const scriptEnd = await processEnd(first.run, state.scriptPid, 'the launch script to end', 15000);
  assert.deepEqual([scriptEnd.code, scriptEnd.signal], [0, null]);
  const [outs, errs] = (await readFile(path.join(config.dir, 'counts'), 'utf8')).trim().split(' ').map(Number);
  const expected = expectedLog(outs, errs);
  const final = await waitFor('the whole log', async () => {
    const answer = (await exchange(null, 'GET', '/api/script_output')).body.toString('latin1');
    return answer.length >= expected.length && answer;
  }, 15000);
  assert.ok(final === expected, `the log is not every line once, in order (${JSON.stringify(readLog(Buffer.from(final, 'latin1')))}, ` +
    `expected ${outs} and ${errs} lines)`);
  for (const reads of load.logReads) {
    for (const read of reads) assert.ok(read.errs === 0 || read.outs === outs, `a log answer ${JSON.stringify(read)}`);
  }
  for (const carried of state.carried) assert.ok(expected.startsWith(carried), 'a carried log is not a prefix');

  assert.equal(load.refused, 0, 'refused connections');
  assert.deepEqual(load.failures, []);
  const retried = Object.entries(load.counts).filter(([, { retried }]) => retried).map(([kind, { retried }]) =>
    `${kind} ${retried}`);

  // How long the switches took, and what clients waited: the longest HTTP
  // request, WebSocket session (open, three echoes, close) and echo on the
  // long WebSocket, among those that overlapped a take-over, a failed one,
  // or neither.
  const overlaps = (sample, windows) => windows.some(([start, end]) => sample.start < end && sample.end > start);
  const switchWindows = state.switches.map(({ start, end }) => [start, end]);
  const longest = (samples) => {
    const worst = Math.max(0, ...samples.map(({ start, end }) => end - start));
    return `${worst.toFixed(1)} ms of ${samples.length}`;
  };
  const groups = {
    'HTTP requests': load.samples.filter(({ kind }) => kind !== 'short WebSocket'),
    'WebSocket sessions': load.samples.filter(({ kind }) => kind === 'short WebSocket'),
    'echoes': tunnel.echoTimes,
  };
  console.log(`take-over command times: ${state.switches.map(({ ms }) => `${ms} ms`).join(', ')}`);
  for (const [group, samples] of Object.entries(groups)) {
    const during = samples.filter((sample) => overlaps(sample, switchWindows));
    const duringFailed = samples.filter((sample) => overlaps(sample, state.failedWindows));
    const outside = samples.filter((sample) => !overlaps(sample, switchWindows) &&
      !overlaps(sample, state.failedWindows));
    console.log(`longest ${group}: ${longest(during)} during the take-overs, ${longest(outside)} outside them, ` +
      `${longest(duringFailed)} during the failed ones`);
  }
  console.log(`requests: ${Object.entries(load.counts).map(([kind, { ok }]) => `${kind} ${ok}`).join(', ')}; ` +
    `echoes ${tunnel.echoed}; retried after a cut kept-alive connection: ${retried.join(', ') || 'none'}; ` +
    `log ${outs} + ${errs} lines`);
});

// Apart, so that a wrong name fails here and leaves the checks above to run.
test('each new gateway names the process it replaced', () => {
  assert.equal(state.gateways.length, 4, 'three take-overs');
  const named = state.gateways.slice(1).map(({ pid, replacedPid }) => `${replacedPid} -> ${pid}`);
  const actual = state.gateways.slice(1).map(({ pid }, i) => `${state.gateways[i].pid} -> ${pid}`);
  assert.deepEqual(named, actual);
});
