// Gift wrap of an inner event to a recipient, sealed by the sender: seal and
// wrap are built by hand and dated `at`, now by default (nostr-tools' own
// wrappers back-date them by a random time of up to two days).
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';

export const now = () => Math.floor(Date.now() / 1000);

export function giftWrap(inner, senderSecret, recipient, at = now()) {
  const seal = finalizeEvent(
    { kind: 13, created_at: at, tags: [], content: nip44.encrypt(JSON.stringify(inner), nip44.getConversationKey(senderSecret, recipient)) },
    senderSecret,
  );
  const ephemeral = generateSecretKey();
  return finalizeEvent(
    {
      kind: 1059,
      created_at: at,
      tags: [['p', recipient]],
      content: nip44.encrypt(JSON.stringify(seal), nip44.getConversationKey(ephemeral, recipient)),
    },
    ephemeral,
  );
}
