import { act, cleanup, fireEvent, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installPointerEvents, useMockHost } from "../test-support";
import { useAutoDismiss } from "./useAutoDismiss";
import { useDragOrClick } from "./use-drag-or-click";
import { EXIT_UNMOUNT_MS, useExitTransition } from "./use-exit-transition";
import { useWindowDragSurface } from "./use-window-drag-surface";

installPointerEvents();
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const drags = (host: ReturnType<typeof useMockHost>) => host.calls.filter((c) => c.command === "plugin:window|start_dragging").length;

describe("useDragOrClick", () => {
  function Button({ action }: { action: () => void }) {
    return (
      <button type="button" {...useDragOrClick(action)}>
        b
      </button>
    );
  }
  const press = (el: Element, moveTo: [number, number] | null, release = true) => {
    fireEvent.pointerDown(el, { button: 0, clientX: 10, clientY: 10, pointerId: 1 });
    if (moveTo) fireEvent.pointerMove(el, { clientX: moveTo[0], clientY: moveTo[1], pointerId: 1 });
    if (release) fireEvent.pointerUp(el, { clientX: 10, clientY: 10, pointerId: 1 });
  };

  it.each([
    ["in place", null, 1, 0],
    ["4 px", [14, 10], 1, 0],
    ["3 px each way (4.24 px)", [13, 13], 0, 1],
    ["4.1 px", [14.1, 10], 0, 1],
    ["5 px", [15, 10], 0, 1],
  ] as const)("a press moved %s", (_, move, actions, dragsWanted) => {
    const host = useMockHost({ label: "main", answers: { "plugin:window|start_dragging": { ok: null } } });
    const action = vi.fn();
    const view = render(<Button action={action} />);
    press(view.getByRole("button"), move ? [move[0], move[1]] : null, !dragsWanted);
    expect(action).toHaveBeenCalledTimes(actions);
    expect(drags(host)).toBe(dragsWanted);
  });

  it("a keyboard activation acts once; a mouse click's own click event does not act again", () => {
    useMockHost({ label: "main" });
    const action = vi.fn();
    const view = render(<Button action={action} />);
    const button = view.getByRole("button");
    fireEvent.click(button, { detail: 0 });
    expect(action).toHaveBeenCalledTimes(1);
    press(button, null);
    fireEvent.click(button, { detail: 1 });
    expect(action).toHaveBeenCalledTimes(2);
    fireEvent.pointerDown(button, { button: 2, clientX: 0, clientY: 0 });
    fireEvent.pointerUp(button, { clientX: 0, clientY: 0 });
    expect(action).toHaveBeenCalledTimes(2);
  });
});

describe("useWindowDragSurface", () => {
  function Card() {
    return (
      <div data-testid="card" {...useWindowDragSurface()}>
        <span data-testid="text">t</span>
        <button type="button">x</button>
        <div data-no-window-drag="">
          <span data-testid="list">l</span>
        </div>
      </div>
    );
  }
  it.each([
    ["text", 1],
    ["list", 0],
  ])("a press on the card's %s that moves 5 px drags %d times", (target, wanted) => {
    const host = useMockHost({ label: "main", answers: { "plugin:window|start_dragging": { ok: null } } });
    const view = render(<Card />);
    const el = view.getByTestId(target);
    fireEvent.pointerDown(el, { button: 0, clientX: 0, clientY: 0 });
    fireEvent.pointerMove(el, { clientX: 5, clientY: 0 });
    fireEvent.pointerMove(el, { clientX: 9, clientY: 0 });
    expect(drags(host)).toBe(wanted);
  });
  it("a press on its button never drags", () => {
    const host = useMockHost({ label: "main" });
    const view = render(<Card />);
    fireEvent.pointerDown(view.getByRole("button"), { button: 0, clientX: 0, clientY: 0 });
    fireEvent.pointerMove(view.getByRole("button"), { clientX: 9, clientY: 0 });
    expect(drags(host)).toBe(0);
  });
});

describe("useExitTransition", () => {
  it("reports 127 ms after the committed close, once, however often close is called", () => {
    const closed = vi.fn();
    const { result } = renderHook(() => useExitTransition(closed));
    act(() => result.current.close());
    expect(result.current.state).toBe("closing");
    for (let i = 0; i < 5; i++) {
      act(() => vi.advanceTimersByTime(20));
      act(() => result.current.close());
    }
    act(() => vi.advanceTimersByTime(EXIT_UNMOUNT_MS - 100 - 1));
    expect(closed).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(closed).toHaveBeenCalledTimes(1);
    expect(result.current.state).toBe("open");
  });

  it("cancel and unmount stop the report; close and cancel keep their identity", () => {
    const closed = vi.fn();
    const { result, unmount } = renderHook(() => useExitTransition(closed));
    const { close, cancel } = result.current;
    act(() => close());
    act(() => vi.advanceTimersByTime(100));
    act(() => cancel());
    act(() => vi.advanceTimersByTime(500));
    expect(closed).not.toHaveBeenCalled();
    expect(result.current.close).toBe(close);
    expect(result.current.cancel).toBe(cancel);
    act(() => close());
    unmount();
    vi.advanceTimersByTime(500);
    expect(closed).not.toHaveBeenCalled();
  });
});

describe("useAutoDismiss", () => {
  it("counts ticks while not paused: hovered 3 s of a 5 s countdown closes after 8 s", () => {
    const close = vi.fn();
    const { result } = renderHook(() => useAutoDismiss(5000, close));
    act(() => vi.advanceTimersByTime(1000));
    expect(result.current.fraction).toBeCloseTo(0.2);
    act(() => result.current.pause());
    act(() => vi.advanceTimersByTime(3000));
    expect(result.current.fraction).toBeCloseTo(0.2);
    act(() => result.current.resume());
    act(() => vi.advanceTimersByTime(3950));
    expect(close).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(50));
    expect(close).toHaveBeenCalledTimes(1);
    expect(result.current.fraction).toBe(1);
    act(() => vi.advanceTimersByTime(100));
    expect(close).toHaveBeenCalledTimes(3); // again at every tick; the exit ignores repeats
  });

  it("a changed callback rebuilds the timer and keeps the elapsed time", () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = renderHook(({ cb }) => useAutoDismiss(1000, cb), { initialProps: { cb: first } });
    act(() => vi.advanceTimersByTime(600));
    rerender({ cb: second });
    act(() => vi.advanceTimersByTime(400));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});
