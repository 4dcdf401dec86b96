// Gift wrap of an inner event to a recipient, sealed by the sender: seal and
// wrap are built by hand and dated now (nostr-tools' own wrappers back-date
// them by up to two days).
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';

export const now = () => Math.floor(Date.now() / 1000);

export function giftWrap(inner, senderSecret, recipient) {
  const seal = finalizeEvent(
    { kind: 13, created_at: now(), tags: [], content: nip44.encrypt(JSON.stringify(inner), nip44.getConversationKey(senderSecret, recipient)) },
    senderSecret,
  );
  const ephemeral = generateSecretKey();
  return finalizeEvent(
    {
      kind: 1059,
      created_at: now(),
      tags: [['p', recipient]],
      content: nip44.encrypt(JSON.stringify(seal), nip44.getConversationKey(ephemeral, recipient)),
    },
    ephemeral,
  );
}
