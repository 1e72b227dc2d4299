import { useEffect, useRef, useState, type RefObject } from "react";

import { bridge } from "../../lib/bridge";
import { planTitle } from "../plan-labels";
import { useSession } from "../state/session-context";
import { useUiStore } from "../state/ui-store";
import { UserAvatar } from "./UserAvatar";

export interface AccountMenuProps {
  open: boolean;
  onRequestClose(): void;
  /** The button that toggles the menu: its presses are not presses outside. */
  ignoreRef: RefObject<HTMLElement | null>;
}

/** The menu's fade and drop, in and out (the style sheet's `.vv-menu`). */
export const MENU_MOTION_MS = 160;

/** "open", then "closing" while the fade out runs, then gone; reopening brings it straight back. */
function useMenuPresence(open: boolean): "open" | "closing" | null {
  const [shown, setShown] = useState(open);
  useEffect(() => {
    if (open) {
      setShown(true);
      return;
    }
    const id = setTimeout(() => setShown(false), MENU_MOTION_MS);
    return () => clearTimeout(id);
  }, [open]);
  if (open) return "open";
  return shown ? "closing" : null;
}

export function AccountMenu({ open, onRequestClose, ignoreRef }: AccountMenuProps) {
  const { user, subscription } = useSession();
  const menuRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onRequestClose);
  closeRef.current = onRequestClose;

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && closeRef.current();
    const onPress = (e: PointerEvent) => {
      const target = e.target as Node | null;
      if (!target || menuRef.current?.contains(target) || ignoreRef.current?.contains(target)) return;
      closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("pointerdown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pointerdown", onPress, true);
    };
  }, [open, ignoreRef]);

  const presence = useMenuPresence(open);
  if (!presence) return null;
  const name = user ? user.name || user.email : "Conectado";
  const detail = user ? user.email : "Dados da conta indisponíveis no momento.";
  const row = "flex w-full items-center px-5 py-3 text-left text-[14px] hover:bg-[#F6F3EC]";
  return (
    <div
      ref={menuRef}
      role="menu"
      aria-label="Menu da conta"
      data-state={presence}
      // A leaving menu is only a picture: no presses, no focus, nothing for assistive technology.
      inert={presence === "closing"}
      aria-hidden={presence === "closing" || undefined}
      className="vv-menu fixed top-[44px] left-2 z-30 w-[420px] max-w-[92%] overflow-hidden rounded-[14px] border border-[#ECE7DD] bg-white shadow-[0_18px_48px_rgba(20,17,12,0.16)]"
    >
      <div className="flex items-center gap-3 px-5 py-4">
        <UserAvatar user={user} size={42} />
        <div className="min-w-0">
          <div className="truncate text-[15px] font-semibold">{name}</div>
          <div className="truncate text-[13px] text-[#8A857A]">{detail}</div>
        </div>
      </div>
      {subscription && (
        <div className="flex items-center justify-between gap-3 border-t border-[#ECE7DD] px-5 py-3 text-[14px]">
          <span>{planTitle(subscription)}</span>
          {subscription.tier !== "ultra" && (
            <button
              type="button"
              role="menuitem"
              className="rounded-[8px] bg-[#1B1B1A] px-3 py-1.5 text-[13px] font-semibold text-white hover:bg-[#33322F]"
              onClick={() => {
                void bridge.quota.openUpgradePage().catch(() => undefined);
                onRequestClose();
              }}
            >
              Fazer upgrade
            </button>
          )}
        </div>
      )}
      <MenuRow
        label="Gerenciar conta"
        className={row}
        onClick={() => {
          useUiStore.getState().openSettings("account");
          onRequestClose();
        }}
      />
      <MenuRow
        label="Sair"
        className={`${row} text-[#B3423E]`}
        onClick={() => {
          useUiStore.getState().setSignOutDialogOpen(true);
          onRequestClose();
        }}
      />
    </div>
  );
}

function MenuRow({ label, className, onClick }: { label: string; className: string; onClick(): void }) {
  return (
    <div className="border-t border-[#ECE7DD]">
      <button type="button" role="menuitem" className={className} onClick={onClick}>
        {label}
      </button>
    </div>
  );
}
