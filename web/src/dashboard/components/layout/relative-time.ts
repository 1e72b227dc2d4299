const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

/** The bell's age of a notice; a time in the future (clock difference) reads "agora". */
export function relativeTime(then: number, now: number): string {
  const elapsed = Math.max(0, now - then);
  if (elapsed < MINUTE) return "agora";
  if (elapsed < HOUR) return `há ${Math.floor(elapsed / MINUTE)} min`;
  if (elapsed < DAY) return `há ${Math.floor(elapsed / HOUR)} h`;
  if (elapsed < 2 * DAY) return "ontem";
  return `há ${Math.floor(elapsed / DAY)} dias`;
}

export function exactTime(then: number): string {
  return new Intl.DateTimeFormat("pt-BR", { dateStyle: "short", timeStyle: "short" }).format(new Date(then));
}
