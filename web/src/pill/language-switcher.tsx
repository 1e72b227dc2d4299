// The dock's language control: a badge that steps through the languages, and a chevron that
// opens a small menu of the three.
import { useEffect, useRef, type RefObject } from "react";

import { CheckIcon, ChevronUpIcon, GlobeIcon } from "./icons";
import { useDragOrClick } from "./use-drag-or-click";
import type { SurfaceState } from "./use-exit-transition";

export type PillLanguage = "auto" | "en" | "pt";

export const LANGUAGE_ORDER: readonly PillLanguage[] = ["auto", "en", "pt"];

export const LANGUAGE_LABELS: Readonly<Record<PillLanguage, string>> = {
  auto: "Detecção automática",
  en: "English",
  pt: "Português",
};

/** A code some other part of the program stored (the tray, for one) reads as Portuguese. */
export function languageFromConfig(value: string): PillLanguage {
  if (value === "en") return "en";
  if (value === "" || value === "auto") return "auto";
  return "pt";
}

export function configFromLanguage(language: PillLanguage): string {
  return language === "auto" ? "" : language;
}

export function nextLanguage(language: PillLanguage): PillLanguage {
  return LANGUAGE_ORDER[(LANGUAGE_ORDER.indexOf(language) + 1) % LANGUAGE_ORDER.length];
}

export interface LanguageSwitcherProps {
  language: PillLanguage;
  onLanguageChange: (language: PillLanguage) => void;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  containerRef: RefObject<HTMLDivElement | null>;
}

export function LanguageSwitcher({ language, onLanguageChange, open, onOpenChange, containerRef }: LanguageSwitcherProps) {
  const badge = useDragOrClick(() => onLanguageChange(nextLanguage(language)));
  return (
    <div ref={containerRef} className={open ? "pill-lang pill-lang--open" : "pill-lang"}>
      <button
        type="button"
        className="pill-lang-chevron"
        aria-label="Abrir opções de idioma"
        aria-expanded={open}
        onClick={() => onOpenChange(!open)}
      >
        <ChevronUpIcon />
      </button>
      <div className="pill-lang-pill">
        <button type="button" className="pill-lang-badge" aria-label={`Idioma: ${LANGUAGE_LABELS[language]}`} {...badge}>
          {language === "auto" ? <GlobeIcon /> : language.toUpperCase()}
        </button>
      </div>
      <span className="pill-tooltip" role="tooltip">
        Idioma
      </span>
    </div>
  );
}

export interface LanguagePopoverProps {
  language: PillLanguage;
  state: SurfaceState;
  onPick: (language: PillLanguage) => void;
  onRequestClose: () => void;
  ignoreRef: RefObject<HTMLElement | null>;
}

export function LanguagePopover({ language, state, onPick, onRequestClose, ignoreRef }: LanguagePopoverProps) {
  const ref = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onRequestClose);
  latestClose.current = onRequestClose;

  // Detached during the exit: a second request would close what is already closing.
  useEffect(() => {
    if (state !== "open") return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") latestClose.current();
    };
    const onPress = (e: PointerEvent) => {
      const target = e.target as Node | null;
      if (!target || ref.current?.contains(target) || ignoreRef.current?.contains(target)) return;
      latestClose.current();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPress, true);
    };
  }, [state, ignoreRef]);

  return (
    <div ref={ref} className="pill-lang-popover" role="menu" aria-label="Escolher idioma" data-pill-hit="" data-state={state}>
      {LANGUAGE_ORDER.map((item) => (
        <button
          key={item}
          type="button"
          role="menuitemradio"
          aria-checked={item === language}
          className="pill-lang-item"
          onClick={() => onPick(item)}
        >
          <span className="pill-lang-label">
            {item === "auto" && <GlobeIcon stroke="#1B1B1A" />}
            {LANGUAGE_LABELS[item]}
          </span>
          {item === language && <CheckIcon />}
        </button>
      ))}
    </div>
  );
}
