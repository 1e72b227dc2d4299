// The weekly quota is used up: the limit, when it renews, and the way to upgrade.
import upsell from "../assets/word-limit-upsell.png";
import { bridge } from "../lib/bridge";
import { CrossIcon } from "./icons";
import { useExitTransition } from "./use-exit-transition";
import { useWindowDragSurface } from "./use-window-drag-surface";

const numberFormat = new Intl.NumberFormat("pt-BR");
const resetFormat = new Intl.DateTimeFormat("pt-BR", { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" });

export function formatResetsAt(resetsAtMs: number): string {
  if (!(resetsAtMs > 0) || !Number.isFinite(resetsAtMs)) return "em breve";
  return resetFormat.format(new Date(resetsAtMs));
}

export function WordLimitToast({ limit, resetsAtMs, onClose }: { limit: number; resetsAtMs: number; onClose: () => void }) {
  const exit = useExitTransition(onClose);
  const drag = useWindowDragSurface();
  return (
    <div className="pill-limit" role="alertdialog" aria-label="Limite semanal atingido" data-pill-hit="" data-state={exit.state} {...drag}>
      <div className="pill-limit-text">
        <span className="pill-toast-title pill-limit-title">Limite semanal atingido</span>
        <p className="pill-toast-context">
          {`Você usou seus ${numberFormat.format(limit)} caracteres gratuitos desta semana. O limite renova em ${formatResetsAt(resetsAtMs)}.`}
        </p>
        <button
          type="button"
          className="pill-button pill-button--cream"
          onClick={() => void bridge.quota.openUpgradePage().catch(() => undefined)}
        >
          Fazer upgrade
        </button>
      </div>
      <div className="pill-limit-art">
        <button type="button" className="pill-limit-close" aria-label="Fechar" onClick={exit.close}>
          <CrossIcon size={12} stroke="#4A3A5E" width={2.2} />
        </button>
        <img src={upsell} width={120} height={120} alt="Pessoa usando o Velmora no laptop" draggable={false} />
      </div>
    </div>
  );
}
