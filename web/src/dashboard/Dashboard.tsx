import "./dashboard.css";

import { useEffect } from "react";

import { OnboardingSignIn } from "../components/OnboardingSignIn";
import { useLeaveThenEnter } from "../components/use-leave-then-enter";
import { bridge } from "../lib/bridge";
import { initUpdateMirror, listenForToastRequests } from "../lib/updater";
import { useAuthSession, type AuthSessionStatus } from "../lib/use-auth-session";
import { DashboardUpdateToast } from "./components/layout/DashboardUpdateToast";
import { Shell } from "./components/layout/Shell";
import { SessionProvider } from "./state/session-context";

/**
 * The dashboard window and the program's sign-in gate: it resolves the account session,
 * reports every resolved state to the core (which shows the pill only while signed in), and
 * shows the sign-in screen or the shell.
 */
export default function Dashboard() {
  const session = useAuthSession();
  const { status } = session;

  // Before the session resolves: an offer announced meanwhile must not be missed.
  useEffect(() => {
    initUpdateMirror();
    startToastRequests();
  }, []);

  useEffect(() => {
    if (status === "loading") return;
    bridge.auth.changed(status === "signedIn").catch(() => undefined);
  }, [status]);

  // The outgoing view finishes leaving before the incoming one enters; "loading" removes it at once.
  const shown = useLeaveThenEnter(status, leaveMs, involvesLoading);
  return (
    <div data-theme="voice-light" data-view="dashboard" className="relative h-full w-full bg-[var(--vv-bg)] text-[var(--vv-fg)]">
      {shown.key === "signedOut" && (
        <div className={shown.leaving ? "vv-sign-in-out h-full" : "vv-sign-in-in h-full"}>
          <OnboardingSignIn onAuthenticated={(me) => session.setUser(me.user, me.subscription)} />
        </div>
      )}
      {shown.key === "signedIn" && (
        <div className={shown.leaving ? "vv-shell-out h-full" : "vv-shell-in h-full"}>
          <SessionProvider session={session}>
            <Shell />
          </SessionProvider>
          <DashboardUpdateToast />
        </div>
      )}
    </div>
  );
}

let toastRequestsStarted = false;

// Once per page, like the mirror itself: a remount must not add a second listener.
function startToastRequests() {
  if (toastRequestsStarted) return;
  toastRequestsStarted = true;
  listenForToastRequests();
}

const LEAVE_MS = { loading: 0, signedOut: 220, signedIn: 260 } as const;
const leaveMs = (from: AuthSessionStatus) => LEAVE_MS[from];
const involvesLoading = (from: AuthSessionStatus, to: AuthSessionStatus) => from === "loading" || to === "loading";
