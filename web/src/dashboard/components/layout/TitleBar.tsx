import { PanelLeft } from "lucide-react";
import { useRef, useState } from "react";

import { WindowCaptionButtons } from "../../../components/WindowCaptionButtons";
import { DRAG_REGION_ATTRIBUTE } from "../../../lib/platform";
import { useUiStore } from "../../state/ui-store";
import { AccountMenu } from "../AccountMenu";
import { UpdateBell } from "./UpdateBell";

const drag = { [DRAG_REGION_ATTRIBUTE]: "" };

/** A generic person outline: a remote photo would be refused by the pages' policy. */
function PersonGlyph() {
  return (
    <svg width={19} height={19} viewBox="0 0 24 24" fill="none" stroke="#46443F" strokeWidth={1.7} aria-hidden="true">
      <circle cx={12} cy={9} r={3.2} />
      <path d="M5.4 19a6.6 6.6 0 0 1 13.2 0" />
    </svg>
  );
}

export function TitleBar() {
  const toggleSidebar = useUiStore((s) => s.toggleSidebar);
  const [menuOpen, setMenuOpen] = useState(false);
  const accountButton = useRef<HTMLButtonElement>(null);
  return (
    <header {...drag} className="flex h-[46px] shrink-0 items-center justify-between bg-[var(--vv-bg)] pl-4">
      <div className="flex items-center gap-1">
        <button
          type="button"
          aria-label="Alternar barra lateral"
          onClick={toggleSidebar}
          className="rounded-[6px] p-[6px] text-[var(--vv-fg-muted)] hover:bg-[var(--vv-surface)]"
        >
          <PanelLeft size={16} aria-hidden="true" />
        </button>
        <button
          ref={accountButton}
          type="button"
          aria-label="Conta"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => setMenuOpen((open) => !open)}
          className="rounded-[6px] p-1 hover:bg-[var(--vv-surface)]"
        >
          <PersonGlyph />
        </button>
        <AccountMenu open={menuOpen} onRequestClose={() => setMenuOpen(false)} ignoreRef={accountButton} />
      </div>
      <div className="flex h-full items-center">
        <UpdateBell />
        <WindowCaptionButtons />
      </div>
    </header>
  );
}
