import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { flush, useMockHost } from "../test-support";
import { WindowCaptionButtons } from "./WindowCaptionButtons";

// jsdom has no canvas: the glyphs fall back to their outlines.
beforeEach(() => vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null));
afterEach(cleanup);

describe("caption buttons", () => {
  it("switch to restore when the window is maximised from outside, and act on the window", async () => {
    const mock = useMockHost({ label: "dashboard", answers: { "plugin:window|is_maximized": { ok: false } } });
    render(<WindowCaptionButtons />);
    await act(flush);
    expect(screen.getByLabelText("Maximizar")).toBeTruthy();

    mock.setAnswer("plugin:window|is_maximized", { ok: true });
    await act(async () => {
      mock.emit("window:resized", { width: 1920, height: 1080 });
      await flush();
    });
    expect(screen.getByLabelText("Restaurar")).toBeTruthy();

    for (const label of ["Minimizar", "Restaurar", "Fechar"]) fireEvent.click(screen.getByLabelText(label));
    await act(flush);
    expect(mock.calls.map((c) => c.command).filter((c) => /minimize|toggle_maximize|close/.test(c))).toEqual([
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|close",
    ]);
  });
});
