// Overlapping requests whose answers come back in any order: the newest request decides what
// the page shows, whichever answer arrives last.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { DEFAULT_CONFIG } from "../../src/dashboard/shared/config-schema";
import type { MockAnswer } from "../../src/lib/platform/mock-ipc";
import { openWindow, sharedBrowser } from "./harness";

const shared = sharedBrowser();

type Outcome = { ok: unknown } | { err: string };

const release = (page: Page, command: string, index: number, outcome: Outcome) =>
  page.evaluate(([c, i, o]) => window.__DUZ_MOCK__!.release(c as string, i as number, o as Outcome), [command, index, outcome] as const);
const heldCalls = (page: Page, command: string) => page.evaluate((c) => window.__DUZ_MOCK__!.held(c), command);
const calls = (page: Page, command: string) =>
  page.evaluate((c) => window.__DUZ_MOCK__!.calls.filter((call) => call.command === c).map((call) => call.args), command);

/** Lets a settled answer's promise chain run and React paint what it set (two frames). */
const settle = (page: Page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)))));

describe("the provider key row after a switch of provider", () => {
  // The first answer is Groq's (the record's model), the second OpenAI's (the model picked next).
  const cases: { name: string; groq: Outcome; openai: Outcome; order: ("groq" | "openai")[]; stored: boolean; error: boolean }[] = [
    { name: "a late yes for the old provider", groq: { ok: true }, openai: { ok: false }, order: ["openai", "groq"], stored: false, error: false },
    { name: "the old yes first", groq: { ok: true }, openai: { ok: false }, order: ["groq", "openai"], stored: false, error: false },
    { name: "a late no for the old provider", groq: { ok: false }, openai: { ok: true }, order: ["openai", "groq"], stored: true, error: false },
    { name: "a late failure for the old provider", groq: { err: "keyring locked" }, openai: { ok: true }, order: ["openai", "groq"], stored: true, error: false },
    { name: "the new one failing after the old yes", groq: { ok: true }, openai: { err: "keyring locked" }, order: ["groq", "openai"], stored: false, error: true },
  ];

  it.each(cases)("$name", async ({ groq, openai, order, stored, error }) => {
    const win = await openWindow(shared.browser(), shared.server(), {
      label: "dashboard",
      credentials: { token: "stored-token" },
      answers: {
        get_telemetry_consent: { ok: false },
        auth_changed: { ok: null },
        "plugin:deep-link|get_current": { ok: null },
        "plugin:window|is_maximized": { ok: false },
        "plugin:app|version": { ok: "0.1.5" },
        history_get: { ok: { rows: [], total: 0 } },
        history_stats: { ok: { total_words: 0, wpm: null, day_streak: 0 } },
        history_daily_totals: { ok: [] },
        get_config: { ok: { ...DEFAULT_CONFIG, transcription_mode: "cloud", openai_model: "whisper-large-v3", provider: "groq" } },
        set_config: { ok: null },
        get_devices: { ok: [] },
        get_effective_hotkey: { ok: "Ctrl+Win" },
        provider_key_has: { hold: true },
      },
    }, { viewport: { width: 1366, height: 860 } });
    const { page } = win;
    try {
      // An unreachable account service leaves a degraded session: the shell all the same.
      await page.waitForSelector('[data-view="shell"]');
      await page.getByRole("button", { name: "Configurações" }).click();
      const dialog = page.getByRole("dialog", { name: "Configurações" });
      await dialog.getByRole("button", { name: "Voz e Transcrição" }).click();
      await dialog.getByText("Chave de API Groq").waitFor();
      await expect.poll(() => heldCalls(page, "provider_key_has")).toBe(1);
      await dialog.getByLabel("Modelo").selectOption("gpt-4o-transcribe");
      await dialog.getByText("Chave de API OpenAI").waitFor();
      await expect.poll(() => heldCalls(page, "provider_key_has")).toBe(2);
      expect(await calls(page, "provider_key_has")).toEqual([{ provider: "groq" }, { provider: "openai" }]);

      for (const who of order) {
        await release(page, "provider_key_has", who === "groq" ? 0 : 1, who === "groq" ? groq : openai);
        await settle(page);
      }
      expect(await dialog.getByText("Chave configurada ✓").count()).toBe(stored ? 1 : 0);
      expect(await dialog.getByRole("button", { name: "Remover" }).count()).toBe(stored ? 1 : 0);
      expect(await dialog.getByText("Não foi possível salvar a chave — tente novamente.").count()).toBe(error ? 1 : 0);
      expect(await dialog.getByText("Sem chave salva — usando a variável de ambiente do sistema (OPENAI_API_KEY), se definida.").count()).toBe(
        stored ? 0 : 1,
      );
    } finally {
      await win.close();
    }
  });
});

describe("the pill's language after two quick changes", () => {
  // The record says Portuguese; two badge clicks ask for automatic detection (first) and English.
  const BADGE = { pt: "Idioma: Português", auto: "Idioma: Detecção automática", en: "Idioma: English" } as const;
  const cases: { first: Outcome; second: Outcome; order: (0 | 1)[]; shown: keyof typeof BADGE }[] = [
    { first: { err: "disk full" }, second: { ok: null }, order: [1, 0], shown: "en" },
    { first: { err: "disk full" }, second: { ok: null }, order: [0, 1], shown: "en" },
    { first: { ok: null }, second: { err: "disk full" }, order: [1, 0], shown: "auto" },
    { first: { ok: null }, second: { err: "disk full" }, order: [0, 1], shown: "auto" },
    { first: { err: "disk full" }, second: { err: "disk full" }, order: [1, 0], shown: "pt" },
    { first: { err: "disk full" }, second: { err: "disk full" }, order: [0, 1], shown: "pt" },
    { first: { ok: null }, second: { ok: null }, order: [1, 0], shown: "en" },
  ];
  const describeOutcome = (o: Outcome) => ("err" in o ? "fails" : "succeeds");

  it.each(cases.map((c) => ({ ...c, name: `first ${describeOutcome(c.first)}, second ${describeOutcome(c.second)}, answers ${c.order.join(" then ")}` })))(
    "$name: the badge reads $shown",
    async ({ first, second, order, shown }) => {
      const answers: Record<string, MockAnswer> = {
        get_telemetry_consent: { ok: false },
        set_pill_hit_regions: { ok: null },
        set_pill_dismiss_armed: { ok: null },
        pill_ready: { ok: null },
        get_config: { ok: { ...DEFAULT_CONFIG, language: "pt" } },
        set_config: { hold: true },
        get_effective_hotkey: { ok: "Ctrl+Win" },
        updater_status: { ok: { installing: false, version: null, found_at: null } },
        "plugin:window|start_dragging": { ok: null },
      };
      const win = await openWindow(
        shared.browser(),
        shared.server(),
        { label: "main", answers, pillWindow: { x: 832, y: 885, width: 200, height: 134 } },
        { viewport: { width: 640, height: 420 } },
      );
      const { page } = win;
      try {
        await page.waitForFunction(() => window.__DUZ_MOCK__!.calls.some((c) => c.command === "pill_ready"));
        await page.getByRole("button", { name: /^Abrir dashboard/ }).hover();
        await page.waitForSelector('.pill-idle-cell[data-collapsed="false"]');
        const badge = page.locator(".pill-lang-badge");
        await expect.poll(() => badge.getAttribute("aria-label")).toBe(BADGE.pt);
        await badge.click();
        await expect.poll(() => heldCalls(page, "set_config")).toBe(1);
        await badge.click();
        await expect.poll(() => heldCalls(page, "set_config")).toBe(2);
        expect((await calls(page, "set_config")).map((c) => (c.config as { language: string }).language)).toEqual(["", "en"]);
        expect(await badge.getAttribute("aria-label")).toBe(BADGE.en);

        for (const which of order) {
          await release(page, "set_config", which, which === 0 ? first : second);
          await settle(page);
        }
        expect(await badge.getAttribute("aria-label")).toBe(BADGE[shown]);
      } finally {
        await win.close();
      }
    },
  );
});
