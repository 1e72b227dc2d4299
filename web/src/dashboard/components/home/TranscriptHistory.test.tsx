import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { TranscriptRow } from "../../state/history-store";
import { COPIED_MS, TranscriptHistory } from "./TranscriptHistory";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const at = (y: number, m: number, d: number, h: number, min: number) => new Date(y, m - 1, d, h, min).getTime();
const row = (id: number, created_at: number, text: string): TranscriptRow => ({
  id,
  created_at,
  text,
  word_count: 1,
  duration_ms: 1000,
  language: "pt",
  mode: "cloud",
});

describe("transcript history", () => {
  it("groups by local day, shows empty rows without actions and offers more rows", () => {
    vi.useFakeTimers({ now: new Date(2026, 2, 7, 10, 0), toFake: ["Date"] });
    const onLoadMore = vi.fn();
    const rows = [
      row(5, at(2026, 3, 7, 0, 1), "depois da meia-noite"),
      row(4, at(2026, 3, 6, 23, 59), "antes da meia-noite"),
      row(3, at(2026, 3, 6, 9, 5), "   "),
      row(2, at(2026, 3, 5, 9, 0), "anteontem"),
    ];
    render(<TranscriptHistory rows={rows} total={9} status="ready" error={null} onLoadMore={onLoadMore} onRetry={() => {}} />);
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(["HOJE", "ONTEM", "5 DE MARÇO DE 2026"]);
    expect(screen.getByText("09:05")).toBeTruthy();
    expect(screen.getByText("Transcrição vazia")).toBeTruthy();
    expect(screen.getAllByLabelText("Copiar")).toHaveLength(3);
    fireEvent.click(screen.getByText("Mostrar mais"));
    expect(onLoadMore).toHaveBeenCalledOnce();
  });

  it("shows the check mark until 1.5 s after the latest successful copy", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(
      <TranscriptHistory rows={[row(1, Date.now(), "olá")]} total={1} status="ready" error={null} onLoadMore={() => {}} onRetry={() => {}} />,
    );
    await act(async () => fireEvent.click(screen.getByLabelText("Copiar")));
    expect(screen.getByLabelText("Copiado!")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1000));
    await act(async () => fireEvent.click(screen.getByLabelText("Copiado!")));
    await act(async () => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(screen.getByLabelText("Copiado!")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByLabelText("Copiar")).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith("olá");
  });

  it("the error state offers a retry and hides the rows", () => {
    const onRetry = vi.fn();
    render(<TranscriptHistory rows={[row(1, Date.now(), "x")]} total={1} status="error" error="database is locked" onLoadMore={() => {}} onRetry={onRetry} />);
    expect(screen.getByText("Erro ao carregar histórico: database is locked")).toBeTruthy();
    fireEvent.click(screen.getByText("Tentar novamente"));
    expect(onRetry).toHaveBeenCalledOnce();
  });
});
