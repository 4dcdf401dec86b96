// Independent NIP-44 / NIP-59 peer for the transport tests, built on
// nostr-tools and @noble/curves. Reads a JSON array of requests on standard
// input and writes a JSON array of answers ({ok: value} or {error: text}) on
// standard output, one answer per request, in order.
import { schnorr } from '@noble/curves/secp256k1.js'
import * as nip44 from 'nostr-tools/nip44'
import * as nip59 from 'nostr-tools/nip59'
import { getEventHash, getPublicKey, verifyEvent } from 'nostr-tools/pure'

const hexToBytes = (h) => Uint8Array.from(h.match(/../g) ?? [], (b) => parseInt(b, 16))
const bytesToHex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')

// Deterministic BIP-340 signing (32 zero bytes of auxiliary randomness).
function signFixed(secHex, template) {
  const ev = {
    pubkey: bytesToHex(schnorr.getPublicKey(hexToBytes(secHex))),
    created_at: template.created_at,
    kind: template.kind,
    tags: template.tags,
    content: template.content,
  }
  const id = getEventHash(ev)
  const sig = bytesToHex(schnorr.sign(hexToBytes(id), hexToBytes(secHex), new Uint8Array(32)))
  return { id, pubkey: ev.pubkey, created_at: ev.created_at, kind: ev.kind, tags: ev.tags, content: ev.content, sig }
}

const ops = {
  pubkey: (r) => getPublicKey(hexToBytes(r.sec)),
  conversation_key: (r) => bytesToHex(nip44.getConversationKey(hexToBytes(r.sec), r.pub)),
  encrypt: (r) => nip44.encrypt(r.plaintext, hexToBytes(r.key), r.nonce ? hexToBytes(r.nonce) : undefined),
  decrypt: (r) => nip44.decrypt(r.payload, hexToBytes(r.key)),
  event_hash: (r) => getEventHash(r.event),
  verify: (r) => verifyEvent(r.event),
  // nostr-tools' own gift wrap: random one-time key and back-dated times.
  wrap_event: (r) => ({
    now: Math.floor(Date.now() / 1000),
    wrap: nip59.wrapEvent(r.rumor, hexToBytes(r.sender_sec), r.recipient),
  }),
  unwrap_event: (r) => {
    if (!verifyEvent(r.wrap)) throw new Error('gift wrap signature is invalid')
    return nip59.unwrapEvent(r.wrap, hexToBytes(r.sec))
  },
  // A gift wrap assembled step by step from fixed keys, nonces and times.
  wrap_fixed: (r) => {
    const rumor = { pubkey: getPublicKey(hexToBytes(r.sender_sec)), ...r.rumor }
    const rumorText = JSON.stringify({
      pubkey: rumor.pubkey, created_at: rumor.created_at, kind: rumor.kind, tags: rumor.tags, content: rumor.content,
    })
    const sealKey = nip44.getConversationKey(hexToBytes(r.sender_sec), r.recipient)
    const seal = signFixed(r.sender_sec, {
      kind: 13, created_at: r.seal_created_at, tags: [],
      content: nip44.encrypt(rumorText, sealKey, hexToBytes(r.seal_nonce)),
    })
    const wrapKey = nip44.getConversationKey(hexToBytes(r.ephemeral_sec), r.recipient)
    return signFixed(r.ephemeral_sec, {
      kind: 1059, created_at: r.wrap_created_at, tags: [['p', r.recipient]],
      content: nip44.encrypt(JSON.stringify(seal), wrapKey, hexToBytes(r.wrap_nonce)),
    })
  },
}

let input = ''
process.stdin.setEncoding('utf8')
for await (const chunk of process.stdin) input += chunk
const answers = JSON.parse(input).map((r) => {
  try {
    const op = ops[r.op]
    if (!op) throw new Error(`unknown op ${r.op}`)
    return { ok: op(r) }
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) }
  }
})
process.stdout.write(JSON.stringify(answers))
