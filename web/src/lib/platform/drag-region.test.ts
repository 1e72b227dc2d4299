import { afterEach, describe, expect, it } from "vitest";

import { useMockHost } from "../../test-support";
import { dragWindow, windowDragging } from "./drag-region";

afterEach(() => window.dispatchEvent(new Event("pointerup")));

describe("a window drag", () => {
  it.each(["pointerup", "pointercancel", "pointerdown"])("lasts from its start to the next %s", async (end) => {
    useMockHost({ label: "main", answers: { "plugin:window|start_dragging": { ok: null } } });
    await dragWindow();
    expect(windowDragging()).toBe(true);
    window.dispatchEvent(new Event("pointermove"));
    expect(windowDragging()).toBe(true);
    window.dispatchEvent(new Event(end));
    expect(windowDragging()).toBe(false);
  });

  it("a refused drag is none", async () => {
    useMockHost({ label: "main", answers: { "plugin:window|start_dragging": { err: "no button is held to drag with" } } });
    await expect(dragWindow()).rejects.toBe("no button is held to drag with");
    expect(windowDragging()).toBe(false);
  });
});
