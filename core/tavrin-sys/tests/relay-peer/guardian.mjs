// The guardian's phone for the daemon's end-to-end tests, on nostr-tools.
// Trusts the test CA through NODE_EXTRA_CA_CERTS.
//
//   node guardian.mjs pubkey <guardian secret hex>
//     Prints the guardian's public key.
//   node guardian.mjs listen <relay url> <guardian secret hex>
//     Subscribes to the gift wraps addressed to the guardian and prints each
//     one it can open as one JSON line: the inner event with its "author"
//     (the seal's signer). Runs until killed.
//   node guardian.mjs send <relay url> <guardian secret hex> <device pubkey hex> <kind> <content> [<back secs>]
//     Signs an inner event of that kind and content as the guardian, seals
//     and gift-wraps it to the device and publishes it. The inner event is
//     dated now; seal and wrap are back-dated by <back secs> (0 by default),
//     as NIP-59 allows; "@<unix secs>" dates them at that time instead.
//     Prints the inner event as one JSON line.
//   node guardian.mjs flood <relay url> <device pubkey hex> <count> [<kind>]
//     Publishes <count> gift wraps to the device, dated now, each from a new
//     stranger: validly signed, sealed and wrapped, holding an inner event of
//     <kind> (31113 by default). Prints the number published.
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { hexToBytes } from 'nostr-tools/utils';
import { giftWrap, now } from './wrap.mjs';

useWebSocketImplementation(WebSocket);
const [mode, ...args] = process.argv.slice(2);
const [url, secretHex, ...rest] = mode === 'pubkey' ? [null, ...args] : args;
const secret = mode === 'flood' ? generateSecretKey() : hexToBytes(secretHex);
const me = getPublicKey(secret);

// The inner event of a wrap to us, or null when it is not ours or does not
// hold together (the seal must be signed by the inner event's author).
function open(wrap) {
  try {
    if (!verifyEvent(wrap)) return null;
    const seal = JSON.parse(nip44.decrypt(wrap.content, nip44.getConversationKey(secret, wrap.pubkey)));
    if (seal.kind !== 13 || !verifyEvent(seal)) return null;
    const inner = JSON.parse(nip44.decrypt(seal.content, nip44.getConversationKey(secret, seal.pubkey)));
    if (inner.pubkey !== seal.pubkey) return null;
    return { ...inner, author: seal.pubkey };
  } catch {
    return null;
  }
}

if (mode === 'pubkey') {
  process.stdout.write(me + '\n');
} else if (mode === 'listen') {
  const seen = new Set();
  const relay = await Relay.connect(url);
  relay.onclose = () => process.exit(3);
  relay.subscribe([{ kinds: [1059], '#p': [me] }], {
    onevent: (wrap) => {
      if (seen.has(wrap.id)) return;
      seen.add(wrap.id);
      const inner = open(wrap);
      if (inner) process.stdout.write(JSON.stringify(inner) + '\n');
    },
  });
} else if (mode === 'send') {
  const [device, kind, content, back = '0'] = rest;
  const inner = finalizeEvent({ kind: Number(kind), created_at: now(), tags: [], content }, secret);
  const wrap = giftWrap(inner, secret, device, back.startsWith('@') ? Number(back.slice(1)) : now() - Number(back));
  const relay = await Relay.connect(url);
  await relay.publish(wrap);
  relay.close();
  process.stdout.write(JSON.stringify(inner) + '\n');
} else if (mode === 'flood') {
  const device = secretHex;
  const [count, kind = '31113'] = rest;
  const relay = await Relay.connect(url);
  relay.publishTimeout = 60000;  // a loaded test machine checks thousands of signatures
  let published = 0;
  for (let left = Number(count); left > 0; ) {
    const batch = [];
    for (let i = 0; i < Math.min(left, 20); i++) {
      const stranger = generateSecretKey();
      const inner = finalizeEvent({ kind: Number(kind), created_at: now(), tags: [], content: `stranger ${published + i}` }, stranger);
      batch.push(relay.publish(giftWrap(inner, stranger, device)));
    }
    await Promise.all(batch);
    published += batch.length;
    left -= batch.length;
  }
  relay.close();
  process.stdout.write(`${published}\n`);
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
