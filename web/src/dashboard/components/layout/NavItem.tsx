import { cn } from "@velmora/ui/cn";
import type { LucideIcon } from "lucide-react";

export interface NavItemProps {
  icon?: LucideIcon;
  glyph?: string;
  label: string;
  active: boolean;
  collapsed: boolean;
  dense?: boolean;
  onClick(): void;
}

export function NavItem({ icon: Icon, glyph, label, active, collapsed, dense = false, onClick }: NavItemProps) {
  const iconSize = dense ? 18 : 19;
  return (
    <button
      type="button"
      onClick={onClick}
      title={collapsed ? label : undefined}
      aria-label={collapsed ? label : undefined}
      aria-current={active ? "page" : undefined}
      className={cn(
        "mb-[3px] flex w-full items-center gap-[13px] rounded-[9px] px-[11px] py-[9px] text-left transition-colors",
        dense ? "text-[14px]" : "text-[15px]",
        active
          ? "bg-[var(--vv-nav-active)] font-semibold text-[var(--vv-fg)]"
          : "font-medium text-[var(--vv-nav-fg)] hover:bg-[var(--vv-surface-muted)]",
        collapsed && "justify-center",
      )}
    >
      {Icon ? (
        <Icon
          size={iconSize}
          strokeWidth={1.7}
          className={cn("shrink-0", !active && "text-[var(--vv-nav-icon)]")}
          aria-hidden="true"
        />
      ) : (
        <span
          aria-hidden="true"
          className={cn(
            "flex shrink-0 justify-center text-[17px] leading-none font-semibold",
            active ? "text-[var(--vv-fg)]" : "text-[var(--vv-nav-icon)]",
          )}
          style={{ width: iconSize }}
        >
          {glyph}
        </span>
      )}
      {!collapsed && <span className="min-w-0 flex-1 truncate">{label}</span>}
    </button>
  );
}
