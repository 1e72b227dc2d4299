// The sign-in screen's state machine, driven by the browser login's events.
import { useCallback, useEffect, useRef, useState } from "react";

import { authClient, type VelmoraMeResponse } from "../lib/auth-client";
import {
  cancelBrowserLogin,
  failureText,
  isBrowserLoginInProgress,
  onLoginEvent,
  startBrowserLogin,
} from "../lib/browser-auth";

export type LoginPhase = "idle" | "starting" | "waiting" | "completing" | "error";

export const LINK_COPIED_MS = 1500;

/** 125 → "2:05". */
export function formatRemaining(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export function useBrowserLoginFlow(onAuthenticated: (me: VelmoraMeResponse) => void) {
  const [phase, setPhase] = useState<LoginPhase>("idle");
  const [error, setError] = useState<string | null>(null);
  const [loginUrl, setLoginUrl] = useState<string | null>(null);
  const [expiresAt, setExpiresAt] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [apiOnline, setApiOnline] = useState<boolean | null>(null);
  const [linkCopied, setLinkCopied] = useState(false);
  const onAuthenticatedRef = useRef(onAuthenticated);
  onAuthenticatedRef.current = onAuthenticated;

  useEffect(() => {
    let alive = true;
    authClient.health().then(
      () => alive && setApiOnline(true),
      () => alive && setApiOnline(false),
    );
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    let alive = true;
    const clearLogin = () => {
      setLoginUrl(null);
      setExpiresAt(null);
    };
    const stop = onLoginEvent((event) => {
      if (!alive) return;
      switch (event.type) {
        case "started":
          setLoginUrl(event.loginUrl);
          setExpiresAt(event.expiresAt);
          setNow(Date.now());
          setPhase("waiting");
          break;
        case "completed":
          setPhase("completing");
          authClient.getMe().then(
            (me) => alive && onAuthenticatedRef.current(me),
            (failure) => {
              if (!alive) return;
              setError(failureText(failure));
              setPhase("error");
            },
          );
          break;
        case "expired":
          setError("O pedido de login expirou. Tente novamente.");
          setPhase("error");
          clearLogin();
          break;
        case "cancelled":
          setPhase("idle");
          clearLogin();
          break;
        case "error":
          setError(event.message || "Não foi possível concluir o login.");
          setPhase("error");
          break;
      }
    });
    return () => {
      alive = false;
      stop();
    };
  }, []);

  useEffect(() => {
    if (phase !== "waiting") return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [phase]);

  useEffect(() => {
    if (!linkCopied) return;
    const id = setTimeout(() => setLinkCopied(false), LINK_COPIED_MS);
    return () => clearTimeout(id);
  }, [linkCopied]);

  const start = useCallback(() => {
    // A login left pending after a failed return check would refuse a new start; the user
    // pressing the button again means they gave up on it.
    if (isBrowserLoginInProgress()) cancelBrowserLogin();
    setError(null);
    setPhase("starting");
    startBrowserLogin().catch((failure: unknown) => {
      setError(failureText(failure));
      setPhase("error");
    });
  }, []);

  const cancel = useCallback(() => {
    cancelBrowserLogin();
    setPhase("idle");
    setLoginUrl(null);
    setExpiresAt(null);
  }, []);

  const copyLink = useCallback(() => {
    if (!loginUrl) return;
    // WebKit may refuse the write; the label confirms only a copy that happened.
    navigator.clipboard?.writeText(loginUrl).then(
      () => setLinkCopied(true),
      () => undefined,
    );
  }, [loginUrl]);

  const expiry = expiresAt ? Date.parse(expiresAt) : NaN;
  const remainingSeconds =
    phase === "waiting" && Number.isFinite(expiry) ? Math.max(0, Math.floor((expiry - now) / 1000)) : null;
  const busy = phase === "starting" || phase === "waiting" || phase === "completing";

  return { phase, error, loginUrl, apiOnline, busy, remainingSeconds, linkCopied, start, cancel, copyLink };
}
