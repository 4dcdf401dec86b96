// A guardian's phone answering an invite: gift-wraps a pairing offer
// (kind 31117) to the device key and publishes it. The offer is dated now;
// seal and wrap are back-dated by <back secs> (0 by default), as NIP-59
// allows. Trusts the test CA through NODE_EXTRA_CA_CERTS.
//   node pair-offer.mjs <relay url> <guardian secret hex> <device pubkey hex> <offer JSON> [<back secs>]
// Prints the published wrap as one JSON line.
import WebSocket from 'ws';
import { getEventHash, getPublicKey } from 'nostr-tools/pure';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { hexToBytes } from 'nostr-tools/utils';
import { giftWrap, now as nowSecs } from './wrap.mjs';

useWebSocketImplementation(WebSocket);
const [url, guardianHex, device, offer, back = '0'] = process.argv.slice(2);
const guardian = hexToBytes(guardianHex);
const now = nowSecs();

const rumor = { kind: 31117, pubkey: getPublicKey(guardian), created_at: now, tags: [], content: offer };
rumor.id = getEventHash(rumor);
const wrap = giftWrap(rumor, guardian, device, now - Number(back));
const relay = await Relay.connect(url);
await relay.publish(wrap);
relay.close();
process.stdout.write(JSON.stringify(wrap) + '\n');
