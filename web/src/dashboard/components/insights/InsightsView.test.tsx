import { act, cleanup, render, screen } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { localDayKey } from "../home/format";
import { InsightsView, RING_STEPS, RING_TURN_MS, useSteppedTurn } from "./InsightsView";

afterEach(cleanup);

describe("insights view", () => {
  it("a fresh installation shows no activity it never had", () => {
    const { container } = render(<InsightsView stats={{ total_words: 0, wpm: null, day_streak: 0 }} rows={[]} dailyTotals={[]} />);
    expect(screen.getByText("—")).toBeTruthy();
    expect(screen.getByText("TOTAL DE APPS · 0")).toBeTruthy();
    expect(screen.getByText("0 dias de sequência")).toBeTruthy();
    expect(screen.getByText("MAIOR SEQUÊNCIA · 0 DIAS")).toBeTruthy();
    expect(screen.getAllByText("0%")).toHaveLength(6);
    const cells = container.querySelectorAll("[data-date]");
    expect(cells).toHaveLength(126);
    expect([...cells].every((c) => c.getAttribute("data-level") === "0")).toBe(true);
  });

  it("one transcript today colours today's cell and shows the fixed figures", () => {
    const today = localDayKey(new Date());
    const row = { id: 1, created_at: Date.now(), text: "x", word_count: 12, duration_ms: 60_000, language: "pt", mode: "cloud" };
    const { container } = render(
      <InsightsView stats={{ total_words: 12, wpm: 12, day_streak: 1 }} rows={[row]} dailyTotals={[{ day: today, words: 12 }]} />,
    );
    expect(screen.getByText("1.093")).toBeTruthy();
    expect(screen.getByText("1 dia de sequência")).toBeTruthy();
    expect(screen.getByText("MAIOR SEQUÊNCIA · 1 DIA")).toBeTruthy();
    const cells = container.querySelectorAll("[data-date]");
    expect(cells[125]!.getAttribute("data-date")).toBe(today);
    expect(cells[125]!.getAttribute("data-level")).toBe("1");
  });
});

describe("share ring", () => {
  const clock = () => Date.now();
  function Ring() {
    const ref = useRef<HTMLDivElement>(null);
    useSteppedTurn(ref, clock);
    return <div ref={ref} data-testid="ring" />;
  }
  const setVisibility = (state: "visible" | "hidden") => {
    Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  };

  it("turns once in 16 s in 64 even steps, holds still while the page is hidden, and stops at unmount", () => {
    vi.useFakeTimers();
    try {
      const step = RING_TURN_MS / RING_STEPS;
      const { getByTestId, unmount } = render(<Ring />);
      const angle = () => getByTestId("ring").style.transform;
      expect(angle()).toBe("rotate(0deg)");
      act(() => void vi.advanceTimersByTime(step - 1));
      expect(angle()).toBe("rotate(0deg)");
      act(() => void vi.advanceTimersByTime(1));
      expect(angle()).toBe("rotate(5.625deg)");
      act(() => void vi.advanceTimersByTime(RING_TURN_MS - step));
      expect(angle()).toBe("rotate(0deg)"); // a whole turn, at constant speed
      act(() => void vi.advanceTimersByTime(step * 3));
      expect(angle()).toBe("rotate(16.875deg)");

      act(() => setVisibility("hidden"));
      expect(vi.getTimerCount()).toBe(0);
      act(() => void vi.advanceTimersByTime(step * 10));
      expect(angle()).toBe("rotate(16.875deg)");
      act(() => setVisibility("visible"));
      expect(angle()).toBe("rotate(73.125deg)"); // where the clock has got to
      expect(vi.getTimerCount()).toBe(1);

      unmount();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      Reflect.deleteProperty(document, "visibilityState");
      vi.useRealTimers();
    }
  });

  it("the view's ring keeps turning across renders of the view (new figures do not restart it)", () => {
    vi.useFakeTimers();
    try {
      const stats = { total_words: 0, wpm: null, day_streak: 0 };
      const { container, rerender } = render(<InsightsView stats={stats} rows={[]} dailyTotals={[]} />);
      const ring = () => container.querySelector<SVGSVGElement>('button[aria-label="Compartilhar"] svg')!.style.transform;
      act(() => void vi.advanceTimersByTime((RING_TURN_MS / RING_STEPS) * 3));
      expect(ring()).toBe("rotate(16.875deg)");
      rerender(<InsightsView stats={{ ...stats, total_words: 5 }} rows={[]} dailyTotals={[]} />);
      expect(ring()).toBe("rotate(16.875deg)");
    } finally {
      vi.useRealTimers();
    }
  });
});
