import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetUpdateMirror, useUpdateStore, type UpdateStore } from "../lib/updater";
import { flush, useMockHost } from "../test-support";
import { UpdateBell } from "./components/layout/UpdateBell";
import { versionLine } from "./components/settings/version-line";
import Dashboard from "./Dashboard";
import { UI_DEFAULTS, useUiStore } from "./state/ui-store";

type Mirror = Pick<UpdateStore, "phase" | "version" | "percent" | "message" | "foundAt" | "dismissed" | "seenVersion">;
const IDLE: Mirror = { phase: "idle", version: null, percent: null, message: null, foundAt: null, dismissed: false, seenVersion: null };
const OFFER = { version: "1.4.0", foundAt: 1_000 };

beforeEach(() => {
  resetUpdateMirror();
  useUiStore.setState(UI_DEFAULTS);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("update mirror in the bell and the settings footer", () => {
  it.each<{ name: string; mirror: Partial<Mirror>; bell: string; unseen: boolean; footer: string; installs: boolean; tooltip?: string }>([
    { name: "nothing heard yet", mirror: {}, bell: "Nenhuma notificação", unseen: false, footer: "Velmora v1.3.0", installs: false },
    { name: "an offer", mirror: { phase: "available", ...OFFER }, bell: "DuzivurOveri v1.4.0 está pronta para instalar.", unseen: false, footer: "Atualizar para v1.4.0", installs: true },
    { name: "an offer whose card was closed", mirror: { phase: "available", ...OFFER, dismissed: true }, bell: "DuzivurOveri v1.4.0 está pronta para instalar.", unseen: true, footer: "Atualizar para v1.4.0", installs: true },
    { name: "the same version seen in the bell", mirror: { phase: "available", ...OFFER, dismissed: true, seenVersion: "1.4.0" }, bell: "DuzivurOveri v1.4.0 está pronta para instalar.", unseen: false, footer: "Atualizar para v1.4.0", installs: true },
    { name: "a failed install offered again", mirror: { phase: "available", ...OFFER, message: "signature mismatch" }, bell: "DuzivurOveri v1.4.0 está pronta para instalar.", unseen: false, footer: "Falha na atualização — tentar de novo (v1.4.0)", installs: true, tooltip: "signature mismatch" },
    { name: "a download of unknown size", mirror: { phase: "installing", ...OFFER }, bell: "Baixando…", unseen: false, footer: "Baixando atualização…", installs: false },
    { name: "a download at 42 %", mirror: { phase: "installing", ...OFFER, percent: 42 }, bell: "Baixando…", unseen: false, footer: "Baixando atualização… 42%", installs: false },
    { name: "installed, restarting", mirror: { phase: "restarting", ...OFFER, percent: 100 }, bell: "Baixando…", unseen: false, footer: "Baixando atualização… 100%", installs: false },
    { name: "a failed check while an offer is held", mirror: { phase: "error", ...OFFER, message: "feed unreachable" }, bell: "DuzivurOveri v1.4.0 está pronta para instalar.", unseen: false, footer: "Velmora v1.3.0 · falha na atualização", installs: false, tooltip: "feed unreachable" },
    { name: "the offer withdrawn", mirror: { phase: "up-to-date", version: "1.4.0", foundAt: null }, bell: "Nenhuma notificação", unseen: false, footer: "Velmora v1.3.0 · atualizado", installs: false },
  ])("$name", async ({ mirror, bell, unseen, footer, installs, tooltip }) => {
    const state = { ...IDLE, ...mirror };
    expect(versionLine(state, "1.3.0")).toEqual({ text: footer, installs, ...(tooltip ? { tooltip } : {}) });

    useMockHost({ label: "dashboard", answers: {} });
    useUpdateStore.setState(state);
    render(<UpdateBell />);
    const button = screen.getByRole("button", { name: /^Notificações/ });
    expect(button.getAttribute("aria-label")).toBe(unseen ? "Notificações (1 nova)" : "Notificações");
    fireEvent.click(button);
    await act(flush);
    expect(screen.getByText(bell)).toBeTruthy();
    // Opening the bell marks the offer seen.
    expect(useUpdateStore.getState().seenVersion).toBe(state.version);
    expect(screen.getByRole("button", { name: /^Notificações/ }).getAttribute("aria-label")).toBe("Notificações");
  });

  it("the bell's install button asks the core to install", async () => {
    const mock = useMockHost({ label: "dashboard", answers: { updater_install: { ok: null } } });
    useUpdateStore.setState({ ...IDLE, phase: "available", ...OFFER });
    render(<UpdateBell />);
    fireEvent.click(screen.getByRole("button", { name: "Notificações" }));
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "Atualizar" }));
    await act(flush);
    expect(mock.calls.filter((c) => c.command === "updater_install")).toHaveLength(1);
  });
});

describe("the dashboard's update card", () => {
  it("follows the mirror, closes until the pill asks for it again", async () => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 1366, 860));
    const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
    vi.stubGlobal(
      "fetch",
      vi.fn((url: string) =>
        String(url).endsWith("/api/health") ? json({ ok: true }) : json({ user: { name: "Ana", email: "a@x" }, subscription: null }),
      ),
    );
    const mock = useMockHost({
      label: "dashboard",
      answers: {
        auth_get_token: { ok: "tok-1" },
        auth_changed: { ok: null },
        updater_status: { ok: { installing: false, version: "1.4.0", found_at: 1_000 } },
        "plugin:window|is_maximized": { ok: false },
      },
    });
    render(<Dashboard />);
    for (let i = 0; i < 5; i++) await act(flush);
    const card = () => screen.queryByRole("alertdialog", { name: "Atualização disponível" });
    expect(card()?.textContent).toContain("DuzivurOveri v1.4.0 está pronta para instalar.");
    expect(mock.listening()["updater:show-toast"]).toBe(1);

    act(() => mock.emit("updater:progress", { percent: 7 }));
    expect(card()?.textContent).toContain("Baixando… 7%");
    expect(within(card()!).queryByRole("button", { name: "Fechar" })).toBeNull();

    act(() => mock.emit("updater:error", { message: "disk full" }));
    act(() => mock.emit("updater:available", { version: "1.4.0", found_at: 1_000 }));
    fireEvent.click(within(card()!).getByRole("button", { name: "Fechar" }));
    await act(() => new Promise((r) => setTimeout(r, 200)));
    expect(card()).toBeNull();
    expect(screen.getByRole("button", { name: "Notificações (1 nova)" })).toBeTruthy();

    act(() => mock.emit("updater:show-toast", {}));
    expect(card()).not.toBeNull();
  });
});
