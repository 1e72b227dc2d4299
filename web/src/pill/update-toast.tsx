// The update card: the offered version, the download's progress, and the install button.
import { requestInstall, useUpdateStore } from "../lib/updater";
import { UpdateIcon } from "./icons";
import { ToastCard } from "./toast-card";
import { useExitTransition } from "./use-exit-transition";
import { useWindowDragSurface } from "./use-window-drag-surface";

export interface UpdateToastProps {
  version: string;
  /** Called once the card has finished closing. */
  onClose: () => void;
  /** Pressing and moving the card drags its window (the pill's; not the dashboard's). */
  dragsWindow?: boolean;
}

export function updateToastContext(phase: string, percent: number | null, version: string): string {
  if (phase === "restarting") return "Instalado. Reiniciando…";
  if (phase === "installing") return percent === null ? "Baixando…" : `Baixando… ${percent}%`;
  return `DuzivurOveri v${version} está pronta para instalar.`;
}

export function UpdateToast({ version, onClose, dragsWindow = true }: UpdateToastProps) {
  const phase = useUpdateStore((s) => s.phase);
  const percent = useUpdateStore((s) => s.percent);
  const exit = useExitTransition(onClose);
  const drag = useWindowDragSurface();
  // A download in progress is never left without a surface that reports it.
  const busy = phase === "installing" || phase === "restarting";
  return (
    <ToastCard
      label="Atualização disponível"
      icon={<UpdateIcon />}
      title="Atualização disponível"
      context={updateToastContext(phase, percent, version)}
      state={exit.state}
      onClose={busy ? undefined : exit.close}
      drag={dragsWindow ? drag : undefined}
    >
      {!busy && (
        <div className="pill-toast-actions">
          <button type="button" className="pill-button pill-button--cream" onClick={requestInstall}>
            Atualizar
          </button>
        </div>
      )}
    </ToastCard>
  );
}
