import { X } from "lucide-react";

import type { HistoryStats } from "../../state/history-store";
import { useUiStore } from "../../state/ui-store";
import { fmtCount, fmtInt } from "./format";

export interface StatsRailProps {
  stats: HistoryStats;
  loading: boolean;
  error: boolean;
}

export function StatsRail({ stats, loading, error }: StatsRailProps) {
  const setRoute = useUiStore((s) => s.setRoute);
  const blank = loading || error;
  const streak = Math.floor((stats.day_streak ?? 0) + 0.5);
  const figures = [
    { value: blank ? "—" : fmtCount(stats.total_words), label: "palavras no total" },
    { value: blank ? "—" : fmtInt(stats.wpm), label: "ppm" },
    { value: blank ? "—" : fmtInt(stats.day_streak), label: streak === 1 ? "dia" : "dias" },
  ];
  return (
    <aside className="w-full shrink-0 rounded-[14px] border border-[var(--vv-border-soft)] bg-[var(--vv-card-bg)] px-[22px] pt-[22px] pb-5 min-[860px]:w-[268px]">
      {figures.map((f) => (
        <div key={f.label} className="mb-[13px]" data-figure={f.label}>
          <div className="truncate font-serif text-[26px] leading-none font-semibold text-[var(--vv-fg)] tabular-nums">
            {f.value}
          </div>
          <div className="mt-2 text-[13px] text-[var(--vv-fg-soft)]">{f.label}</div>
        </div>
      ))}
      <div className="relative mt-[18px] border-t border-[var(--vv-border-soft)] pt-[18px]">
        <button
          type="button"
          aria-label="Dispensar"
          className="absolute top-[18px] right-0 text-[var(--vv-fg-faint)] hover:text-[var(--vv-fg-muted)]"
        >
          <X size={13} strokeWidth={2.2} aria-hidden="true" />
        </button>
        <p className="text-[15px] font-semibold text-[var(--vv-fg)]">Perfil de voz desbloqueado!</p>
        <p className="mt-1 text-[13.5px] text-[var(--vv-fg-muted)]">Descubra seus insights</p>
        <button
          type="button"
          onClick={() => setRoute("insights")}
          className="mt-4 w-full rounded-[10px] border border-[var(--vv-fg)] bg-[var(--vv-accent)] py-[11px] text-[14px] font-semibold text-[var(--vv-accent-fg)]"
        >
          Criar relatório
        </button>
      </div>
    </aside>
  );
}
