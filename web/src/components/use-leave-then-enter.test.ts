import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { useLeaveThenEnter } from "./use-leave-then-enter";

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const leave180 = () => 180;

describe("leave, then enter", () => {
  it("keeps the old key shown, leaving, for its exit, then shows the new one; renders meanwhile do not stretch the exit", () => {
    const { result, rerender } = renderHook(({ key, tick }: { key: string; tick: number }) => (void tick, useLeaveThenEnter(key, leave180)), {
      initialProps: { key: "button", tick: 0 },
    });
    expect(result.current).toEqual({ key: "button", leaving: false });
    rerender({ key: "waiting", tick: 0 });
    expect(result.current).toEqual({ key: "button", leaving: true });
    for (let tick = 1; tick <= 3; tick++) {
      act(() => vi.advanceTimersByTime(50));
      rerender({ key: "waiting", tick });
    }
    expect(result.current.leaving).toBe(true);
    act(() => vi.advanceTimersByTime(30));
    expect(result.current).toEqual({ key: "waiting", leaving: false });
  });

  it("a change that comes back before the exit ends keeps the content, and an immediate change skips the exit", () => {
    const immediate = (from: string, to: string) => from === "loading" || to === "loading";
    const { result, rerender } = renderHook(({ key }: { key: string }) => useLeaveThenEnter(key, leave180, immediate), {
      initialProps: { key: "signedOut" },
    });
    rerender({ key: "signedIn" });
    expect(result.current).toEqual({ key: "signedOut", leaving: true });
    rerender({ key: "signedOut" });
    expect(result.current).toEqual({ key: "signedOut", leaving: false });
    rerender({ key: "loading" });
    expect(result.current).toEqual({ key: "loading", leaving: false });
  });
});
