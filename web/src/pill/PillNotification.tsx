// The timed notice card: a badge, a close button that shows the time left as a ring, and the
// message. Hovering pauses the countdown.
import { useAutoDismiss } from "./useAutoDismiss";
import { useExitTransition } from "./use-exit-transition";
import { useWindowDragSurface } from "./use-window-drag-surface";
import { CrossIcon, InfoIcon } from "./icons";

export type NotificationVariant = "tip" | "error" | "info" | "success";

export const NOTIFICATION_DURATION_MS: Readonly<Record<NotificationVariant, number>> = {
  tip: 5000,
  info: 5000,
  success: 5000,
  error: 8000,
};

const BADGE_LABEL: Readonly<Record<NotificationVariant, string>> = {
  tip: "Tip",
  error: "Erro",
  info: "Info",
  success: "Sucesso",
};

const RING_RADIUS = 9;
const RING_LENGTH = 2 * Math.PI * RING_RADIUS;

export interface PillNotificationProps {
  variant: NotificationVariant;
  message: string;
  onClose: () => void;
}

export function PillNotification({ variant, message, onClose }: PillNotificationProps) {
  const exit = useExitTransition(onClose);
  const countdown = useAutoDismiss(NOTIFICATION_DURATION_MS[variant], exit.close);
  const drag = useWindowDragSurface();
  return (
    <div
      className="pill-card"
      data-pill-hit=""
      data-state={exit.state}
      onPointerEnter={countdown.pause}
      onPointerLeave={countdown.resume}
      {...drag}
    >
      <div className="pill-card-header">
        <span className={`pill-badge pill-badge--${variant}`}>
          {variant === "tip" && <InfoIcon />}
          {BADGE_LABEL[variant]}
        </span>
        <button type="button" className="pill-card-close" aria-label="Fechar" onClick={exit.close}>
          <svg className="pill-card-ring" viewBox="0 0 22 22" aria-hidden="true">
            <circle cx="11" cy="11" r={RING_RADIUS} fill="none" stroke="#ffffff29" strokeWidth={1.5} />
            <circle
              cx="11"
              cy="11"
              r={RING_RADIUS}
              fill="none"
              stroke="currentColor"
              strokeWidth={1.5}
              strokeLinecap="round"
              strokeDasharray={RING_LENGTH}
              strokeDashoffset={RING_LENGTH * countdown.fraction}
              transform="rotate(-90 11 11)"
            />
          </svg>
          <CrossIcon size={11} stroke="#C9C9CC" width={2.2} />
        </button>
      </div>
      <p className="pill-card-message">{message}</p>
    </div>
  );
}
