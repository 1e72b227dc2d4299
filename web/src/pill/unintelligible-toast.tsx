// Speech was heard but nothing survived: the microphone worked, so the card names no device.
import { EarIcon } from "./icons";
import { ToastCard } from "./toast-card";
import { useExitTransition } from "./use-exit-transition";
import { useWindowDragSurface } from "./use-window-drag-surface";

export function UnintelligibleToast({ onClose }: { onClose: () => void }) {
  const exit = useExitTransition(onClose);
  const drag = useWindowDragSurface();
  return (
    <ToastCard
      label="Não entendi o que foi dito"
      icon={<EarIcon />}
      title="Não consegui entender"
      context="Ouvimos o áudio, mas não deu para transcrever com segurança. Nada foi inserido — tente ditar de novo, um pouco mais perto do microfone."
      state={exit.state}
      onClose={exit.close}
      drag={drag}
    />
  );
}
