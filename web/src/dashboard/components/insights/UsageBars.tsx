import { FileText, Mail, MessageCircle, MessageSquare, Repeat, Sparkles, type LucideIcon } from "lucide-react";

import { Fragment } from "react";

import { INLINE_THRESHOLD, type UsageIcon, type UsageItem } from "./insights-data";

const ICONS: Record<UsageIcon, LucideIcon> = {
  sparkles: Sparkles,
  repeat: Repeat,
  document: FileText,
  mail: Mail,
  "work-message": MessageSquare,
  "personal-message": MessageCircle,
};

export function UsageBars({ items }: { items: UsageItem[] }) {
  return (
    // One grid for every row, so the tracks share one width and the labels one column. A track
    // keeps room for a readable bar, and a fill is never narrower than the percentage it holds.
    <div className="mt-5 grid grid-cols-[20px_minmax(120px,1fr)_auto] items-center gap-x-3 gap-y-3">
      {items.map((item) => {
        const Icon = ICONS[item.icon];
        const tone = `var(${item.tone})`;
        return (
          <Fragment key={item.label}>
            <Icon size={16} strokeWidth={1.8} className="text-[var(--vv-fg-soft)]" aria-hidden="true" />
            <div className="relative h-[26px] overflow-hidden rounded-full bg-[var(--vv-heat-0)]" data-usage-track="">
              {item.pct === 0 ? (
                <div className="flex h-full min-w-[40px] items-center rounded-full px-2 text-[12px] font-semibold text-white" style={{ background: tone, width: 40 }}>
                  0%
                </div>
              ) : item.pct >= INLINE_THRESHOLD ? (
                <div
                  className="flex h-full min-w-max items-center justify-end rounded-full px-2 text-[12px] font-semibold text-white"
                  style={{ background: tone, width: `${item.pct}%` }}
                >
                  {item.pct}%
                </div>
              ) : (
                <>
                  <div className="h-full rounded-full" style={{ background: tone, width: `${item.pct}%` }} />
                  <span className="absolute inset-y-0 left-0 flex items-center pl-2 text-[12px] font-semibold text-[var(--vv-fg-soft)]">
                    {item.pct}%
                  </span>
                </>
              )}
            </div>
            <span className="text-[12px] tracking-[0.025em] whitespace-nowrap text-[var(--vv-fg-muted)]">{item.label}</span>
          </Fragment>
        );
      })}
    </div>
  );
}
