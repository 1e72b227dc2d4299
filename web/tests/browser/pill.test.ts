// The pill page on the built pages with the mock host: its window geometry as the host sees
// it, every surface from the core's events, its presses, its language menu and its idle cost.
import { mkdirSync } from "node:fs";
import { dirname } from "node:path";

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { DEFAULT_CONFIG } from "../../src/dashboard/shared/config-schema";
import type { MockAnswer, MockCall } from "../../src/lib/platform/mock-ipc";
import type { Browser } from "playwright-core";
import { artifactPath, openWindow, sharedBrowser, type OpenedWindow } from "./harness";

const shared = sharedBrowser();

const CONFIG = { ...DEFAULT_CONFIG, language: "pt" };

const answers = (extra: Record<string, MockAnswer> = {}): Record<string, MockAnswer> => ({
  get_telemetry_consent: { ok: false },
  set_pill_hit_regions: { ok: null },
  set_pill_dismiss_armed: { ok: null },
  pill_ready: { ok: null },
  get_config: { ok: CONFIG },
  set_config: { ok: null },
  get_effective_hotkey: { ok: "Ctrl+Win" },
  updater_status: { ok: { installing: false, version: null, found_at: null } },
  get_devices: { ok: ["Virtual Microphone", "USB Headset"] },
  start_auto_dictation: { ok: null },
  stop_recording: { ok: "" },
  cancel_recording: { ok: null },
  open_dashboard: { ok: null },
  "plugin:window|start_dragging": { ok: null },
  ...extra,
});

// The declared pill window: 200 × 134 physical pixels at (832, 885), centred on (932, 952).
const DECLARED = { x: 832, y: 885, width: 200, height: 134 };

async function openPill(
  dpr: number,
  extra: Record<string, MockAnswer> = {},
  initScripts: (() => void)[] = [],
  host: { softwareRendering?: boolean } = {},
) {
  const win = await openWindow(
    shared.browser(),
    shared.server(),
    { label: "main", answers: answers(extra), pillWindow: DECLARED, ...host },
    { deviceScaleFactor: dpr, viewport: { width: 640, height: 420 }, initScripts },
  );
  await win.page.waitForFunction(() => window.__DUZ_MOCK__!.calls.some((c) => c.command === "pill_ready"));
  return win;
}

const calls = (page: Page): Promise<MockCall[]> => page.evaluate(() => window.__DUZ_MOCK__!.calls.map((c) => ({ ...c })));
const named = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command);
const emit = (page: Page, event: string, payload?: unknown) =>
  page.evaluate(([e, p]) => window.__DUZ_MOCK__!.emit(e as string, p), [event, payload] as const);

async function shot(win: OpenedWindow, name: string) {
  const path = artifactPath(name);
  if (!path) return;
  mkdirSync(dirname(path), { recursive: true });
  await win.page.locator(".pill-stage").screenshot({ path, omitBackground: true });
}

/** The last region list must equal the page's marked, clickable elements by the halo formula. */
async function regionsMatchMarkedElements(page: Page) {
  // Entering surfaces re-measure when their animation ends.
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
  );
  await page.waitForTimeout(50);
  const [sent] = (await named(page, "set_pill_hit_regions")).slice(-1);
  const wanted = await page.evaluate(() => {
    const stage = document.querySelector(".pill-stage")!.getBoundingClientRect();
    const r = window.devicePixelRatio;
    return [...document.querySelectorAll("[data-pill-hit]")]
      .filter((el) => getComputedStyle(el).pointerEvents !== "none")
      .map((el) => el.getBoundingClientRect())
      .filter((b) => b.width > 0 && b.height > 0)
      .map((b) => ({
        x: (4 + b.left - stage.left - 6) * r,
        y: (4 + b.top - stage.top - 6) * r,
        width: (b.width + 12) * r,
        height: (b.height + 12) * r,
      }));
  });
  expect(sent.args.regions).toEqual(wanted);
}

/** The frame the page asks for now, from its stage. */
const stageFrame = (page: Page) =>
  page.evaluate(() => {
    const b = document.querySelector(".pill-stage")!.getBoundingClientRect();
    const r = window.devicePixelRatio;
    return { width: Math.ceil((b.width + 8) * r), height: Math.ceil((b.height + 8) * r) };
  });

const lastFrame = async (page: Page) => (await named(page, "set_pill_frame")).at(-1)?.args as
  | { width: number; height: number; x: number; y: number }
  | undefined;

async function waitFrame(page: Page) {
  await page.waitForFunction(() => {
    const frames = window.__DUZ_MOCK__!.calls.filter((c) => c.command === "set_pill_frame");
    const last = frames.at(-1)?.args as { width: number; height: number } | undefined;
    const b = document.querySelector(".pill-stage")?.getBoundingClientRect();
    if (!last || !b) return false;
    const r = window.devicePixelRatio;
    return Math.abs(last.width - Math.ceil((b.width + 8) * r)) <= 1 && Math.abs(last.height - Math.ceil((b.height + 8) * r)) <= 1;
  });
}

async function expand(page: Page) {
  const handle = page.getByRole("button", { name: /^Abrir dashboard/ });
  await handle.hover();
  await page.waitForSelector('.pill-idle-cell[data-collapsed="false"]');
}

describe.each([1.25, 2])("pill at device pixel ratio %d", (dpr) => {
  it("first frame: regions, position and size read, a frame around the declared centre, then pill_ready", async () => {
    const win = await openPill(dpr);
    try {
      const order = (await calls(win.page)).map((c) => c.command).filter((c) => /pill|plugin:window/.test(c));
      const first = (name: string) => order.indexOf(name);
      expect(first("set_pill_hit_regions")).toBeLessThan(first("plugin:window|outer_position"));
      expect(first("plugin:window|outer_position")).toBeLessThan(first("plugin:window|inner_size"));
      expect(first("plugin:window|inner_size")).toBeLessThan(first("set_pill_frame"));
      expect(first("set_pill_frame")).toBeLessThan(first("pill_ready"));
      const frame = (await named(win.page, "set_pill_frame"))[0].args as { width: number; height: number; x: number; y: number };
      expect(frame).toMatchObject(await stageFrame(win.page));
      expect(Math.abs(frame.x + frame.width / 2 - 932)).toBeLessThanOrEqual(1);
      expect(Math.abs(frame.y + frame.height / 2 - 952)).toBeLessThanOrEqual(1);
      await regionsMatchMarkedElements(win.page);
      expect(await named(win.page, "pill_ready")).toHaveLength(1);
      await shot(win, `pill-idle-${dpr}`);
    } finally {
      await win.close();
    }
  });

  it("every surface from the core's events, each with its frame and regions", async () => {
    const win = await openPill(dpr);
    const page = win.page;
    try {
      const surfaces: [string, [string, unknown?][], string][] = [
        ["listening", [["recording:state", { recording: true, trigger: "mic" }]], ".pill-capsule--listening"],
        ["processing", [["recording:state", { recording: false, trigger: "mic" }]], ".pill-capsule--processing"],
        ["no-target", [["transcription:final", "olá"], ["dictation:no-target"]], "text=Clique num campo de texto e use Alt + Shift + Z para colar"],
        ["shortcut", [["recording:state", { recording: true, trigger: "shortcut" }]], ".pill-capsule--shortcut"],
        ["session-capped", [["dictation:session-capped"]], "text=Gravação encerrada por tempo. Use Alt + Shift + Z para colar"],
        ["mic-issue", [["dictation:mic-issue", { reason: "capture-error", device: "default" }]], "text=Microfone indisponível"],
        ["no-speech", [["dictation:mic-issue", { reason: "no-speech", device: "Mic X" }]], 'text=Não captamos nenhum áudio de "Mic X"'],
        ["unintelligible", [["dictation:unintelligible"]], "text=Não consegui entender"],
        ["limit-reached", [["dictation:limit-reached", { used: 2000, limit: 2000, remaining: 0, resetsAt: "bad" }]], "text=Você usou seus 2.000 caracteres gratuitos desta semana. O limite renova em em breve."],
        ["error", [["error", "Microfone indisponível: busy"]], "text=Microfone indisponível: busy"],
      ];
      for (const [name, events, selector] of surfaces) {
        for (const [event, payload] of events) await emit(page, event, payload);
        await page.waitForSelector(selector);
        await waitFrame(page);
        await regionsMatchMarkedElements(page);
        await shot(win, `pill-${name}-${dpr}`);
      }
      // The word-limit card has its size before its picture decodes.
      await emit(page, "dictation:limit-reached", { used: 1, limit: 2000, remaining: 0, resetsAt: "2026-12-28T12:00:00Z" });
      const img = page.locator(".pill-limit-art img");
      expect(await img.getAttribute("width")).toBe("120");
      // The page-wide subscriptions were made once, whatever rendered since.
      const listens = (await named(page, "plugin:event|listen")).map((c) => c.args.event);
      for (const event of ["pill:outside-click", "recording:state", "audio:telemetry", "updater:available"]) {
        expect(listens.filter((e) => e === event), event).toHaveLength(1);
      }
    } finally {
      await win.close();
    }
  });
});

describe("pill geometry at 1.25", () => {
  it("a change of the device pixel ratio re-frames with the same CSS box", async () => {
    const win = await openPill(1.25);
    try {
      await waitFrame(win.page);
      const before = await lastFrame(win.page);
      const cdp = await win.page.context().newCDPSession(win.page);
      await cdp.send("Emulation.setDeviceMetricsOverride", { width: 640, height: 420, deviceScaleFactor: 2, mobile: false });
      await win.page.waitForFunction(() => window.devicePixelRatio === 2);
      await waitFrame(win.page);
      const after = await lastFrame(win.page);
      expect(after!.width).toBeGreaterThan(before!.width);
      expect(Math.abs(after!.width / 2 - (before!.width * 2) / 2.5)).toBeLessThanOrEqual(2);
      await regionsMatchMarkedElements(win.page);
    } finally {
      await win.close();
    }
  });

  it("hover expands the dock after 150 ms without a new frame", async () => {
    const win = await openPill(1.25);
    try {
      await win.page.waitForTimeout(450); // past the settle tick
      const frames = (await named(win.page, "set_pill_frame")).length;
      await expand(win.page);
      await win.page.waitForTimeout(300);
      await regionsMatchMarkedElements(win.page);
      expect(await win.page.locator(".pill-dock").evaluate((el) => getComputedStyle(el).pointerEvents)).toBe("auto");
      await shot(win, "pill-dock-1.25");
      await win.page.mouse.move(5, 5);
      await win.page.waitForSelector('.pill-idle-cell[data-collapsed="true"]');
      await win.page.waitForTimeout(300);
      expect((await named(win.page, "set_pill_frame")).length).toBe(frames);
    } finally {
      await win.close();
    }
  });

  it("a leaving card empties the list at its exit's start; the smaller frame lands 200 ms after the card is gone", async () => {
    const win = await openPill(1.25);
    const page = win.page;
    try {
      // A card larger than the idle stage both ways, so the idle frame is a shrink.
      await emit(page, "dictation:unintelligible");
      await page.waitForSelector(".pill-toast");
      await waitFrame(page);
      await page.waitForTimeout(250);
      const start = await page.evaluate(() => performance.now());
      await page.getByRole("button", { name: "Fechar" }).click();
      await page.waitForSelector(".pill-handle");
      await waitFrame(page);
      const after = (await calls(page)).filter((c) => c.at >= start);
      const emptied = after.find((c) => c.command === "set_pill_hit_regions" && (c.args.regions as unknown[]).length === 0);
      const shrink = after.find((c) => c.command === "set_pill_frame");
      expect(emptied).toBeTruthy();
      // Measured from the emptied list, not from the click, whose own round trip a loaded
      // machine stretches: the list goes at the exit's start, then come 127 ms of exit and the
      // 200 ms shrink delay.
      expect(shrink!.at - emptied!.at).toBeGreaterThanOrEqual(300);
      expect(shrink!.at - emptied!.at).toBeLessThan(1000);
      const regionsWithShrink = after.filter((c) => c.command === "set_pill_hit_regions" && c.at >= shrink!.at - 5);
      expect(regionsWithShrink.length).toBeGreaterThan(0);
    } finally {
      await win.close();
    }
  });
});

describe("processing capsule", () => {
  it("a repeated true keeps its element, its fade and its region", async () => {
    const win = await openPill(1.25);
    const page = win.page;
    try {
      await emit(page, "recording:state", { recording: true, trigger: "shortcut" });
      await emit(page, "dictation:processing", true);
      await page.waitForSelector(".pill-capsule--processing");
      await regionsMatchMarkedElements(page);
      const sent = (await named(page, "set_pill_hit_regions")).length;
      await page.evaluate(() => {
        (document.querySelector(".pill-capsule--processing") as unknown as { kept: boolean }).kept = true;
      });
      for (let i = 0; i < 3; i++) {
        await emit(page, "dictation:processing", true);
        await page.waitForTimeout(30);
      }
      await page.waitForTimeout(100);
      const seen = await page.evaluate(() => {
        const el = document.querySelector(".pill-capsule--processing") as unknown as HTMLElement & { kept?: boolean };
        return {
          kept: el?.kept === true,
          fading: el
            .getAnimations()
            .some((a) => (a as CSSAnimation).animationName === "pill-capsule-in" && a.playState === "running"),
        };
      });
      expect(seen).toEqual({ kept: true, fading: false });
      const lists = (await named(page, "set_pill_hit_regions")).slice(sent).map((c) => (c.args.regions as unknown[]).length);
      expect(lists.filter((n) => n === 0)).toEqual([]);
    } finally {
      await win.close();
    }
  });
});

describe("pill presses", () => {
  it.each([
    [5, "plugin:window|start_dragging", "start_auto_dictation"],
    [3, "start_auto_dictation", "plugin:window|start_dragging"],
  ])("a microphone press moved %d px: %s and no %s", async (px, wanted, unwanted) => {
    const win = await openPill(1.25);
    const page = win.page;
    try {
      await expand(page);
      const mic = await page.getByRole("button", { name: "Gravar" }).boundingBox();
      const x = mic!.x + mic!.width / 2;
      const y = mic!.y + mic!.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + px, y, { steps: 2 });
      await page.mouse.up();
      await page.waitForFunction((c) => window.__DUZ_MOCK__!.calls.some((k) => k.command === c), wanted);
      expect(await named(page, unwanted)).toHaveLength(0);
      if (wanted === "start_auto_dictation") await page.waitForSelector(".pill-capsule--listening");
    } finally {
      await win.close();
    }
  });

  it("a right-click is refused its menu; the handle opens the dashboard", async () => {
    const win = await openPill(1.25);
    try {
      const prevented = await win.page.evaluate(() => {
        const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        document.querySelector(".pill-handle")!.dispatchEvent(e);
        return e.defaultPrevented;
      });
      expect(prevented).toBe(true);
      await win.page.getByRole("button", { name: "Abrir dashboard" }).click();
      expect(await named(win.page, "open_dashboard")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });
});

describe("language switcher", () => {
  // The chevron shows while the pointer is on the switcher.
  const openMenu = async (page: Page) => {
    await page.getByRole("button", { name: /^Idioma:/ }).hover();
    await page.getByRole("button", { name: "Abrir opções de idioma" }).click();
  };
  const armed = async (page: Page) => (await named(page, "set_pill_dismiss_armed")).map((c) => c.args.armed);

  it("a stored 'es' shows PT; a badge click writes the whole record with automatic detection", async () => {
    const win = await openPill(1.25, { get_config: { ok: { ...CONFIG, language: "es", update_channel: "nightly" } } });
    const page = win.page;
    try {
      await expand(page);
      const badge = page.getByRole("button", { name: /^Idioma:/ });
      await page.waitForFunction(() => document.querySelector(".pill-lang-badge")?.textContent === "PT");
      await badge.click();
      await page.waitForFunction(() => window.__DUZ_MOCK__!.calls.some((c) => c.command === "set_config"));
      const [write] = await named(page, "set_config");
      expect(write.args.config).toEqual({ ...CONFIG, language: "", update_channel: "nightly" });
      expect(await badge.getAttribute("aria-label")).toBe("Idioma: Detecção automática");
    } finally {
      await win.close();
    }
  });

  it("a refused write puts the badge back", async () => {
    const win = await openPill(1.25, { set_config: { err: "store unreadable" } });
    try {
      await expand(win.page);
      await win.page.getByRole("button", { name: /^Idioma:/ }).click();
      await win.page.waitForFunction(() => document.querySelector(".pill-lang-badge")?.textContent === "PT");
      expect(await named(win.page, "set_config")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });

  it("the menu arms the outside-click report while mounted; the report closes it and collapses the dock", async () => {
    const win = await openPill(1.25);
    const page = win.page;
    try {
      expect(await armed(page)).toEqual([false]);
      await expand(page);
      await openMenu(page);
      await page.waitForSelector(".pill-lang-popover");
      await waitFrame(page);
      await regionsMatchMarkedElements(page);
      await shot(win, "pill-language-1.25");
      expect(await armed(page)).toEqual([false, false, true]);
      // A pick checks the new language and closes the menu.
      await page.getByRole("menuitemradio", { name: "English" }).click();
      await page.waitForSelector(".pill-lang-popover", { state: "detached" });
      expect(await armed(page)).toEqual([false, false, true, false, false]);
      expect(await page.locator(".pill-lang-badge").textContent()).toBe("EN");
      // Reopen, then the core reports a press beside the pill.
      await openMenu(page);
      await page.waitForSelector(".pill-lang-popover");
      await emit(page, "pill:outside-click");
      await page.waitForSelector(".pill-lang-popover", { state: "detached" });
      await page.waitForSelector('.pill-idle-cell[data-collapsed="true"]');
      expect((await armed(page)).at(-1)).toBe(false);
    } finally {
      await win.close();
    }
  });

  it("the chevron during the exit brings the menu back to stay; Escape twice during the exit does nothing more", async () => {
    const win = await openPill(1.25);
    const page = win.page;
    try {
      await expand(page);
      const chevron = page.getByRole("button", { name: "Abrir opções de idioma" });
      await openMenu(page);
      await page.waitForSelector('.pill-lang-popover[data-state="open"]');
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await page.waitForSelector('.pill-lang-popover[data-state="closing"]');
      await chevron.click();
      await page.waitForSelector('.pill-lang-popover[data-state="open"]');
      await page.waitForTimeout(300);
      expect(await page.locator('.pill-lang-popover[data-state="open"]').count()).toBe(1);
      // A badge click with the menu open cycles the language and leaves it open.
      await page.getByRole("button", { name: /^Idioma:/ }).click();
      await page.waitForFunction(() => document.querySelector(".pill-lang-badge")?.textContent === "");
      expect(await page.locator(".pill-lang-popover").count()).toBe(1);
      expect(await page.getByRole("menuitemradio", { name: "Detecção automática" }).getAttribute("aria-checked")).toBe("true");
    } finally {
      await win.close();
    }
  });
});

describe("microphone card", () => {
  async function openCard(extra: Record<string, MockAnswer>) {
    const win = await openPill(1.25, extra);
    await emit(win.page, "dictation:mic-issue", { reason: "no-speech", device: "USB Headset" });
    await win.page.getByRole("button", { name: "Selecionar microfone" }).click();
    await win.page.waitForSelector('[role="radio"]');
    return win;
  }

  it("lists the devices once, checks the reported one and writes the whole record", async () => {
    const win = await openCard({});
    const page = win.page;
    try {
      expect(await page.getByRole("radio", { name: "USB Headset" }).getAttribute("aria-checked")).toBe("true");
      expect(await page.getByRole("radio", { name: "Padrão do sistema" }).getAttribute("aria-checked")).toBe("false");
      await page.getByRole("radio", { name: "Virtual Microphone" }).click();
      await page.waitForSelector(".pill-handle");
      const [write] = await named(page, "set_config");
      expect(write.args.config).toEqual({ ...CONFIG, input_device: "Virtual Microphone" });
      expect(await named(page, "get_devices")).toHaveLength(1);
    } finally {
      await win.close();
    }
  });

  it("a refused device change shows the error notice with the core's text", async () => {
    const win = await openCard({ set_config: { err: "Microfone indisponível: Virtual Microphone is not a capture device" } });
    const page = win.page;
    try {
      await page.getByRole("radio", { name: "Virtual Microphone" }).click();
      await page.waitForSelector("text=Microfone indisponível: Virtual Microphone is not a capture device");
      expect(await page.locator(".pill-badge--error").textContent()).toBe("Erro");
    } finally {
      await win.close();
    }
  });
});

// Counts animation-frame callbacks and style writes from the page's start.
function instrument() {
  const w = window as unknown as { __frames: number; __writes: { same: number; changed: number }; __colours: string[] };
  w.__frames = 0;
  w.__writes = { same: 0, changed: 0 };
  w.__colours = [];
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) =>
    raf((t) => {
      w.__frames += 1;
      cb(t);
    });
  const setProperty = CSSStyleDeclaration.prototype.setProperty;
  CSSStyleDeclaration.prototype.setProperty = function (name: string, value: string | null, priority?: string) {
    if (name === "--pill-wf-color") w.__colours.push(String(value));
    return setProperty.call(this, name, value, priority);
  };
  // Inline styles have no accessor to wrap: the bars' style objects are handed out behind a proxy.
  const style = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "style")!;
  Object.defineProperty(HTMLElement.prototype, "style", {
    ...style,
    get(this: HTMLElement) {
      const real = style.get!.call(this) as CSSStyleDeclaration;
      if (!this.classList.contains("pill-waveform-bar")) return real;
      return new Proxy(real, {
        get: (target, key) => {
          const value = Reflect.get(target, key, target);
          return typeof value === "function" ? value.bind(target) : value;
        },
        set: (target, key, value) => {
          if (key === "transform") {
            if (target.transform === value) w.__writes.same += 1;
            else w.__writes.changed += 1;
          }
          return Reflect.set(target, key, value, target);
        },
      });
    },
  });
}

describe("drawing cost", () => {
  it("idle: no animation-frame callback and no running animation over 2 s", async () => {
    const win = await openPill(1.25, {}, [instrument]);
    try {
      await win.page.waitForTimeout(500);
      const before = await win.page.evaluate(() => (window as unknown as { __frames: number }).__frames);
      await win.page.waitForTimeout(2000);
      const state = await win.page.evaluate(() => ({
        frames: (window as unknown as { __frames: number }).__frames,
        running: document.getAnimations().filter((a) => a.playState === "running").length,
      }));
      expect(state.frames).toBe(before);
      expect(state.running).toBe(0);
    } finally {
      await win.close();
    }
  });

  it("recording: a bar's transform is written only when it changed, the colour only on change", async () => {
    const win = await openPill(1.25, {}, [instrument]);
    const page = win.page;
    try {
      await emit(page, "recording:state", { recording: true, trigger: "shortcut" });
      await page.waitForSelector(".pill-waveform-bar");
      await page.evaluate(() => {
        let i = 0;
        const id = setInterval(() => {
          i += 1;
          // Voiced stretches, then silence, then the same sample again and again.
          const sample = i < 20 ? { rms: 0.05, pitch_hz: 150 + i * 5, confidence: 0.9 } : { rms: 0.05, pitch_hz: null, confidence: 0 };
          window.__DUZ_MOCK__!.emit("audio:telemetry", sample);
          if (i > 40) clearInterval(id);
        }, 50);
      });
      await page.waitForTimeout(2200);
      const seen = await page.evaluate(() => {
        const w = window as unknown as { __frames: number; __writes: { same: number; changed: number }; __colours: string[] };
        return { frames: w.__frames, writes: w.__writes, colours: w.__colours };
      });
      expect(seen.frames).toBeGreaterThan(20);
      expect(seen.writes.changed).toBeGreaterThan(0);
      expect(seen.writes.same).toBe(0);
      for (let i = 1; i < seen.colours.length; i++) expect(seen.colours[i]).not.toBe(seen.colours[i - 1]);
      expect(seen.colours.length).toBeLessThan(seen.frames);
      await shot(win, "pill-recording-1.25");
    } finally {
      await win.close();
    }
  });
});

// Counts the canvas frames of the waveform (each begins by clearing the canvas).
function countCanvasFrames() {
  const w = window as unknown as { __canvasFrames: number };
  w.__canvasFrames = 0;
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function (x: number, y: number, width: number, height: number) {
    w.__canvasFrames += 1;
    return clear.call(this, x, y, width, height);
  };
}

// Stops the page's clocks: every frame then has dt = 0 and the pulse stands at t = 0, so the
// bars settle on one picture whichever way they are drawn.
function stopClocks() {
  performance.now = () => 1000;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf(() => cb(1000));
}

/**
 * The bars of a picture of the bar row, left to right: each bar's centre and painted height in
 * device pixels (its columns' coverage, a fully lit pixel counting 1).
 */
async function barsOf(browser: Browser, picture: Buffer) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (base64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const ctx = canvas.getContext("2d")!;
      ctx.drawImage(image, 0, 0);
      const { data, width, height } = ctx.getImageData(0, 0, image.width, image.height);
      const column = (x: number) => {
        let sum = 0;
        // Light bars (#d8d8da and its tints) on the capsule's black.
        for (let y = 0; y < height; y++) sum += Math.min(1, data[(y * width + x) * 4 + 1] / 0xd8);
        return sum;
      };
      const bars: { centre: number; height: number }[] = [];
      let run: { weight: number; moment: number; tallest: number } | null = null;
      for (let x = 0; x <= width; x++) {
        const c = x < width ? column(x) : 0;
        if (c > 0.3) {
          run ??= { weight: 0, moment: 0, tallest: 0 };
          run.weight += c;
          run.moment += c * (x + 0.5);
          run.tallest = Math.max(run.tallest, c);
        } else if (run) {
          bars.push({ centre: run.moment / run.weight, height: run.tallest });
          run = null;
        }
      }
      return bars;
    }, picture.toString("base64"));
  } finally {
    await page.close();
  }
}

describe("drawing without a graphics processor", () => {
  it("recording: the bars are drawn on one canvas about 30 times a second, with no animation frame", async () => {
    const win = await openPill(1.25, {}, [instrument, countCanvasFrames], { softwareRendering: true });
    const page = win.page;
    try {
      await emit(page, "recording:state", { recording: true, trigger: "shortcut" });
      await page.waitForSelector(".pill-waveform-canvas");
      await page.waitForTimeout(300);
      const before = await page.evaluate(() => {
        const w = window as unknown as { __frames: number; __canvasFrames: number };
        return { frames: w.__frames, canvas: w.__canvasFrames, at: performance.now() };
      });
      await page.waitForTimeout(2000);
      const after = await page.evaluate(() => {
        const w = window as unknown as { __frames: number; __canvasFrames: number };
        return { frames: w.__frames, canvas: w.__canvasFrames, at: performance.now() };
      });
      const perSecond = ((after.canvas - before.canvas) * 1000) / (after.at - before.at);
      expect(perSecond).toBeGreaterThan(24);
      expect(perSecond).toBeLessThan(31);
      expect(after.frames).toBe(before.frames);
      expect(await page.locator(".pill-waveform-bar").count()).toBe(0);
      await shot(win, "pill-recording-software-1.25");
    } finally {
      await win.close();
    }
  });

  it.each([1, 1.25, 2])("at %d device pixels a CSS pixel the canvas puts each bar where the elements do, as tall", async (dpr) => {
    const pictures: Buffer[] = [];
    for (const softwareRendering of [false, true]) {
      const win = await openPill(dpr, {}, [stopClocks], { softwareRendering });
      try {
        await emit(win.page, "recording:state", { recording: true, trigger: "shortcut" });
        await win.page.waitForSelector(softwareRendering ? ".pill-waveform-canvas" : ".pill-waveform-bar");
        // The level settles on the silent sample's (within 0.1 % after 20 displayed frames).
        await win.page.waitForTimeout(800);
        const path = artifactPath(`waveform-${softwareRendering ? "canvas" : "elements"}-${dpr}`);
        if (path) mkdirSync(dirname(path), { recursive: true });
        pictures.push(await win.page.locator(".pill-waveform-bars").screenshot({ path, omitBackground: true }));
      } finally {
        await win.close();
      }
    }
    // This browser lays its layers on the pixel grid its own way (a bar may take a pixel more, or
    // stand half a pixel over); the program's web view, whose pictures were compared in the real
    // program, differs only in the anti-aliasing of the corners. What must agree here is where
    // each of the twelve bars stands (within a CSS pixel, a fifth of a step) and how tall it is
    // (within a device pixel at each end).
    const [elements, canvas] = [await barsOf(shared.browser(), pictures[0]), await barsOf(shared.browser(), pictures[1])];
    expect(elements).toHaveLength(12);
    expect(canvas).toHaveLength(12);
    canvas.forEach((bar, i) => {
      expect(Math.abs(bar.centre - elements[i].centre)).toBeLessThanOrEqual(dpr);
      expect(Math.abs(bar.height - elements[i].height)).toBeLessThanOrEqual(2);
    });
  });
});
