// Seeded generator of pipelined requests for the differential test: valid
// requests of every framing with bait requests hidden in their bodies, the
// classic desync forms, then random mutations of the bytes.

// mulberry32: small, fast and the same on every machine.
export function randomSource(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const below = (n) => Math.floor(next() * n);
  return { next, below, pick: (list) => list[below(list.length)], chance: (p) => next() < p };
}

const bait = 'GET /bait HTTP/1.1\r\nHost: g\r\n\r\n';
const methods = ['GET', 'POST', 'PUT', 'HEAD', 'DELETE', 'PATCH', 'OPTIONS', 'FROB'];
const targets = ['/a', '/b/c?x=1&y=%2F', '/%2Fa', '/bait2', 'http://g/d?e', 'https://g:8443/f', 'HTTP://G', '/a/../g',
  '//h', '/api/script_output', 'http:/g/x', 'http:///x', '*', 'g:80', '/s p'];
const codings = ['chunked', 'Chunked', ' chunked', 'chunked ', '"chunked"', 'chunked, identity', 'identity, chunked',
  'xchunked', 'chunked;x=1', ',chunked', 'chunked\t', '\tchunked'];

function chunkedBody(random, data) {
  let body = '';
  let rest = data;
  while (rest.length > 0) {
    const size = 1 + random.below(rest.length);
    const ext = random.chance(0.2) ? random.pick([';a=1', ' ; b="q;\\"x"', ';c', ';d=']) : '';
    body += size.toString(16) + ext + '\r\n' + rest.slice(0, size) + '\r\n';
    rest = rest.slice(size);
  }
  return body + '0\r\n' + (random.chance(0.2) ? 'X-Trailer: 1\r\n' : '') + '\r\n';
}

function oneRequest(random, last) {
  const method = random.pick(methods);
  let target = random.pick(targets);
  if (target === '*' && random.chance(0.5)) target = '*';
  const http10 = random.chance(0.1);
  const fields = [];
  if (!http10 || random.chance(0.5)) fields.push('Host: g');
  if (random.chance(0.2)) fields.push('X-Note: ' + random.pick(['a', 'b c', '\x80\xff', '']));
  if (http10 && random.chance(0.5)) fields.push('Connection: keep-alive');
  if (last && random.chance(0.3)) fields.push('Connection: close');
  const data = random.chance(0.5) ? bait : 'x'.repeat(random.below(20));
  let body = '';
  switch (random.below(8)) {
    case 0:
    case 1:
      break;
    case 2:
    case 3:
      fields.push('Content-Length: ' + data.length);
      body = data;
      break;
    case 4:
    case 5:
      fields.push('Transfer-Encoding: chunked');
      body = chunkedBody(random, data);
      break;
    case 6: {
      // The classic desync forms.
      const form = random.below(6);
      if (form === 0) fields.push('Content-Length: ' + data.length, 'Transfer-Encoding: chunked');
      if (form === 1) fields.push('Transfer-Encoding: ' + random.pick(codings));
      if (form === 2) fields.push('Transfer-Encoding: ' + random.pick(codings), 'Transfer-Encoding: ' + random.pick(codings));
      if (form === 3) fields.push('Content-Length: ' + random.pick(['+1', '1, 1', '0x10', '-1', ' 3', '99999999999999999999']));
      if (form === 4) fields.push('Content-Length: 0', 'Content-Length: ' + data.length);
      if (form === 5) fields.push('Transfer-Encoding:', ' chunked');
      body = random.chance(0.5) ? chunkedBody(random, data) : data;
      break;
    }
    default:
      fields.push('Transfer-Encoding: chunked');
      body = chunkedBody(random, data).replace(/^[0-9a-f]+/, (size) => random.pick(['0x' + size, '-' + size,
        '1' + '0'.repeat(16) + size, size + ' ', size.toUpperCase()]));
  }
  return `${method} ${target} HTTP/1.${http10 ? 0 : 1}\r\n${fields.map((f) => f + '\r\n').join('')}\r\n${body}`;
}

const insertions = ['\r', '\n', '\0', ' ', '\t', '\r\n', '\r\n ', ':', ',', ';', '"'];

function mutate(random, text) {
  const at = () => random.below(text.length + 1);
  const lines = () => text.split('\r\n');
  switch (random.below(8)) {
    case 0: {
      const i = random.below(text.length);
      return text.slice(0, i) + String.fromCharCode(text.charCodeAt(i) ^ (1 << random.below(8))) + text.slice(i + 1);
    }
    case 1: {
      const i = at();
      return text.slice(0, i) + random.pick(insertions) + text.slice(i);
    }
    case 2: {
      const all = lines();
      const i = random.below(all.length);
      all.splice(i, 0, all[i]);
      return all.join('\r\n');
    }
    case 3: {
      const all = lines();
      all.splice(random.below(all.length), 1);
      return all.join('\r\n');
    }
    case 4: {
      const all = lines();
      const i = random.below(all.length);
      const cut = random.below(all[i].length + 1);
      all[i] = all[i].slice(0, cut) + random.pick(['\r\n', '\r\n ', '\r\n\t']) + all[i].slice(cut);
      return all.join('\r\n');
    }
    case 5:
      return text.replace(/[0-9]+/, () => random.pick(['18446744073709551616', '4294967296', '99999999999', '0']));
    case 6:
      return text.slice(0, at());
    default: {
      const i = at();
      return text.slice(0, i) + text.slice(i + 1 + random.below(4));
    }
  }
}

// One case: a few pipelined requests, mutated or not, as latin1 bytes, cut
// into the pieces in which they are sent.
export function generateCase(random) {
  const count = 1 + random.below(4);
  let text = '';
  for (let i = 0; i < count; ++i) text += oneRequest(random, i === count - 1);
  const mutations = random.chance(0.5) ? 0 : 1 + random.below(3);
  for (let i = 0; i < mutations; ++i) text = mutate(random, text);
  const bytes = Buffer.from(text, 'latin1');
  const cuts = Array.from({ length: random.below(4) }, () => random.below(bytes.length + 1)).sort((a, b) => a - b);
  const pieces = [];
  let start = 0;
  for (const cut of [...cuts, bytes.length]) {
    if (cut > start) pieces.push(bytes.subarray(start, cut));
    start = cut;
  }
  return { bytes, pieces };
}
