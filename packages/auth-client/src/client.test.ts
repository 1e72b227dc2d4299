import { afterEach, describe, expect, it, vi } from "vitest";

import { createAuthClient, normalizeBaseUrl, VelmoraApiError, type TokenStorage } from "./index";
import { base64UrlEncode, createPkcePair, defaultDeviceName, deriveS256Challenge } from "./web";

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: unknown;
}

function memoryStorage(token: string | null = null): TokenStorage & { token: string | null; cleared: number } {
  const s = {
    token,
    cleared: 0,
    getToken: async () => s.token,
    setToken: async (t: string) => {
      s.token = t;
    },
    clearToken: async () => {
      s.token = null;
      s.cleared += 1;
    },
  };
  return s;
}

function reply(status: number, body: string, type: string) {
  return new Response(body, { status, headers: { "content-type": type } });
}

function recordingFetcher(answer: () => Response | Promise<Response>) {
  const sent: Sent[] = [];
  const fetcher = async (url: string, init?: RequestInit) => {
    sent.push({
      url,
      method: init?.method ?? "GET",
      headers: init?.headers as Record<string, string>,
      body: init?.body ? JSON.parse(init.body as string) : undefined,
    });
    return answer();
  };
  return { sent, fetcher };
}

afterEach(() => vi.useRealTimers());

describe("requests", () => {
  it("joins the base address without its trailing slashes and sends the bearer only when a token exists", async () => {
    const { sent, fetcher } = recordingFetcher(() => reply(401, '{"error":"unauthorized"}', "application/json"));
    const client = createAuthClient({ baseUrl: "http://127.0.0.1:9///", storage: memoryStorage(), fetcher });
    const error = await client.getMe().catch((e: unknown) => e);
    expect(sent[0].url).toBe("http://127.0.0.1:9/api/v1/me");
    expect(sent[0].headers["authorization"]).toBeUndefined();
    expect(sent[0].headers["content-type"]).toBe("application/json");
    expect(error).toBeInstanceOf(VelmoraApiError);
    expect((error as VelmoraApiError).status).toBe(401);

    const withToken = createAuthClient({ baseUrl: "http://x", storage: memoryStorage("tok"), fetcher });
    await withToken.getMe().catch(() => undefined);
    expect(sent[1].headers["authorization"]).toBe("Bearer tok");
    // unauthorised operations never carry the token
    await withToken.health().catch(() => undefined);
    expect(sent[2].headers["authorization"]).toBeUndefined();
  });

  it.each([
    ["JSON error text", 400, '{"error":"bad code"}', "application/json", "bad code", true],
    ["JSON without error", 400, '{"message":"x"}', "application/json", "request_failed: 400 /api/v1/me", true],
    ["plain text trimmed and cut", 503, `  ${"a".repeat(500)}  `, "text/plain", "a".repeat(300), true],
    ["HTML page", 503, "<html>oops</html>", "text/html", "request_failed: 503 /api/v1/me", true],
    ["2xx that is not JSON", 200, "<html></html>", "text/html", "request_failed: expected_json 200 /api/v1/me", false],
  ])("%s", async (_name, status, body, type, message, isApiError) => {
    const { fetcher } = recordingFetcher(() => reply(status, body, type));
    const client = createAuthClient({ baseUrl: "http://x", storage: memoryStorage("t"), fetcher });
    const error = (await client.getMe().catch((e: unknown) => e)) as Error;
    expect(error.message).toBe(message);
    expect(error instanceof VelmoraApiError).toBe(isApiError);
  });

  it("times out a hanging request with a plain error naming the path", async () => {
    vi.useFakeTimers();
    const fetcher = (_url: string, init?: RequestInit) =>
      new Promise<Response>((_, reject) => init?.signal?.addEventListener("abort", () => reject(new Error("aborted"))));
    const client = createAuthClient({ baseUrl: "http://x", storage: memoryStorage(), fetcher });
    const pending = client.health().catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(9_999);
    await vi.advanceTimersByTimeAsync(1);
    const error = (await pending) as Error;
    expect(error.message).toBe("request_failed: timeout /api/health");
    expect(error).not.toBeInstanceOf(VelmoraApiError);
  });

  it("starts a browser login with the defaults", async () => {
    const { sent, fetcher } = recordingFetcher(() =>
      reply(200, '{"code":"c","loginUrl":"http://x/l","expiresAt":"2026-01-01T00:00:00Z"}', "application/json"),
    );
    const client = createAuthClient({ baseUrl: "http://x", storage: memoryStorage("t"), fetcher });
    await client.startBrowserLogin({ clientId: "velmora-voice", codeChallenge: "ch" });
    expect(sent[0].body).toEqual({
      clientId: "velmora-voice",
      deviceName: "Velmora Voice",
      codeChallenge: "ch",
      codeChallengeMethod: "S256",
    });
    expect(sent[0].headers["authorization"]).toBeUndefined();
  });
});

describe("token storage", () => {
  it("stores the token of a completed login, and nothing when the token is missing", async () => {
    let answer = '{"status":"completed","desktopToken":"new","expiresAt":"2026-01-01T00:00:00Z"}';
    const { fetcher } = recordingFetcher(() => reply(200, answer, "application/json"));
    const storage = memoryStorage();
    const client = createAuthClient({ baseUrl: "http://x", storage, fetcher });
    await client.pollBrowserLogin("c", "v");
    expect(storage.token).toBe("new");

    storage.token = null;
    answer = '{"status":"completed"}';
    expect(await client.pollBrowserLogin("c", "v")).toEqual({ status: "completed" });
    expect(storage.token).toBeNull();
  });

  it("signs out while offline by deleting the token; a failed deletion is the failure", async () => {
    const fetcher = async () => {
      throw new TypeError("Failed to fetch");
    };
    const storage = memoryStorage("t");
    await createAuthClient({ baseUrl: "http://x", storage, fetcher }).signOut();
    expect(storage.cleared).toBe(1);

    const broken = { ...memoryStorage("t"), clearToken: async () => Promise.reject(new Error("keyring locked")) };
    await expect(createAuthClient({ baseUrl: "http://x", storage: broken, fetcher }).signOut()).rejects.toThrow(
      "keyring locked",
    );
  });
});

describe("PKCE and names", () => {
  it("matches RFC 7636 appendix B", async () => {
    expect(await deriveS256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")).toBe(
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    );
    const bytes = new Uint8Array([
      116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77, 105, 214, 191, 240,
      91, 88, 5, 88, 83, 132, 141, 121,
    ]);
    expect(base64UrlEncode(bytes)).toBe("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  });

  it("makes 43-character verifiers and challenges of the unreserved set", async () => {
    for (let i = 0; i < 50; i += 1) {
      const { codeVerifier, codeChallenge } = await createPkcePair();
      expect(codeVerifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
      expect(codeChallenge).toMatch(/^[A-Za-z0-9_-]{43}$/);
    }
  });

  it.each([
    [{ platform: "Linux x86_64", userAgent: "UA" }, "Velmora Voice (Linux x86_64)"],
    [{ platform: "", userAgent: "UA" }, "Velmora Voice (UA)"],
    [{ platform: "", userAgent: "" }, "Velmora Voice (desktop)"],
    [undefined, "Velmora Voice (desktop)"],
  ])("device name with navigator %j", (nav, expected) => {
    vi.stubGlobal("navigator", nav);
    expect(defaultDeviceName("Velmora Voice")).toBe(expected);
    vi.unstubAllGlobals();
  });

  it("normalises trailing slashes only", () => {
    expect(normalizeBaseUrl("https://a/b///")).toBe("https://a/b");
    expect(normalizeBaseUrl("https://a")).toBe("https://a");
  });
});
