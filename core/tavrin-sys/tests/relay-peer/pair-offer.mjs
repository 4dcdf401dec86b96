// A guardian's phone answering an invite: gift-wraps a pairing offer
// (kind 31117) to the device key and publishes it. Seal and wrap are built
// by hand and dated now (nostr-tools' own wrappers back-date them up to two
// days). Trusts the test CA through NODE_EXTRA_CA_CERTS.
//   node pair-offer.mjs <relay url> <guardian secret hex> <device pubkey hex> <offer JSON>
// Prints the published wrap as one JSON line.
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getEventHash, getPublicKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { hexToBytes } from 'nostr-tools/utils';

useWebSocketImplementation(WebSocket);
const [url, guardianHex, device, offer] = process.argv.slice(2);
const guardian = hexToBytes(guardianHex);
const now = Math.floor(Date.now() / 1000);

const rumor = { kind: 31117, pubkey: getPublicKey(guardian), created_at: now, tags: [], content: offer };
rumor.id = getEventHash(rumor);
const seal = finalizeEvent(
  { kind: 13, created_at: now, tags: [], content: nip44.encrypt(JSON.stringify(rumor), nip44.getConversationKey(guardian, device)) },
  guardian,
);
const ephemeral = generateSecretKey();
const wrap = finalizeEvent(
  {
    kind: 1059,
    created_at: now,
    tags: [['p', device]],
    content: nip44.encrypt(JSON.stringify(seal), nip44.getConversationKey(ephemeral, device)),
  },
  ephemeral,
);
const relay = await Relay.connect(url);
await relay.publish(wrap);
relay.close();
process.stdout.write(JSON.stringify(wrap) + '\n');
