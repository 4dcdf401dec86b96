// An independent Nostr client for end-to-end tests (nostr-tools over ws).
// Trusts the test CA through NODE_EXTRA_CA_CERTS.
//   node peer.mjs publish <relay url> <secret hex>   (reads event templates, one JSON a line, from stdin)
//   node peer.mjs query <relay url> <filter JSON>
// publish prints each signed event; query prints each stored event; one JSON a line.
import WebSocket from 'ws';
import { finalizeEvent } from 'nostr-tools/pure';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { hexToBytes } from 'nostr-tools/utils';

useWebSocketImplementation(WebSocket);
const [mode, url, arg] = process.argv.slice(2);

async function readStdin() {
  let text = '';
  for await (const chunk of process.stdin) text += chunk;
  return text.split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l));
}

const relay = await Relay.connect(url);
if (mode === 'publish') {
  const secret = hexToBytes(arg);
  for (const template of await readStdin()) {
    const event = finalizeEvent(template, secret);
    await relay.publish(event);
    process.stdout.write(JSON.stringify(event) + '\n');
  }
} else if (mode === 'query') {
  const filter = JSON.parse(arg);
  await new Promise((resolve) => {
    const sub = relay.subscribe([filter], {
      onevent: (e) => process.stdout.write(JSON.stringify(e) + '\n'),
      oneose: () => { sub.close(); resolve(); },
    });
  });
} else {
  throw new Error(`unknown mode ${mode}`);
}
relay.close();
