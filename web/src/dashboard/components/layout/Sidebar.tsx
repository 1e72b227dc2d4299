import { cn } from "@velmora/ui/cn";
import {
  AudioLines,
  BarChart3,
  BookMarked,
  CircleHelp,
  Gift,
  LayoutGrid,
  Scissors,
  Settings,
  StickyNote,
  Users,
  WandSparkles,
  type LucideIcon,
} from "lucide-react";

import { bridge } from "../../../lib/bridge";
import { TIER_LABELS, planTitle } from "../../plan-labels";
import { ROUTE_LABELS, ROUTES, type Route } from "../../state/routes";
import { useSession } from "../../state/session-context";
import { selectCollapsed, useUiStore } from "../../state/ui-store";
import { NavItem } from "./NavItem";

const ROUTE_ICONS: Record<Route, LucideIcon | string> = {
  home: LayoutGrid,
  insights: BarChart3,
  dictionary: BookMarked,
  snippets: Scissors,
  style: "Tt",
  transforms: WandSparkles,
  scratchpad: StickyNote,
};

const nothing = () => undefined;

export function Sidebar() {
  const route = useUiStore((s) => s.route);
  const collapsed = useUiStore(selectCollapsed);
  const setRoute = useUiStore((s) => s.setRoute);
  const openSettings = useUiStore((s) => s.openSettings);
  const { subscription } = useSession();
  const tier = subscription?.tier ?? null;
  const showCard = !collapsed && subscription !== null && tier !== "pro" && tier !== "ultra";

  const iconProps = (icon: LucideIcon | string) => (typeof icon === "string" ? { glyph: icon } : { icon });
  return (
    <nav
      aria-label="Navegação"
      className={cn(
        "vv-sidebar flex shrink-0 flex-col overflow-hidden bg-[var(--vv-sidebar-bg)] pt-[2px] pb-4",
        collapsed ? "w-[56px] px-2" : "w-[244px] px-[14px]",
      )}
    >
      <div className={cn("flex items-center gap-2 pt-2 pb-5", collapsed ? "justify-center" : "px-2")}>
        <AudioLines size={21} strokeWidth={2} className="shrink-0 text-[var(--vv-fg)]" aria-hidden="true" />
        {!collapsed && (
          <>
            <span className="text-[17px] leading-none font-bold tracking-[-0.02em]">DuzivurOveri</span>
            {subscription && (
              <span
                data-plan-badge=""
                className="rounded-full border border-[#d4cec2] px-2 text-[11px] font-medium text-[var(--vv-nav-fg)]"
              >
                {tier ? TIER_LABELS[tier] : "Grátis"}
              </span>
            )}
          </>
        )}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto">
        {ROUTES.map((r) => (
          <NavItem
            key={r}
            {...iconProps(ROUTE_ICONS[r])}
            label={ROUTE_LABELS[r]}
            active={r === route}
            collapsed={collapsed}
            onClick={() => setRoute(r)}
          />
        ))}
      </div>
      {showCard && (
        <div
          data-plan-card=""
          className="mb-3 rounded-[12px] border border-[var(--vv-pro-border)] bg-[var(--vv-pro-bg)] px-4 py-[15px]"
        >
          <p className="mb-[6px] text-[14px] font-semibold text-[var(--vv-fg)]">{planTitle(subscription!)}</p>
          <p className="mb-[14px] text-[12.5px] leading-[1.45] text-[var(--vv-fg-soft)]">Faça upgrade para acesso ilimitado.</p>
          <button
            type="button"
            onClick={() => void bridge.quota.openUpgradePage().catch(nothing)}
            className="w-full rounded-[8px] bg-[var(--vv-fg)] py-[10px] text-[13.5px] font-semibold text-white hover:bg-[#33322F]"
          >
            Fazer upgrade
          </button>
        </div>
      )}
      <div>
        <NavItem icon={Users} label="Convidar equipe" active={false} collapsed={collapsed} dense onClick={nothing} />
        <NavItem icon={Gift} label="Ganhe um mês grátis" active={false} collapsed={collapsed} dense onClick={nothing} />
        <NavItem
          icon={Settings}
          label="Configurações"
          active={false}
          collapsed={collapsed}
          dense
          onClick={() => openSettings()}
        />
        <NavItem icon={CircleHelp} label="Ajuda" active={false} collapsed={collapsed} dense onClick={nothing} />
      </div>
    </nav>
  );
}
