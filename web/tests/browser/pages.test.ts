import { mkdirSync } from "node:fs";
import { dirname } from "node:path";

import { describe, expect, it } from "vitest";

import { pillWindowAnswers } from "../../src/test-support";
import { artifactPath, openWindow, sharedBrowser } from "./harness";

const shared = sharedBrowser();

const consentFalse = { get_telemetry_consent: { ok: false }, ...pillWindowAnswers } as const;
const isDashboardFile = (p: string) => /\/assets\/(Dashboard|HarnessApp)-/.test(p);
const isFont = (p: string) => p.endsWith(".woff2");

describe("routing by window label", () => {
  it.each([
    ["main", "/"],
    ["something-else", "/"],
    ["main", "/settings"],
  ])("label %j at %s mounts the pill with the entry files only", async (label, path) => {
    const win = await openWindow(shared.browser(), shared.server(), { label, answers: consentFalse }, path);
    try {
      await win.page.waitForSelector('[data-view="pill"]');
      await win.page.waitForLoadState("networkidle");
      expect(win.requests.filter(isDashboardFile)).toEqual([]);
      expect(win.requests.filter(isFont)).toEqual([]);
      expect(win.requests.filter((p) => p.endsWith(".css"))).toHaveLength(1);
      expect(win.requests.some((p) => /\/assets\/index-.*\.js$/.test(p))).toBe(true);
      expect(await win.violations()).toEqual([]);
      await win.page.waitForFunction(() => window.__DUZ_MOCK__!.calls.some((c) => c.command === "pill_ready"));
      const commands = await win.page.evaluate(() => window.__DUZ_MOCK__!.calls.map((c) => c.command));
      expect(commands[0]).toBe("get_telemetry_consent");
      expect(commands.filter((c) => c === "pill_ready")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });

  it("a rejected consent query still mounts the pill", async () => {
    const win = await openWindow(shared.browser(), shared.server(), {
      label: "main",
      answers: { get_telemetry_consent: { err: "config.json unreadable" } },
    });
    try {
      await win.page.waitForSelector('[data-view="pill"]');
    } finally {
      await win.close();
    }
  });

  it("dashboard mounts its shell in the light theme, with its own files and fonts", async () => {
    const win = await openWindow(shared.browser(), shared.server(), { label: "dashboard", answers: { get_telemetry_consent: { ok: true } } });
    try {
      await win.page.waitForSelector('[data-view="dashboard"][data-theme="voice-light"]');
      await win.page.evaluate(() => document.fonts.ready);
      await win.page.waitForLoadState("networkidle");
      expect(win.requests.some((p) => /\/assets\/Dashboard-.*\.js$/.test(p))).toBe(true);
      expect(win.requests.some((p) => /\/assets\/Dashboard-.*\.css$/.test(p))).toBe(true);
      expect(win.requests.some((p) => /newsreader-latin-wght/.test(p))).toBe(true);
      expect(win.requests.filter((p) => /HarnessApp-/.test(p))).toEqual([]);
      // Inside the subtree the light palette; a layer on the body keeps the base (dark) one.
      const colours = await win.page.evaluate(() => {
        const probe = (parent: Element) => {
          const el = document.createElement("div");
          el.className = "bg-popover";
          parent.append(el);
          const colour = getComputedStyle(el).backgroundColor;
          el.remove();
          return colour;
        };
        return { inside: probe(document.querySelector('[data-theme="voice-light"]')!), outside: probe(document.body) };
      });
      expect(colours).toEqual({ inside: "rgb(255, 255, 255)", outside: "rgb(23, 19, 18)" });
      // The theme's own text colour and face are defaults: a utility on the themed element
      // itself (here the shell's --vv-fg text) wins over them.
      const themed = await win.page.evaluate(() => {
        const el = document.querySelector('[data-theme="voice-light"]')!;
        const probe = document.createElement("span");
        el.append(probe);
        const inherited = getComputedStyle(probe).fontFamily;
        probe.remove();
        return { colour: getComputedStyle(el).color, font: inherited };
      });
      expect(themed.colour).toBe("rgb(27, 27, 26)");
      expect(themed.font.startsWith('"Inter Variable"')).toBe(true);
      expect(await win.violations()).toEqual([]);
    } finally {
      await win.close();
    }
  });

  it("harness mounts the lab without the dashboard's files", async () => {
    const win = await openWindow(shared.browser(), shared.server(), { label: "harness", answers: consentFalse });
    try {
      await win.page.waitForSelector('[data-view="harness"]');
      await win.page.waitForLoadState("networkidle");
      expect(win.requests.some((p) => /\/assets\/HarnessApp-.*\.js$/.test(p))).toBe(true);
      expect(win.requests.filter((p) => /Dashboard-/.test(p))).toEqual([]);

      // This build has no preview: the framework's refusal is the lab's error line.
      await win.page.getByRole("button", { name: "Iniciar" }).click();
      await win.page.getByRole("alert").filter({ hasText: "Command waveform_preview_start not found" }).waitFor();
      expect(await win.page.getByRole("button", { name: "Iniciar" }).count()).toBe(1);
      const path = artifactPath("harness-refusal");
      if (path) {
        mkdirSync(dirname(path), { recursive: true });
        await win.page.screenshot({ path });
      }
    } finally {
      await win.close();
    }
  });
});

describe("page requests", () => {
  it("percent-escapes are decoded once: an escaped escape names no file and gets the entry page", async () => {
    const win = await openWindow(shared.browser(), shared.server(), { label: "main", answers: consentFalse });
    try {
      await win.page.waitForSelector('[data-view="pill"]');
      const sheet = win.requests.find((p) => p.endsWith(".css"))!;
      const types = await win.page.evaluate(async (name) => {
        const typeOf = (path: string) => fetch(path).then((r) => r.headers.get("content-type"));
        return {
          plain: await typeOf(`/assets/${name}`),
          escaped: await typeOf(`/assets%2F${name}`),
          twice: await typeOf(`/assets%252F${name}`),
        };
      }, sheet.slice("/assets/".length));
      expect(types).toEqual({ plain: "text/css", escaped: "text/css", twice: "text/html" });
    } finally {
      await win.close();
    }
  });
});

describe("security policy of the served entry page", () => {
  it("blocks inline scripts and outside connections but lets inline styles through", async () => {
    const win = await openWindow(shared.browser(), shared.server(), { label: "main", answers: consentFalse });
    try {
      await win.page.waitForSelector('[data-view="pill"]');
      const outcome = await win.page.evaluate(() => {
        const w = window as unknown as { __inlineRan?: boolean };
        const script = document.createElement("script");
        script.textContent = "window.__inlineRan = true;";
        document.head.append(script);
        const styled = document.createElement("div");
        styled.setAttribute("style", "width: 17px");
        document.body.append(styled);
        return { inline: w.__inlineRan === true, styleWidth: getComputedStyle(styled).width };
      });
      expect(outcome).toEqual({ inline: false, styleWidth: "17px" });
      const violations = await win.violations();
      expect(violations.some((v) => v.startsWith("script-src"))).toBe(true);
      const blocked = await win.page.evaluate(() =>
        fetch("https://example.invalid/x").then(
          () => "fetched",
          () => "blocked",
        ),
      );
      expect(blocked).toBe("blocked");
      expect((await win.violations()).some((v) => v.startsWith("connect-src"))).toBe(true);
    } finally {
      await win.close();
    }
  });
});
