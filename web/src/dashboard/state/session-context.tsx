// Hands the dashboard's one account session to the shell's views.
import { createContext, useContext, type ReactNode } from "react";

import type { AuthSession } from "../../lib/use-auth-session";

export type { AuthSession } from "../../lib/use-auth-session";

const SessionContext = createContext<AuthSession | null>(null);

export function SessionProvider({ session, children }: { session: AuthSession; children: ReactNode }) {
  return <SessionContext.Provider value={session}>{children}</SessionContext.Provider>;
}

export function useSession(): AuthSession {
  const session = useContext(SessionContext);
  if (!session) throw new Error("useSession must be used inside SessionProvider (Dashboard gate)");
  return session;
}
