// What the windows show, measured: no text cut or wrapped where it must hold one line, cards
// that hold their buttons in the system's fallback font, a menu whose shadow fits its window,
// a scroll bar clear of the panel's corners, a sign-in column that holds still, and caption
// buttons that do not keep their hover colour over a window that went away.
import { mkdirSync } from "node:fs";
import { dirname } from "node:path";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { DEFAULT_CONFIG } from "../../src/dashboard/shared/config-schema";
import type { MockAnswer, MockIpcConfig } from "../../src/lib/platform/mock-ipc";
import {
  ACCOUNT_ORIGIN,
  artifactPath,
  launchBrowser,
  openWindow,
  routeAccountOrigin,
  startFakeAccount,
  startPageServer,
  type FakeAccount,
  type PageServer,
} from "./harness";
import { textFaults } from "./measure";

let browser: Browser;
let server: PageServer;
let fake: FakeAccount;

beforeAll(async () => {
  [server, fake, browser] = await Promise.all([startPageServer(), startFakeAccount(), launchBrowser()]);
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  await fake?.stop();
});

async function shot(page: Page, name: string, selector?: string) {
  const path = artifactPath(`layout-${name}`);
  if (!path) return;
  mkdirSync(dirname(path), { recursive: true });
  if (selector) await page.locator(selector).screenshot({ path, omitBackground: true });
  else await page.screenshot({ path });
}

const MIN_WINDOW = { width: 1120, height: 720 };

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
      "plugin:window|close": { ok: null },
      "plugin:window|minimize": { ok: null },
      "plugin:app|version": { ok: "0.1.5" },
      history_get: { ok: { rows: [], total: 0 } },
      history_stats: { ok: { total_words: 0, wpm: null, day_streak: 0 } },
      history_daily_totals: { ok: [] },
      get_config: { ok: DEFAULT_CONFIG },
      set_config: { ok: null },
      get_devices: { ok: [] },
      get_effective_hotkey: { ok: "Ctrl+Win" },
      provider_key_has: { ok: false },
      ...answers,
    },
  };
}

/** A signed-in dashboard whose account service cannot be reached (a degraded session). */
const openShell = (answers: Record<string, MockAnswer>, viewport = MIN_WINDOW) =>
  openWindow(browser, server, dashboardHost("stored-token", answers), "/", {
    viewport,
    prepare: async (context) => {
      await context.route(`${ACCOUNT_ORIGIN}/**`, (route) => route.abort("connectionrefused"));
    },
  });

const openSignIn = (viewport = MIN_WINDOW) =>
  openWindow(browser, server, dashboardHost(null), "/", {
    viewport,
    prepare: async (context) => {
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
      await routeAccountOrigin(context, ACCOUNT_ORIGIN, fake);
    },
  });

const finishAnimations = (page: Page) =>
  page.evaluate(() => document.getAnimations().forEach((a) => a.effect?.getTiming().iterations !== Infinity && a.finish()));

describe("insights", () => {
  const now = Date.now();
  const history = {
    history_get: {
      ok: { rows: [{ id: 1, created_at: now, text: "Uma nota", word_count: 26_141, duration_ms: 60_000, language: "pt", mode: "cloud" }], total: 1 },
    },
    history_stats: { ok: { total_words: 26_141, wpm: 131.5, day_streak: 12 } },
    history_daily_totals: { ok: [{ day: new Date(now).toISOString().slice(0, 10), words: 80 }] },
  };

  it.each([MIN_WINDOW, { width: 1366, height: 860 }])("at $width × $height no text is cut or wrapped", async (viewport) => {
    const win = await openShell(history, viewport);
    const { page } = win;
    try {
      await page.waitForSelector('[data-view="shell"]');
      await page.getByRole("navigation", { name: "Navegação" }).getByRole("button", { name: "Insights" }).click();
      await page.getByText("TOTAL DE APPS · 11").waitFor();
      await finishAnimations(page);
      await shot(page, `insights-${viewport.width}x${viewport.height}`);
      expect(await textFaults(page, '[data-view="insights"]')).toEqual([]);
      // The bars' percentages are read whole.
      for (const pct of ["59%", "39%", "1%"]) {
        const box = await page.getByText(pct, { exact: true }).evaluate((el) => {
          const r = el.getBoundingClientRect();
          const track = el.closest(".rounded-full.overflow-hidden, [data-usage-track]")!.getBoundingClientRect();
          return { inside: r.left >= track.left - 0.5 && r.right <= track.right + 0.5 };
        });
        expect(box.inside, pct).toBe(true);
      }
    } finally {
      await win.close();
    }
  });
});

describe("the pill's cards in the system's fallback font", () => {
  const answers: Record<string, MockAnswer> = {
    get_telemetry_consent: { ok: false },
    set_pill_hit_regions: { ok: null },
    set_pill_dismiss_armed: { ok: null },
    pill_ready: { ok: null },
    get_config: { ok: { ...DEFAULT_CONFIG, language: "pt" } },
    set_config: { ok: null },
    get_effective_hotkey: { ok: "Ctrl+Win" },
    updater_status: { ok: { installing: false, version: null, found_at: null } },
    get_devices: { ok: ["Virtual Microphone"] },
    "plugin:window|start_dragging": { ok: null },
  };
  const openPill = async () => {
    const win = await openWindow(
      browser,
      server,
      { label: "main", answers, pillWindow: { x: 832, y: 885, width: 200, height: 134 } },
      { viewport: { width: 900, height: 600 } },
    );
    await win.page.waitForFunction(() => window.__DUZ_MOCK__!.calls.some((c) => c.command === "pill_ready"));
    return win;
  };
  const emit = (page: Page, event: string, payload?: unknown) =>
    page.evaluate(([e, p]) => window.__DUZ_MOCK__!.emit(e as string, p), [event, payload] as const);

  it.each([
    ["mic-capture-error", "dictation:mic-issue", { reason: "capture-error", device: "default" }, ".pill-toast"],
    ["mic-no-speech", "dictation:mic-issue", { reason: "no-speech", device: "USB Headset" }, ".pill-toast"],
    ["unintelligible", "dictation:unintelligible", undefined, ".pill-toast"],
    ["word-limit", "dictation:limit-reached", { used: 2000, limit: 2000, remaining: 0, resetsAt: "2026-12-28T12:00:00Z" }, ".pill-limit"],
    ["paste-hint", "dictation:no-target", undefined, ".pill-card"],
  ])("%s: title on one line, every button and text inside the card", async (name, event, payload, card) => {
    const win = await openPill();
    const { page } = win;
    try {
      // This machine has no Inter: the pill draws in the system's sans-serif, as most will.
      const fallback = await page.evaluate(() => {
        const ctx = document.createElement("canvas").getContext("2d")!;
        const width = (font: string) => ((ctx.font = `20px ${font}`), ctx.measureText("Selecionar microfone").width);
        return width("Inter, monospace") === width("monospace");
      });
      await emit(page, event, payload);
      await page.waitForSelector(card);
      await finishAnimations(page);
      await shot(page, `pill-${name}${fallback ? "-fallback" : ""}`, ".pill-stage");
      expect(await textFaults(page, card, { mayWrap: ".pill-toast-context, .pill-card-message", holder: card })).toEqual([]);
    } finally {
      await win.close();
    }
  });

  it("the language menu's shadow lies inside the window the page asks for", async () => {
    const win = await openPill();
    const { page } = win;
    try {
      await page.getByRole("button", { name: /^Abrir dashboard/ }).hover();
      await page.waitForSelector('.pill-idle-cell[data-collapsed="false"]');
      // The chevron shows while the switcher is hovered.
      await page.getByRole("button", { name: /^Idioma:/ }).hover();
      await page.getByRole("button", { name: "Abrir opções de idioma" }).click();
      await page.waitForSelector('.pill-lang-popover[data-state="open"]');
      await finishAnimations(page);
      await shot(page, "pill-language-menu", ".pill-root");
      const { shadow, frame } = await page.evaluate(() => {
        const menu = document.querySelector(".pill-lang-popover")!;
        const box = menu.getBoundingClientRect();
        // "rgba(0, 0, 0, 0.3) 0px 10px 26px 0px": x, y, blur, spread.
        const [x, y, blur, spread] = (getComputedStyle(menu).boxShadow.match(/-?[\d.]+px/g) ?? []).map(parseFloat);
        const reach = blur + spread;
        const stage = document.querySelector(".pill-stage")!.getBoundingClientRect();
        // The window is the stage with 4 px around it.
        return {
          shadow: { left: box.left + x - reach, right: box.right + x + reach, top: box.top + y - reach, bottom: box.bottom + y + reach },
          frame: { left: stage.left - 4, right: stage.right + 4, top: stage.top - 4, bottom: stage.bottom + 4 },
        };
      });
      expect(shadow.left).toBeGreaterThanOrEqual(frame.left);
      expect(shadow.right).toBeLessThanOrEqual(frame.right);
      expect(shadow.top).toBeGreaterThanOrEqual(frame.top);
      expect(shadow.bottom).toBeLessThanOrEqual(frame.bottom);
    } finally {
      await win.close();
    }
  });
});

describe("settings", () => {
  it("the Sistema section scrolls clear of the panel's rounded corners, its content where it was", async () => {
    const win = await openShell({});
    const { page } = win;
    try {
      await page.waitForSelector('[data-view="shell"]');
      await page.getByRole("button", { name: "Configurações" }).click();
      const dialog = page.getByRole("dialog", { name: "Configurações" });
      await dialog.getByRole("button", { name: "Sistema" }).click();
      await dialog.getByText("Canal de atualização").waitFor();
      await finishAnimations(page);
      await shot(page, "settings-system");
      const m = await dialog.evaluate((panel) => {
        const heading = [...panel.querySelectorAll("h2")].find((h) => h.textContent === "Sistema")!;
        let scroller: HTMLElement | null = heading.parentElement;
        while (scroller && !/auto|scroll/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
        const p = panel.getBoundingClientRect();
        const s = scroller!.getBoundingClientRect();
        return {
          radius: parseFloat(getComputedStyle(panel).borderTopRightRadius),
          scrolls: scroller!.scrollHeight > scroller!.clientHeight,
          right: p.right - s.right,
          top: s.top - p.top,
          bottom: p.bottom - s.bottom,
          headingTop: heading.getBoundingClientRect().top - p.top,
        };
      });
      expect(m.scrolls).toBe(true);
      // The scroll bar runs along the panel's right edge: its ends stay out of both corners.
      expect(m.right).toBeLessThanOrEqual(1);
      expect(m.top).toBeGreaterThanOrEqual(m.radius);
      expect(m.bottom).toBeGreaterThanOrEqual(m.radius);
      // 36 px above the heading inside the panel's 1 px border.
      expect(m.headingTop).toBeCloseTo(37, 0);
    } finally {
      await win.close();
    }
  });
});

describe("sign-in", () => {
  it("the action area's old content leaves 4 px upwards before the new one enters, and the column holds still", async () => {
    const win = await openSignIn();
    const { page } = win;
    try {
      const start = page.getByRole("button", { name: "Entrar pelo navegador" });
      await expect.poll(() => start.isEnabled()).toBe(true);
      await finishAnimations(page);
      const heading = page.getByRole("heading", { name: "Vamos começar" });
      const top = () => heading.evaluate((el) => el.getBoundingClientRect().top);
      const idleTop = await top();

      // Everything that happens to the action area from the click on, in order.
      await page.evaluate(() => {
        const log: { at: number; what: string; animation?: string; to?: Record<string, string> }[] = [];
        (window as unknown as { __ACTION_LOG__: typeof log }).__ACTION_LOG__ = log;
        const area = document.querySelector("[data-sign-in-action]")!;
        const note = () => {
          for (const el of area.querySelectorAll(".sign-in-action, .sign-in-action-leave")) {
            const what = `${el.className.includes("leave") ? "leave" : "enter"}:${el.querySelector('[role="status"]') ? "waiting" : "button"}`;
            if (log.some((e) => e.what === what)) continue;
            const [animation] = el.getAnimations();
            const frames = animation ? (animation.effect as KeyframeEffect).getKeyframes() : [];
            const last = frames.at(-1);
            log.push({
              at: performance.now(),
              what,
              animation: animation ? `${(animation as CSSAnimation).animationName} ${animation.effect!.getComputedTiming().duration}` : undefined,
              to: last ? { opacity: String(last.opacity ?? ""), transform: String(last.transform ?? "") } : undefined,
            });
          }
        };
        note();
        new MutationObserver(note).observe(area, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
      });
      await start.click();
      await page.getByRole("status").getByText(/Aguardando aprovação no navegador/).waitFor();
      await finishAnimations(page);
      const waitingTop = await top();
      await shot(page, "sign-in-waiting");
      const log = await page.evaluate(() => (window as unknown as { __ACTION_LOG__: { at: number; what: string; animation?: string; to?: Record<string, string> }[] }).__ACTION_LOG__);
      const leave = log.find((e) => e.what === "leave:button");
      const enter = log.find((e) => e.what === "enter:waiting");
      expect(leave, JSON.stringify(log)).toBeDefined();
      expect(leave!.animation).toBe("sign-in-action-out 180");
      expect(leave!.to).toEqual({ opacity: "0", transform: "translateY(-4px)" });
      expect(enter!.animation).toBe("sign-in-action-in 180");
      expect(enter!.at - leave!.at).toBeGreaterThanOrEqual(170);
      expect(Math.abs(waitingTop - idleTop)).toBeLessThanOrEqual(1);

      // And back: cancelling swaps the waiting state out the same way.
      await page.getByRole("button", { name: "Cancelar" }).click();
      await start.waitFor();
      await finishAnimations(page);
      expect(Math.abs((await top()) - idleTop)).toBeLessThanOrEqual(1);
    } finally {
      await win.close();
    }
  });
});

describe("caption buttons", () => {
  const background = (page: Page, name: string) =>
    page.getByRole("button", { name, exact: true }).evaluate((el) => getComputedStyle(el).backgroundColor);

  it("× pressed closes the window without keeping its red for the next showing; a new hover reddens it again", async () => {
    const win = await openShell({});
    const { page } = win;
    try {
      await page.waitForSelector('[data-view="shell"]');
      await finishAnimations(page);
      const close = page.getByRole("button", { name: "Fechar", exact: true });
      await close.hover();
      await expect.poll(() => background(page, "Fechar")).toBe("rgb(196, 43, 28)");
      await close.click();
      await expect.poll(() => page.evaluate(() => window.__DUZ_MOCK__!.calls.filter((c) => c.command === "plugin:window|close").length)).toBe(1);
      // The host hides the window under a pointer that never leaves the button as far as the
      // page can tell; shown again, the button is the plain one.
      await expect.poll(() => background(page, "Fechar"), { timeout: 2000 }).toBe("rgba(0, 0, 0, 0)");
      await page.mouse.move(10, 300);
      await close.hover();
      await expect.poll(() => background(page, "Fechar")).toBe("rgb(196, 43, 28)");
    } finally {
      await win.close();
    }
  });
});
