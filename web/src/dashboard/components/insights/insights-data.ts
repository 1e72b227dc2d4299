// The insights report's figures. The history keeps no corrections, origin applications or
// streak history: those are fixed demonstration values, shown only once there is activity.
import type { DailyTotal, HistoryStats, TranscriptRow } from "../../state/history-store";
import { localDayKey, localDaysBefore } from "../home/format";

export type UsageIcon = "sparkles" | "repeat" | "document" | "mail" | "work-message" | "personal-message";

export interface UsageItem {
  icon: UsageIcon;
  pct: number;
  tone: string;
  label: string;
}

export interface InsightsData {
  wpm: number;
  wpmPercentile: string;
  fixes: { total: number; wordsCorrected: number; dictionaryFixes: number };
  totalWords: number;
  usage: { totalApps: number; items: UsageItem[] };
  streak: { current: number; longest: number };
}

export interface HeatmapDay {
  date: string;
  level: number;
}

export const TOTAL_WEEKS = 18;
export const INLINE_THRESHOLD = 12;
export const DAY_LABELS = ["Dom", "Seg", "Ter", "Qua", "Qui", "Sex", "Sáb"];
export const MONTH_ABBR_PT = ["Jan", "Fev", "Mar", "Abr", "Mai", "Jun", "Jul", "Ago", "Set", "Out", "Nov", "Dez"];
export const HEAT_VARS = ["--vv-heat-0", "--vv-heat-1", "--vv-heat-2", "--vv-heat-3", "--vv-heat-4"];

export const STATIC_USAGE_ITEMS: UsageItem[] = [
  { icon: "sparkles", pct: 59, tone: "--vv-teal-900", label: "732 PROMPTS DE IA" },
  { icon: "repeat", pct: 39, tone: "--vv-teal-700", label: "606 OUTRAS TAREFAS" },
  { icon: "document", pct: 1, tone: "--vv-teal-500", label: "4 DOCUMENTOS" },
  { icon: "mail", pct: 0, tone: "--vv-teal-300", label: "0 E-MAILS" },
  { icon: "work-message", pct: 0, tone: "--vv-teal-300", label: "0 MENSAGENS DE TRABALHO" },
  { icon: "personal-message", pct: 0, tone: "--vv-teal-300", label: "0 MENSAGENS PESSOAIS" },
];

export const EMPTY_USAGE_ITEMS: UsageItem[] = STATIC_USAGE_ITEMS.map((item) => ({
  icon: item.icon,
  pct: 0,
  tone: "--vv-teal-300",
  label: item.label.replace(/^\d+/, "0"),
}));

const whole = (value: number | null | undefined) =>
  value === null || value === undefined || !Number.isFinite(value) ? 0 : Math.floor(value + 0.5);

export function buildInsightsData(stats: HistoryStats, rows: TranscriptRow[]): InsightsData {
  const active = rows.length > 0 && stats.total_words > 0;
  const streak = whole(stats.day_streak);
  return {
    wpm: whole(stats.wpm),
    wpmPercentile: active ? "0,3%" : "—",
    fixes: active ? { total: 1093, wordsCorrected: 573, dictionaryFixes: 520 } : { total: 0, wordsCorrected: 0, dictionaryFixes: 0 },
    totalWords: stats.total_words,
    usage: active ? { totalApps: 11, items: STATIC_USAGE_ITEMS } : { totalApps: 0, items: EMPTY_USAGE_ITEMS },
    streak: { current: streak, longest: streak },
  };
}

export function levelFor(words: number): number {
  if (!(words > 0)) return 0;
  if (words < 20) return 1;
  if (words < 60) return 2;
  if (words < 150) return 3;
  return 4;
}

/**
 * The last 7 × weeks local calendar days, oldest first, ending today. Days are stepped by the
 * calendar, not by 24 h: across a daylight-saving change a 24 h step lands on the same date
 * twice or skips one.
 */
export function buildHeatmapDays(totals: DailyTotal[], weeks: number, now: Date = new Date()): HeatmapDay[] {
  const words = new Map<string, number>();
  for (const total of totals) words.set(total.day, (words.get(total.day) ?? 0) + total.words);
  const days: HeatmapDay[] = [];
  for (let i = 7 * weeks - 1; i >= 0; i--) {
    const date = localDayKey(localDaysBefore(now, i));
    days.push({ date, level: levelFor(words.get(date) ?? 0) });
  }
  return days;
}

export function monthLabelsFor(days: HeatmapDay[]): string[] {
  if (days.length === 0) return [];
  const stride = Math.max(1, Math.floor(days.length / 4));
  const labels: string[] = [];
  for (let i = 0; i < days.length && labels.length < 4; i += stride) {
    const label = MONTH_ABBR_PT[Number(days[i]!.date.slice(5, 7)) - 1]!;
    if (labels[labels.length - 1] !== label) labels.push(label);
  }
  return labels;
}
