import { bellState, requestInstall, useUpdateStore } from "../../../lib/updater";
import { NotificationsBell } from "./NotificationsBell";

// One field at a time: the derived notice is built during render, so a store read that does not
// change these fields never re-renders the title bar.
export function UpdateBell() {
  const phase = useUpdateStore((s) => s.phase);
  const version = useUpdateStore((s) => s.version);
  const foundAt = useUpdateStore((s) => s.foundAt);
  const dismissed = useUpdateStore((s) => s.dismissed);
  const seenVersion = useUpdateStore((s) => s.seenVersion);
  const markSeen = useUpdateStore((s) => s.markSeen);
  const { notice, unseen } = bellState({ phase, version, foundAt, dismissed, seenVersion });
  return (
    <NotificationsBell
      notice={notice}
      unseen={unseen}
      busy={phase === "installing" || phase === "restarting"}
      onOpen={markSeen}
      onInstall={requestInstall}
    />
  );
}
