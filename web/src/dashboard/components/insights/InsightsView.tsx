import { Download, Info, Monitor, Share2 } from "lucide-react";
import { useEffect, useRef, type ReactNode, type RefObject } from "react";

import type { DailyTotal, HistoryStats, TranscriptRow } from "../../state/history-store";
import { fmtInt } from "../home/format";
import { ActivityHeatmap } from "./ActivityHeatmap";
import { buildHeatmapDays, buildInsightsData, TOTAL_WEEKS } from "./insights-data";
import { UsageBars } from "./UsageBars";
import { WpmGauge } from "./WpmGauge";

export interface InsightsViewProps {
  stats: HistoryStats;
  rows: TranscriptRow[];
  dailyTotals: DailyTotal[];
}

const CARD = "rounded-[14px] border border-[var(--vv-border-soft)] bg-[var(--vv-surface)] p-[26px]";
const CAPTION = "mt-[6px] flex items-center gap-1 text-[11.5px] font-semibold tracking-[0.12em] text-[var(--vv-fg-faint)] uppercase";
const BIG = "text-[40px] leading-none font-semibold text-[var(--vv-fg)]";
const SIDE_CAPTION = "text-[11px] tracking-[0.025em] text-[var(--vv-fg-faint)] uppercase";

const InfoIcon = () => <Info size={14} strokeWidth={1.6} className="shrink-0 text-[var(--vv-fg-faint)]" aria-hidden="true" />;
const Divider = () => <div className="my-4 h-px bg-[var(--vv-border-soft)]" />;

function Line({ children }: { children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-3 text-[14px] text-[var(--vv-fg-muted)]">
      <span>{children}</span>
      <InfoIcon />
    </div>
  );
}

/** One turn of the share ring, and the steps it is drawn in. */
export const RING_TURN_MS = 16_000;
export const RING_STEPS = 64;

// One function for the life of the page: a new clock would restart the turn from 0.
const monotonicNow = () => performance.now();

/**
 * Turns the element once every `RING_TURN_MS` at constant speed, in `RING_STEPS` steps, while
 * the page is visible. A timer sets each step: a running CSS animation would keep the web
 * view's frame clock at 60 Hz for the sake of 4 changes a second, and in software rendering
 * those idle frames cost more than the steps. Each step repaints only the badge (its
 * containment keeps the repaint from spreading to the view).
 */
export function useSteppedTurn(ref: RefObject<Element | null>, clock: () => number = monotonicNow) {
  useEffect(() => {
    const element = ref.current as (Element & ElementCSSInlineStyle) | null;
    if (!element) return;
    const stepMs = RING_TURN_MS / RING_STEPS;
    const start = clock();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const step = () => {
      const elapsed = clock() - start;
      const index = Math.floor(elapsed / stepMs);
      element.style.transform = `rotate(${(index % RING_STEPS) * (360 / RING_STEPS)}deg)`;
      timer = setTimeout(step, (index + 1) * stepMs - elapsed);
    };
    // Nobody sees a hidden window: no steps until it shows again, then on from where the clock is.
    const onVisibility = () => {
      clearTimeout(timer);
      timer = undefined;
      if (document.visibilityState !== "hidden") step();
    };
    document.addEventListener("visibilitychange", onVisibility);
    if (document.visibilityState !== "hidden") step();
    return () => {
      clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [ref, clock]);
}

/** A ring of text that turns once every 16 s around a fixed share icon; it has no action. */
function ShareBadge() {
  const ring = useRef<SVGSVGElement>(null);
  useSteppedTurn(ring);
  return (
    <button type="button" aria-label="Compartilhar" title="Compartilhar" className="vv-share-badge relative h-[72px] w-[72px]">
      <svg ref={ring} viewBox="0 0 100 100" className="absolute inset-0 h-full w-full" aria-hidden="true">
        <defs>
          <path id="vv-share-circle" d="M50 14 a36 36 0 1 1 0 72 a36 36 0 1 1 0 -72" />
        </defs>
        <text fontSize={10} letterSpacing={2} fill="var(--vv-teal-700)">
          <textPath href="#vv-share-circle">COMPARTILHAR · COMPARTILHAR · </textPath>
        </text>
      </svg>
      <Share2 size={18} strokeWidth={1.8} className="absolute top-1/2 left-1/2 -translate-x-1/2 -translate-y-1/2 text-[var(--vv-fg)]" aria-hidden="true" />
    </button>
  );
}

export function InsightsView({ stats, rows, dailyTotals }: InsightsViewProps) {
  const data = buildInsightsData(stats, rows);
  const days = buildHeatmapDays(dailyTotals, TOTAL_WEEKS);
  const unit = data.streak.current === 1 ? "dia" : "dias";
  return (
    <div data-view="insights" className="min-h-0 flex-1 overflow-y-auto px-12 pt-12 pb-10">
      <div className="flex items-center justify-between">
        <h1 className="text-[22px] font-semibold tracking-[-0.01em] text-[var(--vv-fg)]">Insights</h1>
        <ShareBadge />
      </div>
      <div className="mt-[18px] mb-[26px] flex gap-7 border-b border-[var(--vv-border-soft)]">
        <span className="relative pb-3 text-[14px] font-semibold text-[var(--vv-fg)]">
          Visão geral
          <span className="absolute inset-x-0 -bottom-px h-[2px] rounded-full bg-[var(--vv-teal-700)]" />
        </span>
        <span className="flex cursor-not-allowed items-start gap-2 pb-3 text-[14px] text-[var(--vv-fg-faint)]" aria-disabled="true">
          Sua voz
          <span className="rounded-full border border-[var(--vv-border-soft)] px-1.5 text-[10px]">Em breve</span>
        </span>
      </div>
      <div className="vv-insights-row vv-insights-row1">
        <div className={CARD}>
          <div className={BIG}>{fmtInt(data.wpm)}</div>
          <div className={CAPTION}>
            Palavras por minuto <InfoIcon />
          </div>
          <WpmGauge percentLabel={data.wpmPercentile} />
        </div>
        <div className={CARD}>
          <div className={BIG}>{fmtInt(data.fixes.total)}</div>
          <div className={CAPTION}>Correções feitas pelo Velmora</div>
          <Divider />
          <div className="flex flex-col gap-3">
            <Line>{fmtInt(data.fixes.wordsCorrected)} palavras corrigidas</Line>
            <Line>{fmtInt(data.fixes.dictionaryFixes)} correções de dicionário</Line>
          </div>
        </div>
        <div className={CARD}>
          <div className={BIG}>{fmtInt(data.totalWords)}</div>
          <div className={CAPTION}>Total de palavras ditadas</div>
          <Divider />
          <div className="flex items-center justify-between gap-4">
            <div className="flex items-center gap-2">
              <Monitor size={16} strokeWidth={1.6} className="text-[var(--vv-fg-soft)]" aria-hidden="true" />
              <div>
                <div className="text-[14px] text-[var(--vv-fg)]">Desktop</div>
                <div className="text-[13px] text-[var(--vv-fg-soft)]">{fmtInt(data.totalWords)} palavras</div>
              </div>
            </div>
            <button
              type="button"
              className="flex items-center gap-1 rounded-[9px] border whitespace-nowrap border-[var(--vv-border)] px-3 py-1.5 text-[13px] text-[var(--vv-fg-muted)] hover:bg-[var(--vv-bg)]"
            >
              <Download size={14} strokeWidth={1.8} aria-hidden="true" />
              Baixar no celular
            </button>
          </div>
        </div>
      </div>
      <div className="vv-insights-row vv-insights-row2 mt-4">
        <div className={CARD}>
          <div className="flex items-baseline justify-between gap-4">
            <h2 className="text-[18px] font-semibold text-[var(--vv-fg)]">Uso por aplicativo</h2>
            <span className={SIDE_CAPTION}>TOTAL DE APPS · {data.usage.totalApps}</span>
          </div>
          <UsageBars items={data.usage.items} />
        </div>
        <div className={CARD}>
          <div className="flex items-baseline justify-between gap-4">
            <h2 className="text-[18px] font-semibold text-[var(--vv-fg)]">
              {data.streak.current} {unit} de sequência
            </h2>
            <span className={SIDE_CAPTION}>
              MAIOR SEQUÊNCIA · {data.streak.longest} {data.streak.longest === 1 ? "DIA" : "DIAS"}
            </span>
          </div>
          <ActivityHeatmap days={days} />
        </div>
      </div>
    </div>
  );
}
