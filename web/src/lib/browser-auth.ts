// The browser sign-in with PKCE: start a login at the account service, open its page in the
// default browser, then ask for the outcome on a timer, or at once when the browser sends the
// user back through the "velmora-voice" scheme. The return link only hastens the check: the
// token always comes from the status request, which carries the verifier that never left here.
// No log line carries a login URL, code, verifier or token.
import { defaultDeviceName, createPkcePair } from "@velmora/auth-client/web";

import { authClient } from "./auth-client";
import { platform } from "./platform";

export const URL_SCHEME = "velmora-voice";
export const DEFAULT_POLL_INTERVAL_MS = 5000;
export const MIN_POLL_INTERVAL_S = 3;

export interface AuthLoginCompleted {
  desktopToken: string;
  expiresAt: string | undefined;
}

export type AuthLoginEvent =
  | { type: "started"; loginUrl: string; expiresAt: string }
  | { type: "completed"; payload: AuthLoginCompleted }
  | { type: "expired" }
  | { type: "cancelled" }
  | { type: "error"; message: string };

export type AuthLoginListener = (event: AuthLoginEvent) => void;

interface PendingFlow {
  code: string;
  codeVerifier: string;
  cancelled: boolean;
  pollerId: ReturnType<typeof setInterval> | null;
  resolve: (value: AuthLoginCompleted | null) => void;
}

let pending: PendingFlow | null = null;
const listeners = new Set<AuthLoginListener>();
let deepLinkRegistration: Promise<void> | null = null;

/** The poll interval in milliseconds for the start answer's `pollIntervalSeconds`. */
export function pollIntervalMs(pollIntervalSeconds: unknown): number {
  const seconds = pollIntervalSeconds === undefined || pollIntervalSeconds === null ? 5 : pollIntervalSeconds;
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return DEFAULT_POLL_INTERVAL_MS;
  return 1000 * Math.max(seconds, MIN_POLL_INTERVAL_S);
}

/** The text of a failure as the sign-in screen shows it. */
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return "Erro desconhecido.";
}

function errorName(error: unknown): string {
  return error instanceof Error ? error.name : typeof error;
}

function emit(event: AuthLoginEvent): void {
  for (const listener of [...listeners]) {
    try {
      listener(event);
    } catch (error) {
      console.error("[browser-auth] listener threw", error instanceof Error ? error.message : String(error));
    }
  }
}

export function onLoginEvent(listener: AuthLoginListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function isBrowserLoginInProgress(): boolean {
  return pending !== null;
}

function endLogin(flow: PendingFlow): void {
  if (flow.pollerId !== null) clearInterval(flow.pollerId);
  flow.pollerId = null;
  if (pending === flow) pending = null;
}

function settle(flow: PendingFlow, value: AuthLoginCompleted | null): void {
  const resolve = flow.resolve;
  flow.resolve = () => undefined;
  resolve(value);
}

async function checkStatus(flow: PendingFlow, fromReturnUrl: boolean): Promise<void> {
  if (flow.cancelled || pending !== flow) return;
  try {
    const answer = await authClient.pollBrowserLogin(flow.code, flow.codeVerifier);
    // Acted on even after a cancel: a login approved in the browser signs the user in, matching
    // the token the client has already stored.
    if (answer.status === "completed" && typeof answer.desktopToken === "string" && answer.desktopToken) {
      await platform().invoke("auth_set_token", { token: answer.desktopToken });
      const payload = { desktopToken: answer.desktopToken, expiresAt: answer.expiresAt };
      endLogin(flow);
      settle(flow, payload);
      emit({ type: "completed", payload });
    } else if (answer.status === "expired") {
      endLogin(flow);
      settle(flow, null);
      emit({ type: "expired" });
    }
  } catch (error) {
    if (fromReturnUrl) emit({ type: "error", message: failureText(error) });
  }
}

function handleReturnUrl(raw: string): void {
  const flow = pending;
  if (!flow) return;
  let url: URL;
  try {
    url = new URL(raw);
  } catch (error) {
    console.warn("[browser-auth] deep-link parse failed", errorName(error));
    return;
  }
  if (url.protocol !== `${URL_SCHEME}:`) return;
  const code = url.searchParams.get("code");
  if (code === null || code !== flow.code) return;
  void checkStatus(flow, true);
}

function ensureDeepLinkSubscription(): Promise<void> {
  deepLinkRegistration ??= (async () => {
    try {
      await platform().onDeepLink((urls) => {
        for (const url of urls ?? []) handleReturnUrl(String(url));
      });
    } catch {
      console.warn("[browser-auth] onOpenUrl unavailable");
      return;
    }
    try {
      const current = await platform().deepLinkCurrent();
      for (const url of current ?? []) handleReturnUrl(String(url));
    } catch (error) {
      console.warn("[browser-auth] getCurrent deep link failed", error instanceof Error ? error.message : String(error));
    }
  })();
  return deepLinkRegistration;
}

export async function startBrowserLogin(): Promise<AuthLoginCompleted | null> {
  if (pending) throw new Error("Browser login already in progress.");
  await ensureDeepLinkSubscription();
  if (pending) throw new Error("Browser login already in progress.");
  const { codeVerifier, codeChallenge } = await createPkcePair();
  const start = await authClient.startBrowserLogin({
    clientId: "velmora-voice",
    deviceName: defaultDeviceName("Velmora Voice"),
    codeChallenge,
    codeChallengeMethod: "S256",
  });
  await platform().openUrl(start.loginUrl);
  if (pending) throw new Error("Browser login already in progress.");
  emit({ type: "started", loginUrl: start.loginUrl, expiresAt: start.expiresAt });
  const interval = pollIntervalMs(start.pollIntervalSeconds);
  return new Promise((resolve) => {
    const flow: PendingFlow = { code: start.code, codeVerifier, cancelled: false, pollerId: null, resolve };
    pending = flow;
    flow.pollerId = setInterval(() => void checkStatus(flow, false), interval);
  });
}

export function cancelBrowserLogin(): void {
  const flow = pending;
  if (!flow) return;
  flow.cancelled = true;
  endLogin(flow);
  settle(flow, null);
  emit({ type: "cancelled" });
}
