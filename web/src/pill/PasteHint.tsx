// The tip after a session whose text was stored but not typed: the fixed paste-last chord
// brings it back.
import { PillNotification } from "./PillNotification";

export type PasteHintReason = "no-target" | "session-capped";

export const PASTE_HINT_MESSAGES: Readonly<Record<PasteHintReason, string>> = {
  "no-target": "Clique num campo de texto e use Alt + Shift + Z para colar",
  "session-capped": "Gravação encerrada por tempo. Use Alt + Shift + Z para colar",
};

export function PasteHint({ onClose, reason = "no-target" }: { onClose: () => void; reason?: PasteHintReason }) {
  return <PillNotification variant="tip" message={PASTE_HINT_MESSAGES[reason]} onClose={onClose} />;
}
