import { act, cleanup, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { start } from "./main";
import { pillGeometry } from "./pill/use-pill-auto-size";
import { fakePillLayout, flush, pillWindowAnswers, useMockHost } from "./test-support";

afterEach(() => {
  cleanup();
  document.body.innerHTML = "";
  pillGeometry.reset();
});

async function boot(label: string, consent: { ok: unknown } | { err: string } | { pending: true }) {
  const host = useMockHost({ label, answers: { get_telemetry_consent: consent, ...pillWindowAnswers } });
  const root = document.createElement("div");
  root.id = "root";
  document.body.append(root);
  await act(async () => {
    void start(root);
    await flush();
  });
  return { host, root };
}

describe("page entry", () => {
  it.each(["main", "anything", "Dashboard", ""])("label %j mounts the pill", async (label) => {
    const { root } = await boot(label, { ok: false });
    expect(root.querySelector('[data-view="pill"]')).not.toBeNull();
  });

  it("dashboard and harness mount their own views", { timeout: 20_000 }, async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    const dash = await boot("dashboard", { ok: true });
    await act(async () => {
      await vi.dynamicImportSettled();
    });
    // No token stored: the sign-in screen.
    expect(await screen.findByText("Vamos começar")).toBeTruthy();
    expect(dash.root.querySelector('[data-view="dashboard"]')?.getAttribute("data-theme")).toBe("voice-light");
    cleanup();
    document.body.innerHTML = "";
    const harness = await boot("harness", { ok: false });
    await act(async () => {
      await vi.dynamicImportSettled();
    });
    expect(await screen.findByText("Waveform Lab")).toBeTruthy();
    expect(harness.root.querySelector('[data-view="harness"]')).not.toBeNull();
    vi.unstubAllGlobals();
  });

  it("the pill reports its first frame once, with one set of listeners after the development double mount", async () => {
    const unlayout = fakePillLayout();
    try {
      const { host } = await boot("main", { ok: false });
      await act(async () => {
        await flush();
        await flush();
      });
      expect(host.calls.filter((c) => c.command === "pill_ready")).toHaveLength(1);
      const listening = host.listening();
      for (const event of ["recording:state", "dictation:processing", "error", "audio:telemetry", "pill:outside-click"]) {
        expect(listening[event], event).toBe(1);
      }
    } finally {
      unlayout();
    }
  });

  it("a rejected consent read still mounts", async () => {
    const { root, host } = await boot("main", { err: "store unreadable" });
    expect(root.querySelector('[data-view="pill"]')).not.toBeNull();
    expect(host.calls[0].command).toBe("get_telemetry_consent");
  });

  it("nothing renders before the consent read settles", async () => {
    const { root } = await boot("main", { pending: true });
    expect(root.childElementCount).toBe(0);
  });
});
