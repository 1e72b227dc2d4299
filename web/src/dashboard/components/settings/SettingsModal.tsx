import { cn } from "@velmora/ui/cn";
import { Cloud, X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";

import { platform } from "../../../lib/platform";
import { requestInstall, useUpdateStore } from "../../../lib/updater";
import { useConfigStore } from "../../state/config-store";
import { useUiStore, type SettingsSection } from "../../state/ui-store";
import { AccountSettings } from "./AccountSettings";
import { GeneralSettings } from "./GeneralSettings";
import { SystemSettings } from "./SystemSettings";
import { versionLine } from "./version-line";
import { VoiceSettings } from "./VoiceSettings";

const NAV: { group: string; items: { label: string; section: SettingsSection | null }[] }[] = [
  {
    group: "Configurações",
    items: [
      { label: "Geral", section: "general" },
      { label: "Voz e Transcrição", section: "voice" },
      { label: "Sistema", section: "system" },
      { label: "Vibe coding", section: null },
    ],
  },
  {
    group: "Conta",
    items: [
      { label: "Conta", section: "account" },
      { label: "Equipe", section: null },
      { label: "Planos e cobrança", section: null },
      { label: "Dados e privacidade", section: null },
    ],
  },
];

const SECTIONS: Record<SettingsSection, () => ReactNode> = {
  general: () => <GeneralSettings />,
  voice: () => <VoiceSettings />,
  system: () => <SystemSettings />,
  account: () => <AccountSettings />,
};

function SettingsNav() {
  const section = useUiStore((s) => s.settingsSection);
  const openSettings = useUiStore((s) => s.openSettings);
  return (
    <div className="flex flex-col gap-5">
      {NAV.map(({ group, items }) => (
        <div key={group} className="flex flex-col gap-[2px]">
          <div className="mb-1 px-3 text-[11px] font-semibold tracking-[0.08em] text-[var(--vv-fg-faint)] uppercase">{group}</div>
          {items.map(({ label, section: target }) => (
            <button
              key={label}
              type="button"
              disabled={target === null}
              aria-current={target !== null && target === section ? "page" : undefined}
              onClick={() => target && openSettings(target)}
              className={cn(
                "h-[34px] rounded-[8px] px-3 text-left text-[14px]",
                target === null
                  ? "text-[var(--vv-nav-fg)] opacity-45"
                  : target === section
                    ? "bg-[var(--vv-surface)] font-medium text-[var(--vv-fg)] shadow-sm"
                    : "text-[var(--vv-nav-fg)] hover:bg-[var(--vv-surface-muted)]",
              )}
            >
              {label}
            </button>
          ))}
        </div>
      ))}
    </div>
  );
}

function VersionFooter({ version }: { version: string }) {
  const phase = useUpdateStore((s) => s.phase);
  const offered = useUpdateStore((s) => s.version);
  const percent = useUpdateStore((s) => s.percent);
  const message = useUpdateStore((s) => s.message);
  const line = versionLine({ phase, version: offered, percent, message }, version);
  return (
    <div className="flex items-center justify-between text-[12px] text-[var(--vv-fg-faint)]">
      {line.installs ? (
        <button
          type="button"
          title={line.tooltip}
          onClick={requestInstall}
          className="text-left underline decoration-dotted underline-offset-2 hover:text-[var(--vv-fg)]"
        >
          {line.text}
        </button>
      ) : (
        <span title={line.tooltip}>{line.text}</span>
      )}
      <Cloud size={14} aria-hidden="true" />
    </div>
  );
}

export function SettingsModal() {
  const open = useUiStore((s) => s.settingsOpen);
  const section = useUiStore((s) => s.settingsSection);
  const setOpen = useUiStore((s) => s.setSettingsOpen);
  const status = useConfigStore((s) => s.status);
  const load = useConfigStore((s) => s.load);
  const flush = useConfigStore((s) => s.flush);
  const [version, setVersion] = useState("");

  useEffect(() => {
    if (!open) return;
    void load();
    let current = true;
    platform()
      .appVersion()
      .then(
        (v) => current && setVersion(typeof v === "string" ? v : ""),
        () => current && setVersion(""),
      );
    return () => {
      current = false;
      // A pending save goes out at once, so a reopening reads the edit back.
      flush();
    };
  }, [open, load, flush]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !useUiStore.getState().signOutDialogOpen) setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, setOpen]);

  if (!open) return null;
  return (
    <div
      className="vv-backdrop fixed inset-0 z-50 flex items-center justify-center bg-black/35"
      onClick={(e) => e.target === e.currentTarget && setOpen(false)}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Configurações"
        className="vv-dialog flex h-[640px] max-h-[90%] w-[940px] max-w-[92%] overflow-hidden rounded-[16px] border border-[var(--vv-border)] bg-[var(--vv-surface)] shadow-2xl"
      >
        <aside className="flex w-[250px] shrink-0 flex-col justify-between border-r border-[var(--vv-border-soft)] bg-[var(--vv-card-bg)] px-3 py-5">
          <SettingsNav />
          <div className="flex flex-col gap-2 px-3">
            {status === "error" && (
              <p role="alert" className="text-[12px] text-[var(--vv-error)]">
                Não foi possível salvar — as alterações foram revertidas.
              </p>
            )}
            <VersionFooter version={version} />
          </div>
        </aside>
        <div className="relative flex min-w-0 flex-1 flex-col bg-[var(--vv-surface)]">
          <button
            type="button"
            aria-label="Fechar configurações"
            onClick={() => setOpen(false)}
            className="absolute top-4 right-4 rounded-md p-1 text-[var(--vv-fg-muted)] hover:bg-[var(--vv-surface-muted)]"
          >
            <X size={16} aria-hidden="true" />
          </button>
          {/* 16 px above and below the scrolling box keep its scroll bar out of the panel's
              rounded corners; the section still starts 36 px and ends 32 px from the edges. */}
          <div className="my-4 min-h-0 flex-1 overflow-y-auto px-10 pt-5 pb-4">{SECTIONS[section]()}</div>
        </div>
      </div>
    </div>
  );
}
