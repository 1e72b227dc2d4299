import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { CaptionGlyph, captionFontAvailable, resetCaptionFontDetection } from "./caption-glyph";

afterEach(() => {
  cleanup();
  resetCaptionFontDetection();
  vi.restoreAllMocks();
});

function fakeCanvas(widthFor: (font: string) => number) {
  let font = "";
  const ctx = {
    set font(value: string) {
      font = value;
    },
    get font() {
      return font;
    },
    measureText: () => ({ width: widthFor(font) }),
  };
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(ctx as unknown as CanvasRenderingContext2D);
}

describe("caption glyphs", () => {
  it("without the caption font the glyph is drawn as an outline", () => {
    fakeCanvas((font) => (font.includes("monospace") ? 40 : 30)); // the font falls back: same widths
    expect(captionFontAvailable()).toBe(false);
    const { container } = render(<CaptionGlyph kind="close" />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("data-glyph")).toBe("close");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(container.textContent).toBe("");
  });

  it("with the caption font installed the font's character is used", () => {
    fakeCanvas((font) => (font.includes("Segoe Fluent Icons") ? 20 : font.includes("monospace") ? 40 : 30));
    const { container } = render(<CaptionGlyph kind="minimize" />);
    expect(container.querySelector("span.win-caption-glyph")?.textContent).toBe("\uE921");
  });

  it("a page without a canvas counts the font as missing", () => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    expect(captionFontAvailable()).toBe(false);
  });
});
