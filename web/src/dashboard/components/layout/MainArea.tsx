import { useEffect } from "react";

import { HomeView } from "../home/HomeView";
import { InsightsView } from "../insights/InsightsView";
import { TOTAL_WEEKS } from "../insights/insights-data";
import { useHistoryStore } from "../../state/history-store";
import { ROUTE_LABELS } from "../../state/routes";
import { useUiStore } from "../../state/ui-store";
import { ComingSoonView } from "./ComingSoonView";

/** The heat map's weeks and one more, so its oldest column is never starved by a partial week. */
export const INSIGHTS_DAYS = TOTAL_WEEKS * 7 + 7;

export function MainArea() {
  const route = useUiStore((s) => s.route);
  const status = useHistoryStore((s) => s.status);
  const dailyTotalsStatus = useHistoryStore((s) => s.dailyTotalsStatus);
  const load = useHistoryStore((s) => s.load);
  const loadDailyTotals = useHistoryStore((s) => s.loadDailyTotals);
  const stats = useHistoryStore((s) => s.stats);
  const rows = useHistoryStore((s) => s.rows);
  const dailyTotals = useHistoryStore((s) => s.dailyTotals);

  useEffect(() => {
    if (route !== "insights") return;
    if (status === "idle") void load();
    if (dailyTotalsStatus === "idle") void loadDailyTotals(INSIGHTS_DAYS);
  }, [route, status, dailyTotalsStatus, load, loadDailyTotals]);

  return (
    <main className="vv-main flex min-w-0 flex-1 flex-col overflow-hidden rounded-tl-[14px] border-l border-[var(--vv-border-soft)] bg-[var(--vv-main-bg)]">
      {route === "home" ? (
        <HomeView />
      ) : route === "insights" ? (
        <InsightsView stats={stats} rows={rows} dailyTotals={dailyTotals} />
      ) : (
        <ComingSoonView key={route} title={ROUTE_LABELS[route]} />
      )}
    </main>
  );
}
