// Number and day forms of the history views (pt-BR).

const INT = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 0 });

/** Nearest whole number, halves up, with "." grouping thousands; "—" when absent. */
export function fmtInt(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return "—";
  return INT.format(Math.floor(value + 0.5));
}

/** One decimal (ties up), a trailing ",0" dropped, decimal comma. */
export function trimDecimal(value: number): string {
  const rounded = Math.floor(value * 10 + 0.5) / 10;
  return rounded.toFixed(1).replace(/\.0$/, "").replace(".", ",");
}

export function fmtCount(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return "—";
  if (value >= 1_000_000) return `${trimDecimal(value / 1_000_000)}M`;
  if (value >= 1_000) return `${trimDecimal(value / 1_000)}K`;
  return fmtInt(value);
}

/** The local calendar date of a moment, as "YYYY-MM-DD". */
export function localDayKey(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** The local date `days` calendar days before `date` (not 24 h steps: a day may last 23 or 25 h). */
export function localDaysBefore(date: Date, days: number): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() - days, 12);
}

const LONG_DATE = new Intl.DateTimeFormat("pt-BR", { day: "numeric", month: "long", year: "numeric" });
const CLOCK = new Intl.DateTimeFormat("pt-BR", { hour: "2-digit", minute: "2-digit", hour12: false });

export function dayLabel(createdAt: number, now: Date): string {
  const key = localDayKey(new Date(createdAt));
  if (key === localDayKey(now)) return "HOJE";
  if (key === localDayKey(localDaysBefore(now, 1))) return "ONTEM";
  return LONG_DATE.format(new Date(createdAt)).toUpperCase();
}

export function clockTime(createdAt: number): string {
  return CLOCK.format(new Date(createdAt));
}
