import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { PillHitRegion } from "../lib/bridge";
import { useVoiceStore } from "../state/voice-store";
import { PillErrorBoundary } from "./error-boundary";
import { PillGeometry } from "./use-pill-auto-size";

afterEach(cleanup);

function setup() {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  const sent: PillHitRegion[][] = [];
  const geometry = new PillGeometry({
    outerPosition: () => Promise.resolve({ x: 0, y: 0 }),
    innerSize: () => Promise.resolve({ width: 1, height: 1 }),
    setFrame: () => Promise.resolve(null),
    setHitRegions: (r) => {
      sent.push(r);
      return Promise.resolve(null);
    },
    ready: () => Promise.resolve(null),
  });
  geometry.publishRegions([{ x: 0, y: 0, width: 10, height: 10 }]);
  return { geometry, sent };
}

describe("pill error boundary", () => {
  it("a throwing view sends one empty list, resets the voice state and mounts again; a second failure stays empty", () => {
    const { geometry, sent } = setup();
    // The view fails until the boundary has reacted (as a view fails on a state the reset clears).
    let broken = true;
    const clear = geometry.clearRegions.bind(geometry);
    geometry.clearRegions = () => {
      broken = false;
      clear();
    };
    let mounts = 0;
    const View = () => {
      mounts += 1;
      if (broken) throw new Error("render failed");
      return <div data-testid="view" />;
    };
    act(() => useVoiceStore.getState().fail("x"));
    const view = render(
      <PillErrorBoundary geometry={geometry}>
        <View />
      </PillErrorBoundary>,
    );
    expect(view.getByTestId("view")).toBeTruthy();
    expect(sent).toEqual([[{ x: 0, y: 0, width: 10, height: 10 }], []]);
    expect(useVoiceStore.getState().state.phase).toBe("idle");

    // The same list as before the failure goes out again: the window is click-through now.
    geometry.publishRegions([{ x: 0, y: 0, width: 10, height: 10 }]);
    expect(sent).toHaveLength(3);

    const Boom = () => {
      throw new Error("again");
    };
    const before = mounts;
    view.rerender(
      <PillErrorBoundary geometry={geometry}>
        <Boom />
      </PillErrorBoundary>,
    );
    expect(view.container.innerHTML).toBe("");
    expect(sent.at(-1)).toEqual([]);
    expect(mounts).toBe(before);
  });
});
