// The pages' client of the account service: JSON requests under one base address, the account
// token as a bearer token read afresh from the host's storage for every request, and every
// non-2xx answer turned into an error that carries the HTTP status. It holds no session state.
export * from "./pkce";

export const DEFAULT_BASE_URL = "https://api.velmora.app";
export const BASE_URL_STORAGE_KEY = "velmora:authApiBaseUrl";
// A request that hangs must not leave the sign-in screen waiting forever.
export const DEFAULT_TIMEOUT_MS = 10_000;

export type VelmoraClientId = "velmora-voice";
export type VelmoraPlanTier = "basic" | "pro" | "ultra";

export interface VelmoraUser {
  name: string;
  email: string;
}

export interface VelmoraSubscription {
  tier?: VelmoraPlanTier | null;
  status?: string | null;
}

export interface VelmoraMeResponse {
  user: VelmoraUser;
  subscription: VelmoraSubscription | null;
}

export interface BrowserLoginInit {
  clientId: VelmoraClientId;
  codeChallenge: string;
  deviceName?: string;
  codeChallengeMethod?: string;
  provider?: string;
}

export interface BrowserLoginStart {
  code: string;
  loginUrl: string;
  expiresAt: string;
  pollIntervalSeconds?: number;
}

export interface BrowserLoginStatus {
  status: "completed" | "expired" | string;
  desktopToken?: string;
  expiresAt?: string;
}

export interface TokenStorage {
  getToken(): Promise<string | null>;
  setToken(token: string): Promise<void>;
  clearToken(): Promise<void>;
}

export type Fetcher = (input: string, init?: RequestInit) => Promise<Response>;

export interface AuthClientOptions {
  baseUrl?: string;
  storage: TokenStorage;
  fetcher?: Fetcher;
  deviceName?: string;
  timeoutMs?: number;
}

export class VelmoraApiError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = "VelmoraApiError";
    this.status = status;
  }
}

export function normalizeBaseUrl(url: string): string {
  return url.replace(/\/+$/, "");
}

function storedBaseUrl(): string | null {
  try {
    return globalThis.localStorage?.getItem(BASE_URL_STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

async function responseErrorMessage(response: Response, path: string): Promise<string> {
  const type = response.headers.get("content-type") ?? "";
  if (type.includes("application/json")) {
    try {
      const body: unknown = await response.json();
      if (body && typeof body === "object" && typeof (body as { error?: unknown }).error === "string") {
        return (body as { error: string }).error;
      }
    } catch {
      // fall through to the text read, which fails on a consumed body and gives ""
    }
  }
  let text = "";
  try {
    text = await response.text();
  } catch {
    text = "";
  }
  text = type.includes("text/html") ? "" : text.trim().slice(0, 300);
  return text || `request_failed: ${response.status} ${path}`;
}

interface RequestOptions {
  method: string;
  body?: unknown;
  unauthorised?: boolean;
  headers?: Record<string, string>;
}

export class VelmoraAuthClient {
  readonly baseUrl: string;
  readonly storage: TokenStorage;
  readonly fetcher: Fetcher;
  readonly deviceName: string;
  readonly timeoutMs: number;

  constructor(options: AuthClientOptions) {
    const base = options.baseUrl !== undefined ? options.baseUrl : (storedBaseUrl() ?? DEFAULT_BASE_URL);
    this.baseUrl = normalizeBaseUrl(base);
    this.storage = options.storage;
    this.fetcher = options.fetcher ?? ((input, init) => globalThis.fetch(input, init));
    this.deviceName = options.deviceName ?? "Velmora Voice";
    this.timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  }

  getBaseUrl(): string {
    return this.baseUrl;
  }

  getStoredToken(): Promise<string | null> {
    return this.storage.getToken();
  }

  private async request<T>(path: string, options: RequestOptions): Promise<T> {
    const controller = typeof AbortController === "undefined" ? undefined : new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        controller?.abort();
        reject(new Error(`request_failed: timeout ${path}`));
      }, this.timeoutMs);
    });
    try {
      return await Promise.race([this.send<T>(path, options, controller?.signal), timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  private async send<T>(path: string, options: RequestOptions, signal?: AbortSignal): Promise<T> {
    const headers: Record<string, string> = { ...(options.headers ?? {}) };
    headers["content-type"] = headers["content-type"] ?? "application/json";
    if (!options.unauthorised) {
      const token = await this.storage.getToken();
      if (typeof token === "string" && token.length > 0) headers["authorization"] = `Bearer ${token}`;
    }
    const init: RequestInit = { method: options.method, headers };
    if (options.body !== undefined) init.body = JSON.stringify(options.body);
    if (signal) init.signal = signal;
    const response = await this.fetcher(this.baseUrl + path, init);
    if (!response.ok) {
      throw new VelmoraApiError(await responseErrorMessage(response, path), response.status);
    }
    const type = response.headers.get("content-type") ?? "";
    if (!type.includes("application/json")) {
      throw new Error(`request_failed: expected_json ${response.status} ${path}`);
    }
    return (await response.json()) as T;
  }

  health(): Promise<unknown> {
    return this.request("/api/health", { method: "GET", unauthorised: true });
  }

  getMe(): Promise<VelmoraMeResponse> {
    return this.request("/api/v1/me", { method: "GET" });
  }

  async getCurrentUser(): Promise<VelmoraUser> {
    return (await this.getMe()).user;
  }

  updateMe(payload: Record<string, unknown>): Promise<VelmoraMeResponse> {
    return this.request("/api/v1/me", { method: "PATCH", body: payload });
  }

  startBrowserLogin(init: BrowserLoginInit): Promise<BrowserLoginStart> {
    const body: Record<string, unknown> = {
      clientId: init.clientId,
      deviceName: init.deviceName ?? this.deviceName,
      codeChallenge: init.codeChallenge,
      codeChallengeMethod: init.codeChallengeMethod ?? "S256",
    };
    if (init.provider !== undefined) body.provider = init.provider;
    return this.request("/api/v1/desktop/auth/start", { method: "POST", body, unauthorised: true });
  }

  async pollBrowserLogin(code: string, codeVerifier: string): Promise<BrowserLoginStatus> {
    const answer = await this.request<BrowserLoginStatus>("/api/v1/desktop/auth/status", {
      method: "POST",
      body: { code, codeVerifier },
      unauthorised: true,
    });
    if (answer.status === "completed" && typeof answer.desktopToken === "string" && answer.desktopToken) {
      await this.storage.setToken(answer.desktopToken);
    }
    return answer;
  }

  async signOut(): Promise<void> {
    try {
      await this.request("/api/v1/desktop/sign-out", { method: "POST" });
    } catch {
      // the token is deleted whatever the service said
    }
    await this.storage.clearToken();
  }

  async signInEmail(email: string, password: string): Promise<Record<string, unknown>> {
    const answer = await this.request<Record<string, unknown>>("/api/v1/desktop/email/sign-in", {
      method: "POST",
      body: { email, password, deviceName: this.deviceName },
      unauthorised: true,
    });
    if (typeof answer.desktopToken === "string") await this.storage.setToken(answer.desktopToken);
    return answer;
  }

  signUpEmail(name: string, email: string, password: string): Promise<unknown> {
    return this.request("/api/v1/desktop/email/sign-up", {
      method: "POST",
      body: { name, email, password, callbackURL: this.baseUrl },
      unauthorised: true,
    });
  }

  sendVerificationEmail(email: string): Promise<unknown> {
    return this.request("/api/v1/desktop/email/send-verification", {
      method: "POST",
      body: { email, callbackURL: this.baseUrl },
      unauthorised: true,
    });
  }
}

export function createAuthClient(options: AuthClientOptions): VelmoraAuthClient {
  return new VelmoraAuthClient(options);
}
