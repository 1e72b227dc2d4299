// The dashboard's account session: a stored token and the account record it opens. A network
// hiccup never signs the user out (the session is then "degraded": signed in, no identity);
// only the service's 401 or 403 does, and then the dead token is deleted.
import { useCallback, useEffect, useRef, useState } from "react";

import { authClient, VelmoraApiError, type VelmoraSubscription, type VelmoraUser } from "./auth-client";
import { platform } from "./platform";

export type AuthSessionStatus = "loading" | "signedOut" | "signedIn";

export interface AuthSession {
  status: AuthSessionStatus;
  user: VelmoraUser | null;
  subscription: VelmoraSubscription | null;
  refresh(): void;
  setUser(user: VelmoraUser | null, subscription?: VelmoraSubscription | null): void;
}

interface SessionState {
  status: AuthSessionStatus;
  user: VelmoraUser | null;
  subscription: VelmoraSubscription | null;
}

const LOADING: SessionState = { status: "loading", user: null, subscription: null };
const SIGNED_OUT: SessionState = { status: "signedOut", user: null, subscription: null };
const DEGRADED: SessionState = { status: "signedIn", user: null, subscription: null };

async function readToken(): Promise<string | null> {
  try {
    const token = await platform().invoke<string | null>("auth_get_token");
    return typeof token === "string" && token.length > 0 ? token : null;
  } catch {
    return null; // fails closed: never the degraded session without a token
  }
}

export function useAuthSession(): AuthSession {
  const [state, setState] = useState<SessionState>(LOADING);
  // Each check and each setUser takes a new generation; a superseded check changes nothing.
  const generation = useRef(0);

  const check = useCallback(async () => {
    const mine = ++generation.current;
    const current = () => generation.current === mine;
    setState(LOADING);
    const token = await readToken();
    if (!current()) return;
    if (!token) {
      setState(SIGNED_OUT);
      return;
    }
    try {
      const me = await authClient.getMe();
      if (current()) setState({ status: "signedIn", user: me.user, subscription: me.subscription ?? null });
    } catch (error) {
      if (!current()) return;
      if (error instanceof VelmoraApiError && (error.status === 401 || error.status === 403)) {
        await platform()
          .invoke("auth_clear_token")
          .catch(() => undefined);
        if (current()) setState(SIGNED_OUT);
        return;
      }
      setState(DEGRADED);
    }
  }, []);

  useEffect(() => {
    void check();
    return () => {
      generation.current++;
    };
  }, [check]);

  const refresh = useCallback(() => void check(), [check]);
  const setUser = useCallback((user: VelmoraUser | null, subscription?: VelmoraSubscription | null) => {
    generation.current++;
    setState(user ? { status: "signedIn", user, subscription: subscription ?? null } : SIGNED_OUT);
  }, []);

  return { ...state, refresh, setUser };
}
