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
  options: {
    viewport?: { width: number; height: number };
    reachable?: boolean;
    timezoneId?: string;
    fixedTime?: Date;
  } = {},
): Promise<OpenedWindow> {
  return openWindow(browser, server, config, "/", {
    viewport: options.viewport ?? { width: 1366, height: 860 },
    timezoneId: options.timezoneId,
    prepare: async (context) => {
      if (options.fixedTime) await context.clock.setFixedTime(options.fixedTime);
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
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
    [null, null, false], // the fake's free plan: no subscription record
  ])("tier %s shows the badge %s, plan card %s", async (tier, badge, card) => {
    const token = (await fake.command<{ token: string }>({ cmd: "issue_token", tier })).token;
    const win = await open(dashboardHost(token));
    try {
      await win.page.waitForSelector('[data-view="shell"] nav');
      await expect.poll(() => win.page.locator("[data-plan-badge]").count()).toBe(badge ? 1 : 0);
      if (badge) expect(await win.page.locator("[data-plan-badge]").textContent()).toBe(badge);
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

describe("views", () => {
  // 10:00 on 7 March 2026 in São Paulo (UTC−3).
  const NOW = new Date("2026-03-07T13:00:00Z");
  const at = (iso: string) => Date.parse(iso);
  const rows = [
    { id: 60, created_at: at("2026-03-07T12:05:00Z"), text: "Primeira nota de hoje", word_count: 4, duration_ms: 2000, language: "pt", mode: "cloud" },
    { id: 59, created_at: at("2026-03-07T11:00:00Z"), text: "   ", word_count: 0, duration_ms: 800, language: "pt", mode: "cloud" },
    { id: 58, created_at: at("2026-03-07T02:59:00Z"), text: "Nota de ontem à noite", word_count: 4, duration_ms: 2000, language: "pt", mode: "cloud" },
    ...Array.from({ length: 47 }, (_, i) => ({
      id: 57 - i,
      created_at: at("2026-03-05T12:00:00Z") - i * 60_000,
      text: `Nota antiga ${i}`,
      word_count: 3,
      duration_ms: 1500,
      language: "pt",
      mode: "cloud",
    })),
  ];
  const history = {
    history_get: { ok: { rows, total: 51 } },
    history_stats: { ok: { total_words: 26_500, wpm: 131.5, day_streak: 1 } },
    history_daily_totals: { ok: [{ day: "2026-03-07", words: 4 }, { day: "2026-03-06", words: 80 }] },
  };

  it("home: day groups at a fixed zone and clock, the empty row, a copy and more rows", async () => {
    const token = (await fake.command<{ token: string }>({ cmd: "issue_token", tier: "pro" })).token;
    const win = await open(dashboardHost(token, history), { timezoneId: "America/Sao_Paulo", fixedTime: NOW });
    try {
      await win.page.waitForSelector('[data-view="home"]');
      await win.page.getByText("Primeira nota de hoje").waitFor();
      const headings = await win.page.locator('[data-view="home"] h3').allTextContents();
      expect(headings).toEqual(["HOJE", "ONTEM", "5 DE MARÇO DE 2026"]);
      await win.page.getByText("Transcrição vazia").waitFor();
      expect(await win.page.getByText("09:05").count()).toBe(1);
      expect(await win.page.locator('[data-figure="palavras no total"]').textContent()).toContain("26,5K");
      expect(await win.page.locator('[data-figure="ppm"]').textContent()).toContain("132");
      expect(await win.page.locator('[data-figure="dia"]').count()).toBe(1);

      const first = win.page.locator("li", { hasText: "Primeira nota de hoje" });
      await first.hover();
      await first.getByRole("button", { name: "Copiar" }).click();
      await first.getByRole("button", { name: "Copiado!" }).waitFor();
      expect(await win.page.evaluate(() => navigator.clipboard.readText())).toBe("Primeira nota de hoje");
      await shot(win.page, "home");

      await win.page.evaluate(() =>
        window.__DUZ_MOCK__!.setAnswer("history_get", {
          ok: { rows: [{ id: 10, created_at: Date.parse("2026-03-01T12:00:00Z"), text: "A última", word_count: 2, duration_ms: 1000, language: "pt", mode: "cloud" }], total: 51 },
        }),
      );
      await win.page.getByRole("button", { name: "Mostrar mais" }).click();
      await win.page.getByText("A última").waitFor();
      expect(await win.page.getByRole("button", { name: "Mostrar mais" }).count()).toBe(0);
      expect((await calls(win.page, "history_get")).at(-1)).toEqual({ limit: 50, offset: 50 });
    } finally {
      await win.close();
    }
  });

  it("insights with activity colours its days; without, it shows no activity", async () => {
    const token = (await fake.command<{ token: string }>({ cmd: "issue_token", tier: "pro" })).token;
    for (const [answers, name] of [
      [history, "insights"],
      [EMPTY_HISTORY, "insights-empty"],
    ] as const) {
      const win = await open(dashboardHost(token, answers), { timezoneId: "America/Sao_Paulo", fixedTime: NOW });
      try {
        await win.page.waitForSelector('[data-view="shell"]');
        await win.page.getByRole("navigation", { name: "Navegação" }).getByRole("button", { name: "Insights" }).click();
        await win.page.waitForSelector('[data-view="insights"]');
        const cells = win.page.locator("[data-date]");
        await expect.poll(() => cells.count()).toBe(126);
        expect(await cells.last().getAttribute("data-date")).toBe("2026-03-07");
        if (name === "insights") {
          await expect.poll(() => win.page.locator('[data-date="2026-03-06"]').getAttribute("data-level")).toBe("3");
          await win.page.getByText("TOTAL DE APPS · 11").waitFor();
        } else {
          await win.page.getByText("TOTAL DE APPS · 0").waitFor();
          expect(await win.page.locator('[data-level="0"]').count()).toBe(126);
        }
        await shot(win.page, name);
      } finally {
        await win.close();
      }
    }
  });

  it("settings: the default model shows as itself, and three switches make one write", async () => {
    const token = (await fake.command<{ token: string }>({ cmd: "issue_token", tier: "pro" })).token;
    const win = await open(
      dashboardHost(token, {
        get_config: { ok: { transcription_mode: "cloud", openai_model: "gpt-4o-mini-transcribe", provider: "openai" } },
        set_config: { ok: null },
        provider_key_has: { ok: false },
        get_devices: { ok: [] },
        get_effective_hotkey: { ok: "Ctrl+Win" },
      }),
    );
    try {
      await win.page.waitForSelector('[data-view="shell"]');
      await win.page.getByRole("button", { name: "Configurações" }).click();
      const dialog = win.page.getByRole("dialog", { name: "Configurações" });
      await dialog.getByRole("button", { name: "Voz e Transcrição" }).click();
      expect(await dialog.getByLabel("Modelo").inputValue()).toBe("gpt-4o-mini-transcribe");
      await dialog.getByText("Chave de API OpenAI").waitFor();
      await dialog.getByRole("button", { name: "Sistema" }).click();
      for (const name of ["Iniciar com o sistema", "Inserir após ditado", "Captura direta do microfone"]) {
        await dialog.getByRole("switch", { name }).click();
      }
      await expect.poll(() => calls(win.page, "set_config").then((c) => c.length), { timeout: 3000 }).toBe(1);
      expect((await calls(win.page, "set_config"))[0]!.config).toMatchObject({
        auto_start: true,
        auto_paste: false,
        raw_capture: false,
      });
      await shot(win.page, "settings");
    } finally {
      await win.close();
    }
  });
});

describe("update offer", () => {
  // 10:00 on 7 March 2026 in São Paulo; the core found the offer two hours earlier.
  const NOW = new Date("2026-03-07T13:00:00Z");
  const FOUND = NOW.getTime() - 2 * 3_600_000;
  const offerHost = (token: string) =>
    dashboardHost(token, {
      updater_status: { ok: { installing: false, version: "0.2.0", found_at: FOUND } },
      updater_install: { ok: null },
      get_config: { ok: {} },
      get_devices: { ok: [] },
      get_effective_hotkey: { ok: "Ctrl+Win" },
      provider_key_has: { ok: false },
    });
  const emit = (page: Page, event: string, payload?: unknown) =>
    page.evaluate(([name, body]) => window.__DUZ_MOCK__!.emit(name as string, body), [event, payload] as const);
  const installs = (page: Page) => calls(page, "updater_install").then((c) => c.length);

  async function openSignedIn() {
    const token = (await fake.command<{ token: string }>({ cmd: "issue_token", tier: "pro" })).token;
    const win = await open(offerHost(token), { timezoneId: "America/Sao_Paulo", fixedTime: NOW });
    await win.page.waitForSelector('[data-view="shell"]');
    return win;
  }

  /** The settings dialog's version line, read with the dialog open and closed again. */
  async function footer(page: Page, text: string, tooltip?: string) {
    await page.getByRole("button", { name: "Configurações" }).click();
    const line = page.getByRole("dialog", { name: "Configurações" }).getByText(text, { exact: true });
    await line.waitFor();
    if (tooltip !== undefined) expect(await line.getAttribute("title")).toBe(tooltip);
    return {
      line,
      close: async () => {
        await page.keyboard.press("Escape");
        await page.getByRole("dialog", { name: "Configurações" }).waitFor({ state: "detached" });
      },
    };
  }

  it("an offer: the card, the bell's mark after the card is closed, the footer; each Atualizar asks for the install", async () => {
    const win = await openSignedIn();
    const { page } = win;
    try {
      const card = page.getByRole("alertdialog", { name: "Atualização disponível" });
      await card.getByText("DuzivurOveri v0.2.0 está pronta para instalar.").waitFor();
      const bell = page.getByRole("button", { name: /^Notificações/ });
      expect(await bell.getAttribute("aria-label")).toBe("Notificações"); // the card itself is the news
      await shot(page, "update-card");

      await card.getByRole("button", { name: "Atualizar" }).click();
      await expect.poll(() => installs(page)).toBe(1);

      await card.getByRole("button", { name: "Fechar" }).click();
      await card.waitFor({ state: "detached" });
      await expect.poll(() => bell.getAttribute("aria-label")).toBe("Notificações (1 nova)");
      expect(await bell.locator("span").count()).toBe(1); // the dot

      await bell.click();
      const list = page.getByRole("dialog", { name: "Notificações" });
      await list.getByText("Atualização disponível").waitFor();
      const time = list.locator("time");
      expect(await time.textContent()).toBe("há 2 h");
      expect(await time.getAttribute("datetime")).toBe(new Date(FOUND).toISOString());
      await list.getByText("DuzivurOveri v0.2.0 está pronta para instalar.").waitFor();
      // Opening the list marks the version seen.
      expect(await bell.getAttribute("aria-label")).toBe("Notificações");
      expect(await bell.locator("span").count()).toBe(0);
      await shot(page, "update-bell");
      await list.getByRole("button", { name: "Atualizar" }).click();
      await expect.poll(() => installs(page)).toBe(2);
      await page.keyboard.press("Escape");
      await list.waitFor({ state: "detached" });

      // The same version announced again by a later check brings no mark back.
      await emit(page, "updater:available", { version: "0.2.0", found_at: FOUND });
      expect(await bell.getAttribute("aria-label")).toBe("Notificações");

      const settings = await footer(page, "Atualizar para v0.2.0");
      await shot(page, "update-footer");
      await settings.line.click();
      await expect.poll(() => installs(page)).toBe(3);
      await settings.close();

      // The pill's handle asks for the card again.
      await emit(page, "updater:show-toast", {});
      await card.waitFor();
    } finally {
      await win.close();
    }
  });

  it("a download, its end, a failed install and a failed check, then the offer withdrawn", async () => {
    const win = await openSignedIn();
    const { page } = win;
    const card = page.getByRole("alertdialog", { name: "Atualização disponível" });
    const bell = page.getByRole("button", { name: /^Notificações/ });
    const list = page.getByRole("dialog", { name: "Notificações" });
    try {
      await card.getByText("DuzivurOveri v0.2.0 está pronta para instalar.").waitFor();

      await emit(page, "updater:progress", { percent: null });
      await card.getByText("Baixando…", { exact: true }).waitFor();
      // A download is never left without the card that reports it.
      expect(await card.getByRole("button").count()).toBe(0);
      await bell.click();
      await list.getByText("Baixando…", { exact: true }).waitFor();
      expect(await list.getByRole("button", { name: "Atualizar" }).count()).toBe(0);
      await page.keyboard.press("Escape");
      let settings = await footer(page, "Baixando atualização…");
      await settings.close();

      await emit(page, "updater:progress", { percent: 42 });
      await card.getByText("Baixando… 42%").waitFor();
      await shot(page, "update-downloading");
      settings = await footer(page, "Baixando atualização… 42%");
      await settings.close();

      await emit(page, "updater:ready");
      await card.getByText("Instalado. Reiniciando…").waitFor();
      expect(await card.getByRole("button").count()).toBe(0);

      // A failed install: the error, then the offer again with the reason kept.
      await emit(page, "updater:error", { message: "assinatura inválida" });
      await emit(page, "updater:available", { version: "0.2.0", found_at: FOUND });
      await card.getByRole("button", { name: "Atualizar" }).waitFor();
      await card.getByText("DuzivurOveri v0.2.0 está pronta para instalar.").waitFor();
      settings = await footer(page, "Falha na atualização — tentar de novo (v0.2.0)", "assinatura inválida");
      await shot(page, "update-failed");
      await settings.line.click();
      await expect.poll(() => installs(page)).toBe(1);
      await settings.close();

      // A failed check the user asked for while the offer is held: no card, the bell keeps it.
      await emit(page, "updater:error", { message: "feed unreachable" });
      await card.waitFor({ state: "detached" });
      await bell.click();
      await list.getByRole("button", { name: "Atualizar" }).click();
      await expect.poll(() => installs(page)).toBe(2);
      await page.keyboard.press("Escape");
      settings = await footer(page, "Velmora v0.1.5 · falha na atualização", "feed unreachable");
      await settings.close();

      // Withdrawn (say, another channel): no card, an empty bell, the footer up to date.
      await emit(page, "updater:up-to-date");
      await bell.click();
      await list.getByText("Nenhuma notificação").waitFor();
      await page.keyboard.press("Escape");
      settings = await footer(page, "Velmora v0.1.5 · atualizado");
      await settings.close();
      expect(await card.count()).toBe(0);
    } finally {
      await win.close();
    }
  });
});

describe("motion", () => {
  /** The element's one running animation, paused at its start: its timing and first frame. */
  const firstFrame = (page: Page, selector: string) =>
    page.locator(selector).evaluate((el) => {
      const [animation] = el.getAnimations();
      if (!animation) return null;
      animation.pause();
      animation.currentTime = 0;
      const style = getComputedStyle(el);
      return {
        duration: animation.effect!.getComputedTiming().duration,
        // A CSS animation's curve is its keyframes', not the effect's.
        easing: style.animationTimingFunction,
        opacity: style.opacity,
        transform: style.transform,
      };
    });

  it("the account menu fades in and out with a short drop; the sign-out confirmation fades in and grows from 0.96", async () => {
    const token = (await fake.command<{ token: string }>({ cmd: "issue_token", tier: "pro" })).token;
    const win = await open(dashboardHost(token));
    const { page } = win;
    const ease = "cubic-bezier(0.16, 1, 0.3, 1)";
    try {
      await page.waitForSelector('[data-view="shell"]');
      await page.getByRole("button", { name: "Conta" }).click();
      await page.getByRole("menu", { name: "Menu da conta" }).waitFor();
      expect(await firstFrame(page, '[role="menu"]')).toEqual({
        duration: 160,
        easing: ease,
        opacity: "0",
        transform: "matrix(1, 0, 0, 1, 0, -6)",
      });
      await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));

      // Read in the same turn as the key (a loaded machine could outlast the fade): still drawn
      // while it fades out, but no longer a menu anyone can use.
      const leaving = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const menu = document.querySelector('[aria-label="Menu da conta"]')!;
            new MutationObserver((_, observer) => {
              observer.disconnect();
              resolve({ state: menu.getAttribute("data-state"), inert: menu.hasAttribute("inert"), animation: getComputedStyle(menu).animationName });
            }).observe(menu, { attributes: true });
            window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
          }),
      );
      expect(leaving).toEqual({ state: "closing", inert: true, animation: "vv-menu-out" });
      expect(await page.getByRole("menu").count()).toBe(0);
      await page.locator('[aria-label="Menu da conta"]').waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Conta" }).click();
      await page.getByRole("menuitem", { name: "Sair" }).click();
      await page.getByRole("alertdialog", { name: "Sair da conta?" }).waitFor();
      expect(await firstFrame(page, ".vv-alert-backdrop")).toMatchObject({ duration: 160, easing: ease, opacity: "0" });
      expect(await firstFrame(page, '[role="alertdialog"]')).toMatchObject({
        duration: 180,
        easing: ease,
        transform: "matrix(0.96, 0, 0, 0.96, 0, 0)",
      });
      await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
      await shot(page, "sign-out-dialog");
    } finally {
      await win.close();
    }
  });
});
