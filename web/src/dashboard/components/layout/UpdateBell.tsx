import { NotificationsBell } from "./NotificationsBell";

// Until the pages mirror the core's update lifecycle the bell has nothing to list.
export function UpdateBell() {
  return <NotificationsBell notice={null} unseen={false} busy={false} onOpen={() => undefined} onInstall={() => undefined} />;
}
