import { ChevronLeft, ChevronRight } from "lucide-react";

import { DAY_LABELS, HEAT_VARS, monthLabelsFor, TOTAL_WEEKS, type HeatmapDay } from "./insights-data";

export { TOTAL_WEEKS } from "./insights-data";

const heat = (level: number) => `var(${HEAT_VARS[Number.isInteger(level) && level >= 0 && level <= 4 ? level : 0]})`;

export function ActivityHeatmap({ days }: { days: HeatmapDay[] }) {
  const months = monthLabelsFor(days);
  return (
    <div>
      <div className="mt-4 flex items-center">
        <ChevronLeft size={16} className="text-[var(--vv-fg-faint)]" aria-hidden="true" />
        <div className="flex flex-1 justify-around text-[12px] text-[var(--vv-fg-soft)]">
          {months.map((m) => (
            <span key={m}>{m}</span>
          ))}
        </div>
        <ChevronRight size={16} className="text-[var(--vv-fg-faint)]" aria-hidden="true" />
      </div>
      <div className="mt-3 flex gap-[6px]">
        <div className="flex flex-col gap-[3px]">
          {DAY_LABELS.map((d) => (
            <span key={d} className="h-3 text-[10px] leading-3 text-[var(--vv-fg-faint)]">
              {d}
            </span>
          ))}
        </div>
        <div className="grid flex-1 gap-[3px]" style={{ gridTemplateColumns: `repeat(${TOTAL_WEEKS}, 1fr)` }}>
          {Array.from({ length: TOTAL_WEEKS }, (_, w) => (
            <div key={w} className="flex flex-col gap-[3px]">
              {Array.from({ length: 7 }, (_, d) => {
                const day = days[w * 7 + d];
                return (
                  <div
                    key={d}
                    className="h-3 rounded-[3px]"
                    data-date={day?.date}
                    data-level={day?.level ?? 0}
                    style={{ background: heat(day?.level ?? 0) }}
                  />
                );
              })}
            </div>
          ))}
        </div>
      </div>
      <div className="mt-3 flex items-center justify-end gap-[6px] text-[11px] text-[var(--vv-fg-soft)]">
        <span>Mais</span>
        {[4, 3, 2, 1, 0].map((l) => (
          <span key={l} className="h-[11px] w-[11px] rounded-[3px]" style={{ background: heat(l) }} />
        ))}
        <span>Menos</span>
      </div>
    </div>
  );
}
