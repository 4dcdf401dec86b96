// Times NIP-44 encryption and the gift wrap of a typical request in
// nostr-tools, runs build/bench/nip44_bench on the same operations, and
// prints how many times faster ours is.
//
//   node bench/nip44_compare.mjs [path/to/nip44_bench]
//
// nostr-tools comes from the interoperability peer's pinned packages
// (core/tavrin-transport/tests/peer, installed by `npm ci` there).
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { createHash } from 'node:crypto'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const peer = join(root, 'core/tavrin-transport/tests/peer/node_modules')
if (!existsSync(join(peer, 'nostr-tools'))) {
  console.error(`nip44_compare: nostr-tools is not installed: run npm ci in ${dirname(peer)}`)
  process.exit(1)
}
const lib = (p) => import(pathToFileURL(join(peer, 'nostr-tools/lib/esm', p)).href)
const nip44 = await lib('nip44.js')
const nip59 = await lib('nip59.js')
const pure = await lib('pure.js')

const ours = process.argv[2] ?? join(root, 'build/bench/nip44_bench')
if (!existsSync(ours)) {
  console.error(`nip44_compare: ${ours} not found: build the nip44_bench target first`)
  process.exit(1)
}

const key = (label) => createHash('sha256').update(label).digest()
const ck = key('bench conversation key')
const nonce = key('bench nonce')
const device = key('bench device')
const guardian = key('bench guardian')
const guardianPub = pure.getPublicKey(guardian)

const requestContent =
  '{"v":1,"reqId":"5f0c1c9e1b2a4d3c8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d",' +
  '"op":"time.extend","params":{"minutes":30},"reason":"finishing homework",' +
  '"exp":1760003600,"nonce":"a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90"}'
const rumor = { created_at: 1760000000, kind: 31111, tags: [['t', 'tavrin-device']], content: requestContent }

// Nanoseconds per call: repeat for at least `ms` milliseconds after a warm-up.
function time(fn, ms = 1000) {
  for (let i = 0; i < 20; i++) fn()
  let n = 0
  const start = process.hrtime.bigint()
  const limit = start + BigInt(ms) * 1000000n
  let now = start
  while (now < limit) {
    for (let i = 0; i < 10; i++) fn()
    n += 10
    now = process.hrtime.bigint()
  }
  return Number(now - start) / n
}

const text1k = 'm'.repeat(1024)
const text64k = 'm'.repeat(65535)
const payload1k = nip44.encrypt(text1k, ck, nonce)
const payload64k = nip44.encrypt(text64k, ck, nonce)
const wrap = nip59.wrapEvent(rumor, device, guardianPub)

const theirs = {
  'BM_Nip44Encrypt/1024': time(() => nip44.encrypt(text1k, ck, nonce)),
  'BM_Nip44Encrypt/65535': time(() => nip44.encrypt(text64k, ck, nonce)),
  'BM_Nip44Decrypt/1024': time(() => nip44.decrypt(payload1k, ck)),
  'BM_Nip44Decrypt/65535': time(() => nip44.decrypt(payload64k, ck)),
  BM_WrapRequest: time(() => nip59.wrapEvent(rumor, device, guardianPub)),
  BM_UnwrapRequest: time(() => nip59.unwrapEvent(wrap, guardian)),
}

const report = JSON.parse(
  execFileSync(ours, ['--benchmark_format=json', '--benchmark_min_time=1'], { encoding: 'utf8' }),
)
const toNs = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 }
const mine = Object.fromEntries(report.benchmarks.map((b) => [b.name, b.real_time * toNs[b.time_unit]]))

const fmt = (ns) => (ns >= 1e6 ? `${(ns / 1e6).toFixed(2)} ms` : `${(ns / 1e3).toFixed(1)} us`)
console.log('operation'.padEnd(24) + 'tavrin'.padStart(12) + 'nostr-tools'.padStart(14) + 'ratio'.padStart(9))
for (const [name, t] of Object.entries(theirs)) {
  const m = mine[name]
  const ratio = m ? (t / m).toFixed(1) + 'x' : '-'
  console.log(name.padEnd(24) + (m ? fmt(m) : '-').padStart(12) + fmt(t).padStart(14) + ratio.padStart(9))
}
const unwrapRatio = theirs.BM_UnwrapRequest / mine.BM_UnwrapRequest
console.log(`unwrap is ${unwrapRatio.toFixed(1)}x faster than nostr-tools (goal: at least 5x)`)
