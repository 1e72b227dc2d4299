import { cn } from "@velmora/ui/cn";
import type { ReactNode } from "react";

import type { Option } from "./options";

export function Toggle({
  checked,
  onChange,
  disabled,
  label,
}: {
  checked: boolean;
  onChange(next: boolean): void;
  disabled?: boolean;
  label: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={cn(
        "relative h-5 w-9 shrink-0 rounded-full transition-colors disabled:opacity-40",
        checked ? "bg-[var(--vv-accent)]" : "bg-[var(--vv-border)]",
      )}
    >
      <span
        className={cn(
          "absolute top-[2px] left-[2px] h-4 w-4 rounded-full bg-[var(--vv-surface)] transition-transform",
          checked && "translate-x-4",
        )}
      />
    </button>
  );
}

export function Select({
  value,
  options,
  onChange,
  disabled,
  label,
}: {
  value: string;
  options: Option[];
  onChange?(value: string): void;
  disabled?: boolean;
  label: string;
}) {
  return (
    <select
      aria-label={label}
      value={value}
      disabled={disabled}
      onChange={(e) => onChange?.(e.target.value)}
      className="rounded-[6px] border border-[var(--vv-border)] bg-[var(--vv-surface)] px-2 py-1 text-[14px] hover:border-[var(--vv-fg-muted)] focus:ring-1 focus:ring-[var(--vv-accent)] focus:outline-none disabled:opacity-40"
    >
      {options.map((o) => (
        <option key={o.value} value={o.value} disabled={o.disabled}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

export function Kbd({ children }: { children: ReactNode }) {
  return (
    <kbd className="inline-flex h-[18px] min-w-[18px] items-center justify-center rounded-[5px] border border-[var(--vv-border)] bg-[var(--vv-surface)] px-1 text-[11px] font-medium text-[var(--vv-nav-fg)]">
      {children}
    </kbd>
  );
}

export function SettingRow({ label, description, children }: { label: string; description?: ReactNode; children: ReactNode }) {
  return (
    <div className="flex items-center gap-6 border-b border-[var(--vv-border-faint)] px-5 py-[18px] last:border-b-0">
      <div className="min-w-0 flex-1">
        <div className="text-[14.5px] font-medium text-[var(--vv-fg)]">{label}</div>
        {description && <p className="mt-1 text-[13px] leading-[1.4] text-[var(--vv-fg-muted)]">{description}</p>}
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}
