// The frame the pill's staying cards share: a 360 px card with a close button in its corner,
// an icon and title, a context line and whatever actions the card has.
import type { ReactNode } from "react";

import { CrossIcon } from "./icons";
import type { SurfaceState } from "./use-exit-transition";
import type { WindowDragSurfaceHandlers } from "./use-window-drag-surface";

export interface ToastCardProps {
  label: string;
  icon: ReactNode;
  title: string;
  context: string;
  state: SurfaceState;
  /** Absent: the card cannot be closed for now. */
  onClose?: () => void;
  drag?: WindowDragSurfaceHandlers;
  children?: ReactNode;
}

export function ToastCard({ label, icon, title, context, state, onClose, drag, children }: ToastCardProps) {
  return (
    <div
      className="pill-toast"
      role="alertdialog"
      aria-label={label}
      data-pill-hit=""
      data-state={state}
      {...drag}
    >
      {onClose && (
        <button type="button" className="pill-toast-close" aria-label="Fechar" onClick={onClose}>
          <CrossIcon size={12} stroke="#C9C9CC" width={2.2} />
        </button>
      )}
      <div className="pill-toast-title-row">
        {icon}
        <span className="pill-toast-title">{title}</span>
      </div>
      <p className="pill-toast-context">{context}</p>
      {children}
    </div>
  );
}
