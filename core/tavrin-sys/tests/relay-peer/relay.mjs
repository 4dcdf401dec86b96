// A loopback Nostr relay for end-to-end tests: @nostr-relay/core with an
// in-memory repository, served over TLS by ws.
//   node relay.mjs --host 127.0.0.1 --port 0 --cert leaf.pem --key leaf.key [--delay-ms N]
// With --delay-ms every message to a client goes out N ms late (a slow
// relay), and each connection is noted as "connection" on standard error. With --stall instead of a certificate it only accepts TCP
// connections and never reads or answers (a relay that hangs); it prints
// "accepted" on standard error for each one. With --forge N it keeps
// nothing and answers every REQ with N events of kind 1059 tagged with the
// filter's first "#p" key, dated now, whose ids hold and whose signatures
// are random bytes, then EOSE (a hostile relay). With --drip it keeps
// nothing and answers every REQ with one fresh wrap of kind 1059 to that
// key, validly signed by a new key, dated at the filter's "until" (now
// without one) so that it always matches, and never sends EOSE (a relay
// that drips). With --empty it keeps nothing and answers every message
// with an empty text frame, then EOSE to a REQ and a refusing OK to an
// EVENT (a broken relay); it prints "empty" on standard error for each.
// With --lax N it stores what it is sent without checking
// ids or signatures, and starts out holding N forged wraps of kind 1059 to
// the key given by --to, dated --ahead seconds from its start (600 by
// default), whose ids hold and whose signatures are random bytes (with
// --unreadable, a text that is no signature at all; with --dense, with
// 20,000 empty tags too, more marks than a wrap's frame may have); with
// --junk-after N, each wrap it is sent is followed into its store by N
// such frames dated in that wrap's own second, with ids below its id, so
// that they are sent ahead of it (a poster racing the guardian); it
// answers each REQ with what it holds that matches the first filter,
// newest first and ties by id, at most "limit" or 5,000 of them, then
// EOSE (a relay that does not verify); with --preload too it starts out
// holding those events as well. With --count it answers each COUNT with
// the number of what it holds that matches the filter, whatever its
// "limit"; without it, with a CLOSED (a relay that does not count). Its
// answers may be cut as relays and lines cut them: with --answer-bytes N it ends each answer with EOSE before the
// event that would take its events' frames past N bytes (a relay's own
// budget); with --cut-after N it closes the connection after the N-th event
// of an answer, without EOSE; with --rate B it sends at most B bytes a
// second to each connection (a slow line). With --chatter KIND it keeps
// nothing and answers each REQ and EVENT, until the client closes, with
// frames that give the exchange nothing, as fast as they are read: 1 MiB
// NOTICEs (notice), binary frames (binary), events for another
// subscription (other) or of another kind (nomatch); it prints "chatter N"
// on standard error with the number of frames sent once the connection is
// closed.
// With --preload FILE it starts out holding the events of FILE, one JSON
// object a line, as if they had been sent to it (they are not checked).
// With --default-limit N and --max-limit M it answers a filter without
// "limit" with at most N events and any filter with at most M, as stock
// relays do (neither by default).
// Prints the bound port on its first line and runs until killed.
import { readFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { WebSocketServer } from 'ws';
import { EventRepository } from '@nostr-relay/common';
import { NostrRelay } from '@nostr-relay/core';
import { Validator } from '@nostr-relay/validator';
import { matchFilter } from 'nostr-tools/filter';
import { isReplaceableKind, isAddressableKind } from 'nostr-tools/kinds';
import { finalizeEvent, generateSecretKey, getEventHash } from 'nostr-tools/pure';
import { bytesToHex } from 'nostr-tools/utils';
import { createHash, randomBytes } from 'node:crypto';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith('--') ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);

class MemoryRepository extends EventRepository {
  events = [];
  isSearchSupported() { return false; }
  upsert(event) {
    if (this.events.some((e) => e.id === event.id)) return { isDuplicate: true };
    const d = (e) => (e.tags.find((t) => t[0] === 'd') ?? [])[1] ?? '';
    const sameSlot = (e) =>
      e.kind === event.kind && e.pubkey === event.pubkey && (isReplaceableKind(event.kind) || d(e) === d(event));
    if (isReplaceableKind(event.kind) || isAddressableKind(event.kind)) {
      const older = this.events.filter(sameSlot);
      if (older.some((e) => e.created_at >= event.created_at)) return { isDuplicate: true };
      this.events = this.events.filter((e) => !sameSlot(e));
    }
    this.events.push(event);
    return { isDuplicate: false };
  }
  find(filter) {
    const found = this.events.filter((e) => matchFilter(filter, e)).sort((a, b) => b.created_at - a.created_at);
    const limit = Math.min(filter.limit ?? defaultLimit, maxLimit);
    return limit === Infinity ? found : found.slice(0, limit);
  }
  async destroy() {}
}

const defaultLimit = Number(args['default-limit'] ?? Infinity);
const maxLimit = Number(args['max-limit'] ?? Infinity);

const quiet = { setLogLevel() {}, debug() {}, info() {}, warn() {}, error: (...a) => console.error(...a) };
const repository = new MemoryRepository();
if (args.preload) {
  for (const line of readFileSync(args.preload, 'utf8').split('\n')) if (line.trim()) repository.events.push(JSON.parse(line));
}
const relay = new NostrRelay(repository, {
  logger: quiet,
  filterResultCacheTtl: 0,
  eventHandlingResultCacheTtl: 0,
});
const validator = new Validator();

const host = args.host ?? '127.0.0.1';
const port = Number(args.port ?? 0);
const delay = Number(args['delay-ms'] ?? 0);
const forge = Number(args.forge ?? 0);
const drip = 'drip' in args;
const empty = 'empty' in args;
const lax = 'lax' in args;
const counts = 'count' in args;
const chatter = args.chatter;

// A wrap of kind 1059 to `p` whose id holds and whose signature is random bytes.
function forgedWrap(p, at) {
  const e = { kind: 1059, pubkey: bytesToHex(randomBytes(32)), created_at: at, tags: [['p', p]], content: bytesToHex(randomBytes(48)) };
  e.id = getEventHash(e);
  e.sig = bytesToHex(randomBytes(64));
  return e;
}

// The store of a relay that checks nothing.
const held = [];
let denseTags;
if (lax) {
  const at = Math.floor(Date.now() / 1000) + Number(args.ahead ?? 600);
  for (let i = 0; i < Number(args.lax); i++) {
    const e = forgedWrap(args.to, at);
    if ('unreadable' in args) e.sig = 'not a signature';
    if ('dense' in args) {
      // One tags array shared by all and the id hashed natively: a
      // thousand such wraps are 60 MB of JSON, and the relay must be up
      // within the tests' deadline however busy the machine is.
      denseTags ??= [...e.tags, ...new Array(20000).fill(Object.freeze([]))];
      e.tags = denseTags;
      e.id = createHash('sha256')
        .update(JSON.stringify([0, e.pubkey, e.created_at, e.kind, e.tags, e.content]))
        .digest('hex');
    }
    held.push(e);
  }
}
if (lax) held.push(...repository.events);
const answerBytes = Number(args['answer-bytes'] ?? Infinity);
const cutAfter = Number(args['cut-after'] ?? Infinity);
const rate = Number(args.rate ?? 0);

// Sends frames in order on `ws`, at most `rate` bytes a second when set.
function pacedSender(ws) {
  const queue = [];
  let busy = false;
  const pump = () => {
    if (ws.readyState !== ws.OPEN) { queue.length = 0; busy = false; return; }
    const next = queue.shift();
    if (next === undefined) { busy = false; return; }
    if (next === null) { ws.close(); queue.length = 0; busy = false; return; }
    ws.send(next);
    setTimeout(pump, (1000 * Buffer.byteLength(next)) / rate);
  };
  return (frame) => {
    if (!rate) {
      if (frame === null) ws.close();
      else if (ws.readyState === ws.OPEN) ws.send(frame);
      return;
    }
    queue.push(frame);
    if (!busy) { busy = true; pump(); }
  };
}

function serveLax(ws) {
  const send = pacedSender(ws);
  ws.on('message', (data) => {
    let m;
    try { m = JSON.parse(String(data)); } catch { return; }
    if (!Array.isArray(m)) return;
    if (m[0] === 'EVENT' && m[1]?.id) {
      if (!held.some((e) => e.id === m[1].id)) {
        held.push(m[1]);
        const p = (m[1].tags ?? []).find((t) => t[0] === 'p')?.[1] ?? '';
        for (let i = 0; i < Number(args['junk-after'] ?? 0); i++) {
          const e = forgedWrap(p, m[1].created_at);
          e.sig = 'not a signature';
          do e.id = bytesToHex(randomBytes(32)); while (e.id >= m[1].id && m[1].id > '0'.repeat(8));
          held.push(e);
        }
      }
      ws.send(JSON.stringify(['OK', m[1].id, true, '']));
      return;
    }
    if (m[0] === 'COUNT') {
      const matching = held.filter((e) => matchFilter(m[2] ?? {}, e)).length;
      send(JSON.stringify(counts ? ['COUNT', m[1], { count: matching }] : ['CLOSED', m[1], 'unsupported: COUNT']));
      return;
    }
    if (m[0] !== 'REQ') return;
    const filter = m[2] ?? {};
    const answer = held.filter((e) => matchFilter(filter, e))
      .sort((a, b) => b.created_at - a.created_at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
      .slice(0, Math.min(filter.limit ?? 5000, 5000));
    let bytes = 0;
    let count = 0;
    for (const e of answer) {
      const frame = JSON.stringify(['EVENT', m[1], e]);
      if (bytes + frame.length > answerBytes) break;
      bytes += frame.length;
      send(frame);
      if (++count >= cutAfter) {
        send(null);
        return;
      }
    }
    send(JSON.stringify(['EOSE', m[1]]));
  });
  ws.on('error', () => {});
}

function serveChatter(ws) {
  const big = 'x'.repeat((1 << 20) - 64);
  ws.on('message', (data) => {
    let m;
    try { m = JSON.parse(String(data)); } catch { return; }
    if (!Array.isArray(m) || (m[0] !== 'REQ' && m[0] !== 'EVENT')) return;
    const p = m[2]?.['#p']?.[0] ?? '00'.repeat(32);
    const e = forgedWrap(p, Math.floor(Date.now() / 1000));
    e.content = 'y'.repeat((1 << 20) - 1024);
    if (chatter === 'nomatch') e.kind = 1;
    e.id = getEventHash(e);
    const frame = chatter === 'binary' ? Buffer.from(big) : chatter === 'notice' ? JSON.stringify(['NOTICE', big])
      : JSON.stringify(['EVENT', chatter === 'other' ? 'other' : String(m[1]), e]);
    let sent = 0;
    const pump = () => {
      while (ws.readyState === ws.OPEN && ws.bufferedAmount < (8 << 20)) { ws.send(frame); sent++; }
      if (ws.readyState === ws.OPEN) setTimeout(pump, 1);
      else process.stderr.write(`chatter ${sent}\n`);
    };
    pump();
  });
  ws.on('error', () => {});
}

function stall() {
  const held = [];
  const server = net.createServer((socket) => {
    held.push(socket);
    socket.pause();
    socket.on('error', () => {});
    process.stderr.write('accepted\n');
  });
  server.listen(port, host, () => process.stdout.write(`${server.address().port}\n`));
}

function serve() {
  const server = https.createServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) });
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws) => {
    if (delay > 0) {
      process.stderr.write('connection\n');
      const send = ws.send.bind(ws);
      ws.send = (...a) => setTimeout(() => { if (ws.readyState === ws.OPEN) send(...a); }, delay);
    }
    if (lax) {
      serveLax(ws);
      return;
    }
    if (chatter) {
      serveChatter(ws);
      return;
    }
    if (forge > 0 || drip || empty) {
      ws.on('message', (data) => {
        let m;
        try { m = JSON.parse(String(data)); } catch { return; }
        if (empty) {
          process.stderr.write('empty\n');
          ws.send('');
        }
        if (Array.isArray(m) && m[0] === 'EVENT') ws.send(JSON.stringify(['OK', m[1]?.id ?? '', false, 'blocked: hostile relay']));
        if (!Array.isArray(m) || m[0] !== 'REQ') return;
        const p = m[2]?.['#p']?.[0] ?? '00'.repeat(32);
        const at = Math.floor(Date.now() / 1000);
        if (empty) {
          ws.send(JSON.stringify(['EOSE', m[1]]));
          return;
        }
        if (drip) {
          const e = { kind: 1059, created_at: m[2]?.until ?? at, tags: [['p', p]], content: bytesToHex(randomBytes(48)) };
          ws.send(JSON.stringify(['EVENT', m[1], finalizeEvent(e, generateSecretKey())]));
          return;
        }
        for (let i = 0; i < forge; i++) ws.send(JSON.stringify(['EVENT', m[1], forgedWrap(p, at)]));
        ws.send(JSON.stringify(['EOSE', m[1]]));
      });
      ws.on('error', () => {});
      return;
    }
    relay.handleConnection(ws);
    ws.on('message', async (data) => {
      try {
        const message = await validator.validateIncomingMessage(data);
        await relay.handleMessage(ws, message);
      } catch (error) {
        ws.send(JSON.stringify(['NOTICE', String(error?.message ?? error)]));
      }
    });
    ws.on('close', () => relay.handleDisconnect(ws));
    ws.on('error', () => {});
  });
  server.listen(port, host, () => {
    process.stdout.write(`${server.address().port}\n`);
  });
}

if ('stall' in args) stall();
else serve();
