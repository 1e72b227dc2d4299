import { hasOffer, useUpdateStore } from "../../../lib/updater";
import { UpdateToast } from "../../../pill/update-toast";

// Closing the card puts the offer off until the pill asks for it again or the page reloads;
// the bell keeps listing it meanwhile.
export function DashboardUpdateToast() {
  const phase = useUpdateStore((s) => s.phase);
  const version = useUpdateStore((s) => s.version);
  const dismissed = useUpdateStore((s) => s.dismissed);
  const dismiss = useUpdateStore((s) => s.dismiss);
  if (dismissed || !hasOffer(phase)) return null;
  return (
    <div className="fixed right-5 bottom-5 z-40">
      <UpdateToast version={version ?? ""} dragsWindow={false} onClose={dismiss} />
    </div>
  );
}
