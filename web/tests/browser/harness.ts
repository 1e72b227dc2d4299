// Chromium (the machine's own, found on PATH) against the page server, with the mock host IPC
// object installed by an init script before the pages' own scripts run.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { accessSync, constants } from "node:fs";
import { delimiter, join } from "node:path";
import { createInterface } from "node:readline";

import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

import { installMockIpc, type MockIpcConfig } from "../../src/lib/platform/mock-ipc";

/** Where browser tests leave their screenshots (ctest points it into the build tree). */
export function artifactPath(name: string): string | undefined {
  const dir = process.env.DUZ_BROWSER_ARTIFACTS;
  return dir ? join(dir, `${name}.png`) : undefined;
}

export function findChromium(): string {
  const fromEnv = process.env.CHROMIUM_PATH;
  if (fromEnv) return fromEnv;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // next
      }
    }
  }
  throw new Error("chromium not found on PATH");
}

export interface PageServer {
  origin: string;
  stop(): Promise<void>;
}

export async function startPageServer(): Promise<PageServer> {
  const program = process.env.DUZ_PAGE_SERVER;
  if (!program) throw new Error("DUZ_PAGE_SERVER names the page server program (ctest sets it)");
  const child: ChildProcessWithoutNullStreams = spawn(program, [], { stdio: ["pipe", "pipe", "pipe"] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise<string>((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`page server ended with ${code}`)));
  });
  return {
    origin: `http://127.0.0.1:${port.trim()}`,
    stop: () =>
      new Promise<void>((resolve) => {
        child.once("exit", () => resolve());
        child.stdin.end();
      }),
  };
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--disable-dev-shm-usage",
    ],
  });
}

export interface OpenedWindow {
  page: Page;
  requests: string[];
  /** Every console line of the page. */
  console: string[];
  violations: () => Promise<string[]>;
  close(): Promise<void>;
}

export interface WindowOptions {
  path?: string;
  deviceScaleFactor?: number;
  /** CSS pixels. */
  viewport?: { width: number; height: number };
  /** Scripts that run before the page's own (instrumentation). */
  initScripts?: (() => void)[];
  /** Runs on the new context before the page opens (routes). */
  prepare?: (context: BrowserContext) => Promise<void>;
  timezoneId?: string;
}

/** Opens the entry page as a window with `config.label`, recording every request path. */
export async function openWindow(
  browser: Browser,
  server: PageServer,
  config: MockIpcConfig,
  pathOrOptions: string | WindowOptions = "/",
  extra: WindowOptions = {},
): Promise<OpenedWindow> {
  const options: WindowOptions = {
    ...(typeof pathOrOptions === "string" ? { path: pathOrOptions } : pathOrOptions),
    ...extra,
  };
  const path = options.path ?? "/";
  const context = await browser.newContext({
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    viewport: options.viewport ?? { width: 1280, height: 720 },
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
  });
  await options.prepare?.(context);
  const page = await context.newPage();
  const requests: string[] = [];
  const consoleLines: string[] = [];
  page.on("console", (m) => consoleLines.push(m.text()));
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.origin === server.origin) requests.push(url.pathname);
  });
  await page.addInitScript(installMockIpc, config);
  for (const script of options.initScripts ?? []) await page.addInitScript(script);
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __CSP_VIOLATIONS__: string[] }).__CSP_VIOLATIONS__ = seen;
    document.addEventListener("securitypolicyviolation", (e) => seen.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.goto(server.origin + path, { waitUntil: "load" });
  return {
    page,
    requests,
    console: consoleLines,
    violations: () => page.evaluate(() => (window as unknown as { __CSP_VIOLATIONS__: string[] }).__CSP_VIOLATIONS__),
    close: () => context.close(),
  };
}

/**
 * One page server and one browser for a test file, started before its tests; with `account`,
 * the account-service fake beside them.
 */
export function sharedBrowser({ account = false }: { account?: boolean } = {}): {
  browser: () => Browser;
  server: () => PageServer;
  fake: () => FakeAccount;
} {
  let browser: Browser | undefined;
  let server: PageServer | undefined;
  let fake: FakeAccount | undefined;
  beforeAll(async () => {
    [server, fake, browser] = await Promise.all([
      startPageServer(),
      account ? startFakeAccount() : Promise.resolve(undefined),
      launchBrowser(),
    ]);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.stop();
    await fake?.stop();
  });
  const started = () => {
    if (!fake) throw new Error("this file's browser was started without the account fake");
    return fake;
  };
  return { browser: () => browser!, server: () => server!, fake: started };
}

/** The account-service fake as a process: its base address and its JSON-line commands. */
export interface FakeAccount {
  base: string;
  command<T = unknown>(command: Record<string, unknown>): Promise<T>;
  stop(): Promise<void>;
}

export async function startFakeAccount(args: string[] = []): Promise<FakeAccount> {
  const program = process.env.DUZ_FAKE_ACCOUNT;
  if (!program) throw new Error("DUZ_FAKE_ACCOUNT names the account-service fake (ctest sets it)");
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });
  const lines = createInterface({ input: child.stdout });
  const waiting: ((line: string) => void)[] = [];
  lines.on("line", (line) => waiting.shift()?.(line));
  const next = () => new Promise<string>((resolve) => waiting.push(resolve));
  const port = (await next()).trim();
  return {
    base: `http://127.0.0.1:${port}`,
    async command<T>(command: Record<string, unknown>) {
      const answer = next();
      child.stdin.write(`${JSON.stringify(command)}\n`);
      return JSON.parse(await answer) as T;
    },
    stop: () =>
      new Promise<void>((resolve) => {
        child.once("exit", () => resolve());
        child.stdin.end();
      }),
  };
}

/**
 * Sends the pages' requests for the build's account origin to the fake, as the program's own
 * web view would reach the service: with the program's origin, answered for the test page's.
 */
export async function routeAccountOrigin(context: BrowserContext, origin: string, fake: FakeAccount): Promise<void> {
  await context.route(`${origin}/**`, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const pageOrigin = request.headers()["origin"] ?? "*";
    try {
      const response = await route.fetch({
        url: fake.base + url.pathname + url.search,
        headers: { ...request.headers(), origin: "duz://localhost" },
        timeout: 60_000,
      });
      await route.fulfill({
        response,
        headers: { ...response.headers(), "access-control-allow-origin": pageOrigin },
      });
    } catch {
      // The page gave up first (its own time-out) or the window closed.
      await route.abort().catch(() => undefined);
    }
  });
}

export const ACCOUNT_ORIGIN = process.env.DUZ_ACCOUNT_ORIGIN ?? "http://127.0.0.1:43128";
