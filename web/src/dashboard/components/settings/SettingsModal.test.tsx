import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { MockAnswer } from "../../../lib/platform/mock-ipc";
import { flush, useMockHost } from "../../../test-support";
import { SessionProvider, type AuthSession } from "../../state/session-context";
import { UI_DEFAULTS, useUiStore } from "../../state/ui-store";
import { DEFAULT_CONFIG } from "../../shared/config-schema";
import { SAVE_DEBOUNCE_MS } from "../../state/config-store";
import { SettingsModal } from "./SettingsModal";

const session: AuthSession = {
  status: "signedIn",
  user: { name: "Ana", email: "ana@example.com" },
  subscription: null,
  refresh: () => {},
  setUser: () => {},
};

function renderDialog(section: "voice" | "system" | "general", overrides: Record<string, MockAnswer> = {}) {
  const mock = useMockHost({
    label: "dashboard",
    answers: {
      get_config: { ok: { ...DEFAULT_CONFIG } },
      set_config: { ok: null },
      provider_key_has: { ok: false },
      get_devices: { ok: ["USB Mic"] },
      get_effective_hotkey: { ok: "Ctrl+Win" },
      "plugin:app|version": { ok: "0.1.5" },
      ...overrides,
    },
  });
  useUiStore.setState({ ...UI_DEFAULTS });
  useUiStore.getState().openSettings(section);
  render(
    <SessionProvider session={session}>
      <SettingsModal />
    </SessionProvider>,
  );
  return mock;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

beforeEach(() => useUiStore.setState(UI_DEFAULTS));
afterEach(cleanup);

describe("settings dialog", () => {
  it("shows a model outside the table as itself, with the key row of the record's provider, and writes nothing", async () => {
    const mock = renderDialog("voice");
    await act(flush);
    const model = screen.getByLabelText("Modelo") as HTMLSelectElement;
    expect(model.value).toBe("gpt-4o-mini-transcribe");
    expect(model.options[model.options.length - 1]!.textContent).toBe("gpt-4o-mini-transcribe");
    expect(screen.getByText("Chave de API OpenAI")).toBeTruthy();
    expect(screen.getByText(/OPENAI_API_KEY/)).toBeTruthy();
    await act(() => sleep(SAVE_DEBOUNCE_MS + 50));
    expect(mock.calls.filter((c) => c.command === "set_config")).toHaveLength(0);

    fireEvent.change(model, { target: { value: "whisper-large-v3" } });
    expect(screen.getByText("Chave de API Groq")).toBeTruthy();
  });

  it("three switches in a burst make one write carrying all three", async () => {
    const mock = renderDialog("system");
    await act(flush);
    for (const label of ["Iniciar com o sistema", "Inserir após ditado", "Captura direta do microfone"]) {
      fireEvent.click(screen.getByRole("switch", { name: label }));
    }
    await act(() => sleep(SAVE_DEBOUNCE_MS + 50));
    const writes = mock.calls.filter((c) => c.command === "set_config");
    expect(writes).toHaveLength(1);
    expect(writes[0]!.args.config).toMatchObject({ auto_start: true, auto_paste: false, raw_capture: false });
  });

  it("after a failed load the controls are disabled and nothing is written", async () => {
    const mock = renderDialog("system", { get_config: { err: "config unreadable" } });
    await act(flush);
    const toggle = screen.getByRole("switch", { name: "Iniciar com o sistema" }) as HTMLButtonElement;
    expect(toggle.disabled).toBe(true);
    expect(screen.getByText("Não foi possível salvar — as alterações foram revertidas.")).toBeTruthy();
    fireEvent.click(toggle);
    await act(() => sleep(SAVE_DEBOUNCE_MS + 50));
    expect(mock.calls.filter((c) => c.command === "set_config")).toHaveLength(0);
  });

  it("the keycap shows the effective chord shortened, and the stored one in the push-to-talk note", async () => {
    renderDialog("general", {
      get_config: { ok: { ...DEFAULT_CONFIG, hotkey: "CommandOrControl+Shift+Space" } },
      get_effective_hotkey: { ok: "Ctrl+Super" },
    });
    await act(flush);
    expect(screen.getByText("Ctrl + Win")).toBeTruthy();
    expect(screen.getByText(/O atalho configurado \(Ctrl \+ Shift \+ Space\) fica sem efeito/)).toBeTruthy();
  });
});
