// A reference reading of HTTP/1.1 request framing (RFC 9112), written for the
// differential test independently of the gateway's code: it reads a byte
// stream as a sequence of requests and stops at the first request whose head
// or body framing is not exactly what the grammar allows, since from there on
// two parties may disagree about where requests start.

const TCHAR = "[!#$%&'*+\\-.^_`|~0-9A-Za-z]";
const requestLine = new RegExp(`^(${TCHAR}+) ([\\x21-\\x7e\\x80-\\xff]+) HTTP/1\\.([01])$`);
const fieldLine = new RegExp(`^(${TCHAR}+):[ \\t]*([\\x21-\\x7e\\x80-\\xff]([\\x20-\\x7e\\x80-\\xff\\t]*[\\x21-\\x7e\\x80-\\xff])?)?[ \\t]*$`);
const quoted = '"([\\t \\x21\\x23-\\x5b\\x5d-\\x7e\\x80-\\xff]|\\\\[\\t \\x21-\\x7e\\x80-\\xff])*"';
const chunkExt = `([ \\t]*;[ \\t]*${TCHAR}+([ \\t]*=[ \\t]*(${TCHAR}+|${quoted}))?)*`;
const chunkLine = new RegExp(`^([0-9A-Fa-f]+)(${chunkExt})$`);

class Stop extends Error {}

// Lines end with CRLF; a bare CR or LF anywhere makes the stream unreadable.
function lineAt(text, pos) {
  const end = text.indexOf('\r\n', pos);
  if (end < 0) throw new Stop('incomplete line');
  const line = text.slice(pos, end);
  if (line.includes('\r') || line.includes('\n')) throw new Stop('bare CR or LF');
  return { line, next: end + 2 };
}

function readFields(text, pos) {
  const fields = [];
  for (;;) {
    const { line, next } = lineAt(text, pos);
    pos = next;
    if (line === '') return { fields, next: pos };
    const match = fieldLine.exec(line);
    if (!match) throw new Stop(`field line ${JSON.stringify(line.slice(0, 40))}`);
    fields.push({ name: match[1].toLowerCase(), value: match[2] ?? '' });
  }
}

function bodyFraming(fields, version) {
  const codings = fields.filter((f) => f.name === 'transfer-encoding');
  const lengths = fields.filter((f) => f.name === 'content-length');
  if (codings.length > 0) {
    const list = codings.map((f) => f.value).join(',').split(',').map((s) => s.trim());
    if (version !== '1' || lengths.length > 0 || list.length !== 1 || list[0].toLowerCase() !== 'chunked')
      throw new Stop('transfer-encoding');
    return { chunked: true };
  }
  if (lengths.length > 1) throw new Stop('several content-lengths');
  if (lengths.length === 1) {
    if (!/^[0-9]+$/.test(lengths[0].value)) throw new Stop('content-length');
    return { length: BigInt(lengths[0].value) };
  }
  return { length: 0n };
}

function skipChunkedBody(text, pos) {
  for (;;) {
    const { line, next } = lineAt(text, pos);
    const match = chunkLine.exec(line);
    if (!match) throw new Stop(`chunk line ${JSON.stringify(line.slice(0, 40))}`);
    // Any number of digits: a recipient that cannot hold the size refuses it.
    const big = BigInt('0x' + match[1]);
    pos = next;
    if (big === 0n) return readFields(text, pos).next;
    if (BigInt(text.length) < BigInt(pos) + big + 2n) throw new Stop('incomplete chunk');
    const size = Number(big);
    if (text.slice(pos + size, pos + size + 2) !== '\r\n') throw new Stop('chunk longer than its size');
    pos += size + 2;
  }
}

// The target as the gateway passes it on: origin form as it is, absolute form
// reduced to its path and query. Other forms are never relayed.
export function relayedTarget(target) {
  if (target.startsWith('/')) return target;
  const absolute = /^https?:\/\/[^/?#]+([^?#]*)(\?[^#]*)?$/i.exec(target);
  if (!absolute) return null;
  return (absolute[1] || '/') + (absolute[2] ?? '');
}

// Every request start in `bytes` up to the first unreadable framing: the
// requests a backend may receive from a client that sent these bytes, in
// order; and how many of them, from the first, are whole in `bytes`.
export function readRequests(bytes) {
  const text = Buffer.from(bytes).toString('latin1');
  const starts = [];
  let whole = 0;
  let pos = 0;
  try {
    for (;;) {
      while (text.startsWith('\r\n', pos)) pos += 2;
      if (pos >= text.length) break;
      const { line, next } = lineAt(text, pos);
      const request = requestLine.exec(line);
      if (!request) throw new Stop(`request line ${JSON.stringify(line.slice(0, 40))}`);
      const { fields, next: bodyStart } = readFields(text, next);
      const framing = bodyFraming(fields, request[3]);
      starts.push({ method: request[1], target: request[2] });
      if (framing.chunked) {
        pos = skipChunkedBody(text, bodyStart);
      } else {
        if (BigInt(text.length) < BigInt(bodyStart) + framing.length) break;
        pos = bodyStart + Number(framing.length);
      }
      ++whole;
      const connection = fields.filter((f) => f.name === 'connection').map((f) => f.value.toLowerCase()).join(',');
      if (/(^|[ ,])close($|[ ,])/.test(connection)) break;
    }
  } catch (error) {
    if (!(error instanceof Stop)) throw error;
  }
  return { starts, whole };
}
