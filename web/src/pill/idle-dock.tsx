// The pill at rest: a small handle that opens to the dock (language, microphone, scratchpad)
// on hover. The stage's equal top and bottom bands keep the dock at the window's centre and
// give the tooltips and the language menu room without resizing the window on hover.
import { useEffect, useRef, useState } from "react";

import { bridge } from "../lib/bridge";
import { DRAG_REGION_ATTRIBUTE, windowDragging } from "../lib/platform";
import { requestDashboardToast } from "../lib/updater";
import { appConfigSchema, DEFAULT_CONFIG, type AppConfig } from "../dashboard/shared/config-schema";
import { formatHotkey } from "../lib/hotkey";
import { OptimisticValue } from "../lib/optimistic-value";
import { MicIcon, ScratchpadIcon } from "./icons";
import {
  configFromLanguage,
  LanguagePopover,
  LanguageSwitcher,
  languageFromConfig,
  type PillLanguage,
} from "./language-switcher";
import { useDragOrClick } from "./use-drag-or-click";
import type { SurfaceState } from "./use-exit-transition";

export const HOVER_EXPAND_DELAY_MS = 150;

export interface IdleDockProps {
  collapsed: boolean;
  onExpand: () => void;
  onRecord: () => void;
  onCollapse: () => void;
  langOpen: boolean;
  langState: SurfaceState;
  onLangOpenChange: (open: boolean) => void;
  updateWaiting: boolean;
}

/** Reads the settings as the pill's writers must: whole, and just before writing. */
async function readConfig(): Promise<AppConfig> {
  return appConfigSchema.parse(await bridge.config.get());
}

export function IdleDock(props: IdleDockProps) {
  const { collapsed, onExpand, onRecord, onCollapse, langOpen, langState, onLangOpenChange, updateWaiting } = props;
  const [copy, setCopy] = useState<AppConfig>(DEFAULT_CONFIG);
  const [chord, setChord] = useState<string | null>(null);
  // Quick changes overlap: the newest one that has not failed is the language shown.
  const [languages] = useState(() => new OptimisticValue(DEFAULT_CONFIG.language));
  const showLanguage = (value: string) => setCopy((c) => (c.language === value ? c : { ...c, language: value }));
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const switcherRef = useRef<HTMLDivElement>(null);

  const clearHover = () => {
    if (hoverTimer.current !== null) clearTimeout(hoverTimer.current);
    hoverTimer.current = null;
  };

  useEffect(() => {
    let alive = true;
    readConfig().then(
      (config) => alive && setCopy({ ...config, language: languages.loaded(config.language) }),
      () => undefined,
    );
    bridge.config.effectiveHotkey().then(
      (value) => alive && setChord(typeof value === "string" ? value : null),
      () => undefined,
    );
    return () => {
      alive = false;
      clearHover();
    };
  }, []);

  const changeLanguage = (language: PillLanguage) => {
    const value = configFromLanguage(language);
    const request = languages.begin(value);
    showLanguage(value);
    // The copy dates from the dock's creation; the dashboard may have changed any field since.
    readConfig()
      .then((fresh) => bridge.config.set({ ...fresh, language: value }))
      .then(
        () => showLanguage(languages.succeed(request)),
        () => showLanguage(languages.fail(request)),
      );
  };

  const mic = useDragOrClick(onRecord);
  const scratchpad = useDragOrClick(() => undefined);
  const label = formatHotkey(chord ?? copy.hotkey);
  const language = languageFromConfig(copy.language);
  const tooltip = (
    <>
      Ditar <b>{label}</b>
    </>
  );

  return (
    <>
      <div className="pill-band-top">
        {langOpen && (
          <LanguagePopover
            language={language}
            state={langState}
            onPick={(picked) => {
              changeLanguage(picked);
              onLangOpenChange(false);
            }}
            onRequestClose={() => onLangOpenChange(false)}
            ignoreRef={switcherRef}
          />
        )}
      </div>
      <div
        className="pill-idle-cell"
        data-collapsed={collapsed ? "true" : "false"}
        onPointerEnter={() => {
          if (!collapsed) return;
          clearHover();
          hoverTimer.current = setTimeout(() => {
            hoverTimer.current = null;
            onExpand();
          }, HOVER_EXPAND_DELAY_MS);
        }}
        onPointerLeave={() => {
          clearHover();
          // While the window follows the pointer, a leave is the window lagging behind, not the
          // user going away; collapsing then would shrink the clickable area under the pointer.
          if (!collapsed && !langOpen && !windowDragging()) onCollapse();
        }}
      >
        <div className="pill-dock" data-pill-hit="" {...{ [DRAG_REGION_ATTRIBUTE]: "" }}>
          <LanguageSwitcher
            language={language}
            onLanguageChange={changeLanguage}
            open={langOpen}
            // The toggle still sees the popover as open during its exit; the click that
            // should bring it back would otherwise read as a second close.
            onOpenChange={(open) => onLangOpenChange(langState === "closing" ? true : open)}
            containerRef={switcherRef}
          />
          <span className="pill-tip-anchor">
            <button type="button" className="pill-idle-button pill-mic-button" aria-label="Gravar" {...mic}>
              <MicIcon />
            </button>
            <span className="pill-tooltip" role="tooltip">
              {tooltip}
            </span>
          </span>
          <span className="pill-tip-anchor">
            <button type="button" className="pill-idle-button pill-scratch-button" aria-label="Scratchpad" {...scratchpad}>
              <ScratchpadIcon />
            </button>
            <span className="pill-tooltip" role="tooltip">
              Rascunho
            </span>
          </span>
        </div>
        <button
          type="button"
          className="pill-handle"
          data-pill-hit=""
          aria-label={updateWaiting ? "Abrir dashboard — atualização disponível" : "Abrir dashboard"}
          onClick={() => {
            clearHover();
            if (updateWaiting) requestDashboardToast();
            bridge.dashboard.open().catch((error: unknown) => console.error("open_dashboard failed", error));
          }}
        >
          {updateWaiting && <span className="pill-update-dot" />}
        </button>
      </div>
      <div className="pill-band-bottom">
        <span className="pill-tooltip-ghost" aria-hidden="true">
          {tooltip}
        </span>
      </div>
    </>
  );
}
