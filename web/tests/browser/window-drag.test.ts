// The window-drag marker on every element that carries it, pill and dashboard: a primary press
// on the element's own surface moves the window and is no click; a press on anything inside it
// is the inner element's own.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { DEFAULT_CONFIG } from "../../src/dashboard/shared/config-schema";
import type { MockAnswer, MockIpcConfig } from "../../src/lib/platform/mock-ipc";
import { ACCOUNT_ORIGIN, openWindow, routeAccountOrigin, sharedBrowser, type OpenedWindow } from "./harness";

const shared = sharedBrowser({ account: true });

const DRAG = "plugin:window|start_dragging";
const common: Record<string, MockAnswer> = {
  get_telemetry_consent: { ok: false },
  [DRAG]: { ok: null },
};

async function openPill(): Promise<OpenedWindow> {
  const config: MockIpcConfig = {
    label: "main",
    pillWindow: { x: 832, y: 885, width: 200, height: 134 },
    answers: {
      ...common,
      set_pill_hit_regions: { ok: null },
      set_pill_dismiss_armed: { ok: null },
      pill_ready: { ok: null },
      get_config: { ok: DEFAULT_CONFIG },
      get_effective_hotkey: { ok: "Ctrl+Win" },
      updater_status: { ok: { installing: false, version: null, found_at: null } },
      cancel_recording: { ok: null },
      stop_recording: { ok: "" },
    },
  };
  const win = await openWindow(shared.browser(), shared.server(), config, { viewport: { width: 640, height: 420 } });
  await win.page.waitForFunction(() => window.__DUZ_MOCK__!.calls.some((c) => c.command === "pill_ready"));
  return win;
}

async function openDashboard(signedIn: boolean): Promise<OpenedWindow> {
  const token = signedIn ? (await shared.fake().command<{ token: string }>({ cmd: "issue_token", tier: "pro" })).token : null;
  const config: MockIpcConfig = {
    label: "dashboard",
    credentials: { token },
    answers: {
      ...common,
      auth_changed: { ok: null },
      "plugin:deep-link|get_current": { ok: null },
      "plugin:window|is_maximized": { ok: false },
      "plugin:app|version": { ok: "0.1.5" },
      history_get: { ok: { rows: [], total: 0 } },
      history_stats: { ok: { total_words: 0, wpm: null, day_streak: 0 } },
      history_daily_totals: { ok: [] },
    },
  };
  return openWindow(shared.browser(), shared.server(), config, "/", {
    viewport: { width: 1366, height: 860 },
    prepare: (context) => routeAccountOrigin(context, ACCOUNT_ORIGIN, shared.fake()),
  });
}

const count = (page: Page, command: string) =>
  page.evaluate((name) => window.__DUZ_MOCK__!.calls.filter((c) => c.command === name).length, command);

/** A point of `selector`'s own surface that no child covers, in the element's left padding. */
async function ownSurface(page: Page, selector: string) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel)!;
    const box = el.getBoundingClientRect();
    for (let x = box.left + 1; x < box.right; x += 2) {
      const y = box.top + box.height / 2;
      if (document.elementFromPoint(x, y) === el) return { x, y };
    }
    for (let y = box.top + 1; y < box.bottom; y += 2) {
      const x = box.left + box.width / 2;
      if (document.elementFromPoint(x, y) === el) return { x, y };
    }
    throw new Error(`${sel} has no surface of its own`);
  }, selector);
}

async function centre(page: Page, selector: string) {
  const box = (await page.locator(selector).first().boundingBox())!;
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

/** A press released in place, as a user's quick click would be. */
async function press(page: Page, at: { x: number; y: number }) {
  // Clicks the page sees on the marked element itself, whoever listens.
  await page.evaluate(() => {
    const w = window as unknown as { __clicks: number };
    w.__clicks = 0;
    document.addEventListener("click", (e) => {
      if ((e.target as Element).hasAttribute?.("data-duz-drag-region")) w.__clicks += 1;
    });
  });
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.up();
  // The page's call goes out on the press; give it the turn of the event loop it needs.
  await page.waitForTimeout(50);
  return page.evaluate(() => (window as unknown as { __clicks: number }).__clicks);
}

async function expandDock(page: Page) {
  await page.getByRole("button", { name: /^Abrir dashboard/ }).hover();
  await page.waitForSelector('.pill-idle-cell[data-collapsed="false"]');
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".pill-dock")!).opacity === "1");
}

const emit = (page: Page, event: string, payload?: unknown) =>
  page.evaluate(([e, p]) => window.__DUZ_MOCK__!.emit(e as string, p), [event, payload] as const);

interface Case {
  name: string;
  open: () => Promise<OpenedWindow>;
  prepare: (page: Page) => Promise<void>;
  marked: string;
  /** An element inside the marked one and what a press on it does instead. */
  child: string;
  childEffect?: string;
}

const cases: Case[] = [
  { name: "pill dock", open: openPill, prepare: expandDock, marked: ".pill-dock", child: ".pill-scratch-button" },
  {
    name: "shortcut capsule",
    open: openPill,
    prepare: (page) => emit(page, "recording:state", { recording: true, trigger: "shortcut" }),
    marked: ".pill-capsule--shortcut",
    child: ".pill-capsule--shortcut > *",
  },
  {
    name: "listening capsule",
    open: openPill,
    prepare: (page) => emit(page, "recording:state", { recording: true, trigger: "mic" }),
    marked: ".pill-capsule--listening",
    child: ".pill-confirm",
    childEffect: "stop_recording",
  },
  {
    name: "processing capsule",
    open: openPill,
    prepare: (page) => emit(page, "dictation:processing", true),
    marked: ".pill-capsule--processing",
    child: ".pill-capsule--processing > *",
  },
  {
    name: "dashboard title bar",
    open: () => openDashboard(true),
    prepare: async (page) => void (await page.waitForSelector('[data-view="shell"] header')),
    marked: '[data-view="shell"] header',
    child: '[data-view="shell"] header button[aria-label="Alternar barra lateral"]',
  },
  {
    name: "sign-in top bar",
    open: () => openDashboard(false),
    prepare: async (page) => void (await page.waitForSelector('[data-view="sign-in"] header')),
    marked: '[data-view="sign-in"] header',
    child: '[data-view="sign-in"] header li span',
  },
];

describe("window drag regions", () => {
  it.each(cases)("$name: its own surface drags without a click, a child does not drag", async (c) => {
    const win = await c.open();
    const page = win.page;
    try {
      await c.prepare(page);
      await page.waitForSelector(c.marked);
      expect(await page.locator(c.marked).getAttribute("data-duz-drag-region")).toBe("");

      const clicks = await press(page, await ownSurface(page, c.marked));
      expect(await count(page, DRAG)).toBe(1);
      expect(clicks).toBe(0);

      // A secondary press on the same surface is no drag.
      const at = await ownSurface(page, c.marked);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down({ button: "right" });
      await page.mouse.up({ button: "right" });
      await page.waitForTimeout(50);
      expect(await count(page, DRAG)).toBe(1);

      await press(page, await centre(page, c.child));
      expect(await count(page, DRAG)).toBe(1);
      if (c.childEffect) expect(await count(page, c.childEffect)).toBe(1);
    } finally {
      await win.close();
    }
  });
});
