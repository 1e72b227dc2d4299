import { ROUTE_LABELS } from "../../state/routes";
import { useUiStore } from "../../state/ui-store";
import { ComingSoonView } from "./ComingSoonView";

export function MainArea() {
  const route = useUiStore((s) => s.route);
  return (
    <main className="vv-main flex min-w-0 flex-1 flex-col overflow-hidden rounded-tl-[14px] border-l border-[var(--vv-border-soft)] bg-[var(--vv-main-bg)]">
      <ComingSoonView key={route} title={ROUTE_LABELS[route]} />
    </main>
  );
}
