// The dashboard in chromium with the mock host, its account requests routed to the fake.
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import type { MockAnswer, MockIpcConfig } from "../../src/lib/platform/mock-ipc";
import {
  ACCOUNT_ORIGIN,
  launchBrowser,
  openWindow,
  routeAccountOrigin,
  startFakeAccount,
  startPageServer,
  type FakeAccount,
  type OpenedWindow,
  type PageServer,
} from "./harness";

let browser: Browser;
let server: PageServer;
let fake: FakeAccount;
const artefacts = process.env.DUZ_ARTEFACT_DIR ?? join(process.cwd(), "browser-artefacts");

beforeAll(async () => {
  mkdirSync(artefacts, { recursive: true });
  [server, fake, browser] = await Promise.all([startPageServer(), startFakeAccount(), launchBrowser()]);
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  await fake?.stop();
});

const EMPTY_HISTORY: Record<string, MockAnswer> = {
  history_get: { ok: { rows: [], total: 0 } },
  history_stats: { ok: { total_words: 0, wpm: null, day_streak: 0 } },
  history_daily_totals: { ok: [] },
};

function dashboardHost(token: string | null, answers: Record<string, MockAnswer> = {}): MockIpcConfig {
  return {
    label: "dashboard",
    credentials: { token },
    answers: {
      get_telemetry_consent: { ok: false },
      auth_changed: { ok: null },
      "plugin:opener|open_url": { ok: null },
      "plugin:deep-link|get_current": { ok: null },
      "plugin:window|is_maximized": { ok: false },
      "plugin:app|version": { ok: "0.1.5" },
      ...EMPTY_HISTORY,
      ...answers,
    },
  };
}

async function open(
  config: MockIpcConfig,
  options: { viewport?: { width: number; height: number }; reachable?: boolean; timezoneId?: string } = {},
): Promise<OpenedWindow> {
  return openWindow(browser, server, config, "/", {
    viewport: options.viewport ?? { width: 1366, height: 860 },
    prepare: async (context) => {
      if (options.reachable === false) await context.route(`${ACCOUNT_ORIGIN}/**`, (route) => route.abort("connectionrefused"));
      else await routeAccountOrigin(context, ACCOUNT_ORIGIN, fake);
    },
  });
}

const calls = (page: Page, command: string) =>
  page.evaluate((name) => window.__DUZ_MOCK__!.calls.filter((c) => c.command === name).map((c) => c.args), command);

const shot = (page: Page, name: string) => page.screenshot({ path: join(artefacts, `dashboard-${name}.png`) });

interface SeenRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
}

describe("sign-in", () => {
  it("the whole browser login: start, browser, return link before the tick, token stored, shell", async () => {
    const win = await open(dashboardHost(null));
    try {
      const start = win.page.getByRole("button", { name: "Entrar pelo navegador" });
      await expect.poll(() => start.isEnabled()).toBe(true);
      await shot(win.page, "sign-in");
      await start.click();
      await expect.poll(() => calls(win.page, "plugin:opener|open_url").then((c) => c.length)).toBe(1);
      const [code] = await fake.command<string[]>({ cmd: "logins" }).then((l) => l.slice(-1));
      const opened = (await calls(win.page, "plugin:opener|open_url"))[0]!.url as string;
      expect(opened).toBe(`${fake.base}/login?code=${code}`);

      const requests = await fake.command<SeenRequest[]>({ cmd: "requests" });
      const startRequest = requests.find((r) => r.path === "/api/v1/desktop/auth/start")!;
      const body = JSON.parse(startRequest.body);
      expect(body).toMatchObject({ clientId: "velmora-voice", codeChallengeMethod: "S256" });
      expect(body.codeChallenge).toMatch(/^[A-Za-z0-9_-]{43}$/);
      expect(body.deviceName).toMatch(/^Velmora Voice \(/);

      await fake.command({ cmd: "approve", code });
      const returned = Date.now();
      await win.page.evaluate((url) => window.__DUZ_MOCK__!.emit("deep-link://new-url", [url]), `velmora-voice://auth?code=${code}`);
      await win.page.waitForSelector('[data-view="shell"]');
      expect(Date.now() - returned).toBeLessThan(3000); // the poll tick is 3 s away
      const stored = await calls(win.page, "auth_set_token");
      expect(stored.length).toBeGreaterThanOrEqual(1);
      const token = stored[0]!.token as string;
      expect(await calls(win.page, "auth_changed")).toEqual([{ authenticated: false }, { authenticated: true }]);
      await shot(win.page, "shell");
      for (const secret of [token, code!, opened, body.codeChallenge]) {
        expect(win.console.filter((line) => line.includes(secret))).toEqual([]);
      }
    } finally {
      await win.close();
    }
  });

  it("a stored token the service refuses is deleted and the sign-in screen shows", async () => {
    const win = await open(dashboardHost("revoked-token"));
    try {
      await win.page.waitForSelector('[data-view="sign-in"]');
      await expect.poll(() => calls(win.page, "auth_clear_token").then((c) => c.length)).toBe(1);
      expect(await calls(win.page, "auth_changed")).toEqual([{ authenticated: false }]);
    } finally {
      await win.close();
    }
  });

  it("an unreachable service keeps a degraded session", async () => {
    const win = await open(dashboardHost("some-token"), { reachable: false });
    try {
      await win.page.waitForSelector('[data-view="shell"]');
      await win.page.getByRole("button", { name: "Conta" }).click();
      await win.page.getByText("Conectado").waitFor();
      await win.page.getByText("Dados da conta indisponíveis no momento.").waitFor();
      expect(await win.page.locator("[data-plan-badge]").count()).toBe(0);
      expect(await calls(win.page, "auth_changed")).toEqual([{ authenticated: true }]);
      await shot(win.page, "degraded");
    } finally {
      await win.close();
    }
  });

  it("a held start ends in an error after the request's time-out", { timeout: 25_000 }, async () => {
    await fake.command({ cmd: "script", method: "POST", path: "/api/v1/desktop/auth/start", hold: true });
    const win = await open(dashboardHost(null));
    try {
      const start = win.page.getByRole("button", { name: "Entrar pelo navegador" });
      await expect.poll(() => start.isEnabled()).toBe(true);
      await start.click();
      await win.page.getByText("request_failed: timeout /api/v1/desktop/auth/start").waitFor({ timeout: 15_000 });
      expect(await start.isEnabled()).toBe(true);
    } finally {
      await win.close();
    }
  });

  it("a refused history purge stops the sign-out: its text shows and the user stays signed in", async () => {
    const token = (await fake.command<{ token: string }>({ cmd: "issue_token", tier: "pro" })).token;
    const win = await open(dashboardHost(token, { history_clear: { err: "database is locked" } }));
    try {
      await win.page.waitForSelector('[data-view="shell"]');
      await win.page.getByRole("button", { name: "Conta" }).click();
      await win.page.getByRole("menuitem", { name: "Sair" }).click();
      await win.page.getByRole("alertdialog").getByRole("button", { name: "Sair" }).click();
      await win.page.getByText("Não foi possível apagar o histórico deste computador. Tente novamente.").waitFor();
      expect(await win.page.locator('[data-view="shell"]').count()).toBe(1);
      expect(await calls(win.page, "auth_changed")).toEqual([
        { authenticated: true },
        { authenticated: false },
        { authenticated: true },
      ]);
      expect(await calls(win.page, "auth_clear_token")).toEqual([]);
    } finally {
      await win.close();
    }
  });
});

describe("shell", () => {
  it.each([
    ["basic", "Basic", true],
    ["pro", "Pro", false],
    ["ultra", "Ultra", false],
    [null, "Grátis", true],
  ])("tier %s shows the badge %s, plan card %s", async (tier, badge, card) => {
    const token = (await fake.command<{ token: string }>({ cmd: "issue_token", tier })).token;
    const win = await open(dashboardHost(token));
    try {
      await win.page.waitForSelector("[data-plan-badge]");
      expect(await win.page.locator("[data-plan-badge]").textContent()).toBe(badge);
      expect(await win.page.locator("[data-plan-card]").count()).toBe(card ? 1 : 0);
    } finally {
      await win.close();
    }
  });

  it("narrow below 900 px, the restore glyph after an outside maximise, and insights loads 133 days once", async () => {
    const token = (await fake.command<{ token: string }>({ cmd: "issue_token", tier: "pro" })).token;
    const win = await open(dashboardHost(token), { viewport: { width: 899, height: 720 } });
    try {
      const nav = win.page.getByRole("navigation", { name: "Navegação" });
      await win.page.waitForSelector('[data-view="shell"]');
      await expect.poll(() => nav.evaluate((el) => el.getBoundingClientRect().width)).toBe(56);
      await win.page.setViewportSize({ width: 900, height: 720 });
      await expect.poll(() => nav.evaluate((el) => el.getBoundingClientRect().width)).toBe(244);

      await win.page.evaluate(() => {
        window.__DUZ_MOCK__!.setAnswer("plugin:window|is_maximized", { ok: true });
        window.__DUZ_MOCK__!.emit("window:resized", { width: 1920, height: 1080 });
      });
      await win.page.getByRole("button", { name: "Restaurar" }).waitFor();

      await nav.getByRole("button", { name: "Insights" }).click();
      await win.page.waitForSelector('[data-view="insights"]');
      await nav.getByRole("button", { name: "Início" }).click();
      await nav.getByRole("button", { name: "Insights" }).click();
      await win.page.waitForSelector('[data-view="insights"]');
      expect(await calls(win.page, "history_daily_totals")).toEqual([{ days: 133 }]);
    } finally {
      await win.close();
    }
  });
});
