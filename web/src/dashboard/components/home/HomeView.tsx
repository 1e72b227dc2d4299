import { useEffect } from "react";

import { bridge } from "../../../lib/bridge";
import { subscribe } from "../../../lib/subscribe";
import { useHistoryStore } from "../../state/history-store";
import { HeroCard } from "./HeroCard";
import { StatsRail } from "./StatsRail";
import { TranscriptHistory } from "./TranscriptHistory";

export function HomeView() {
  const rows = useHistoryStore((s) => s.rows);
  const total = useHistoryStore((s) => s.total);
  const stats = useHistoryStore((s) => s.stats);
  const status = useHistoryStore((s) => s.status);
  const error = useHistoryStore((s) => s.error);
  const load = useHistoryStore((s) => s.load);
  const loadMore = useHistoryStore((s) => s.loadMore);
  const changed = useHistoryStore((s) => s.changed);

  useEffect(() => {
    void load();
    return subscribe(() => bridge.history.onChanged(() => void changed()));
  }, [load, changed]);

  return (
    <div data-view="home" className="vv-home flex min-h-0 flex-1 gap-6 px-12 pt-12">
      <div className="vv-home-centre flex min-w-0 flex-1 flex-col">
        <h1 className="mb-[22px] text-[22px] font-semibold tracking-[-0.01em] text-[var(--vv-fg)]">
          Bem-vindo de volta, freela
        </h1>
        <div className="vv-home-scroll min-h-0 flex-1 pr-3 pb-10">
          <HeroCard />
          <TranscriptHistory
            rows={rows}
            total={total}
            status={status}
            error={error}
            onLoadMore={() => void loadMore()}
            onRetry={() => void load()}
          />
        </div>
      </div>
      <div className="vv-home-rail">
        <StatsRail stats={stats} loading={status === "idle" || status === "loading"} error={status === "error"} />
      </div>
    </div>
  );
}
