// The one sign-out sequence: close the core's gate, purge the local history, revoke and delete
// the token, then drop the session. A surviving token or history stops it with a retryable
// error and reopens the gate.
import { useCallback, useRef, useState } from "react";

import { authClient } from "../../lib/auth-client";
import { bridge } from "../../lib/bridge";
import { platform } from "../../lib/platform";
import { useSession } from "./session-context";
import { useUiStore } from "./ui-store";

export const PURGE_FAILED = "Não foi possível apagar o histórico deste computador. Tente novamente.";
export const DISCONNECT_FAILED = "Não foi possível desconectar este dispositivo. Tente novamente.";

export function useSignOut() {
  const session = useSession();
  const [signingOut, setSigningOut] = useState(false);
  const [signOutError, setSignOutError] = useState<string | null>(null);
  const running = useRef(false);

  const signOut = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setSigningOut(true);
    setSignOutError(null);
    const fail = (text: string) => {
      void bridge.auth.changed(true).catch(() => undefined);
      setSignOutError(text);
      setSigningOut(false);
      running.current = false;
    };
    // The gate closes before the purge, so a dictation still in flight cannot write back.
    try {
      await bridge.auth.changed(false);
    } catch {
      console.error("[sign-out] auth_changed(false) failed");
    }
    try {
      await bridge.history.clear();
    } catch {
      console.error("[sign-out] history purge failed");
      fail(PURGE_FAILED);
      return;
    }
    try {
      await authClient.signOut();
    } catch {
      try {
        await platform().invoke("auth_clear_token");
      } catch {
        fail(DISCONNECT_FAILED);
        return;
      }
    }
    useUiStore.setState({ signOutDialogOpen: false, settingsOpen: false });
    session.setUser(null);
  }, [session]);

  return { signingOut, signOutError, signOut };
}
