// PKCE and device-name functions that need the page's random source, digest and navigator.
import { base64UrlEncode, PKCE_VERIFIER_BYTES } from "./pkce";

export * from "./pkce";

export function randomBase64Url(byteCount: number = PKCE_VERIFIER_BYTES): string {
  const bytes = new Uint8Array(byteCount);
  globalThis.crypto.getRandomValues(bytes);
  return base64UrlEncode(bytes);
}

export async function deriveS256Challenge(verifier: string): Promise<string> {
  const digest = await globalThis.crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64UrlEncode(new Uint8Array(digest));
}

export async function createPkcePair(): Promise<{ codeVerifier: string; codeChallenge: string }> {
  const codeVerifier = randomBase64Url(PKCE_VERIFIER_BYTES);
  return { codeVerifier, codeChallenge: await deriveS256Challenge(codeVerifier) };
}

// "<product> (<platform>)": the platform text, else the user agent, else "desktop".
export function defaultDeviceName(product: string): string {
  const nav = (globalThis as { navigator?: { platform?: string; userAgent?: string } }).navigator;
  const where = (nav && (nav.platform || nav.userAgent)) || "desktop";
  return `${product} (${where})`;
}
