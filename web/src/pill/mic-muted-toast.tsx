// The card of a microphone that could not be opened or delivered only silence, with a way to
// pick another device and one to the system's sound settings.
import { useState } from "react";

import { bridge, type MicIssueReason } from "../lib/bridge";
import { appConfigSchema } from "../dashboard/shared/config-schema";
import { AlertIcon } from "./icons";
import { ToastCard } from "./toast-card";
import { useExitTransition } from "./use-exit-transition";
import { useWindowDragSurface } from "./use-window-drag-surface";

export function deviceDisplayName(device: string): string {
  const name = device.trim();
  return name === "" || device === "default" ? "do dispositivo padrão" : `de "${device}"`;
}

export function micIssueTexts(reason: MicIssueReason, device: string): { title: string; context: string } {
  const phrase = deviceDisplayName(device);
  return reason === "capture-error"
    ? {
        title: "Microfone indisponível",
        context: `Não conseguimos abrir ${phrase}. Verifique se ele está conectado e se o sistema permite o acesso.`,
      }
    : { title: "Seu microfone está mudo?", context: `Não captamos nenhum áudio ${phrase}` };
}

const asText = (reason: unknown) => (typeof reason === "string" ? reason : reason instanceof Error ? reason.message : "");

/** Writes the whole settings record with another input device; the core's text on failure. */
export async function switchInputDevice(device: string): Promise<void> {
  const parsed = appConfigSchema.safeParse(await bridge.config.get());
  if (!parsed.success) throw new Error(parsed.error.message);
  await bridge.config.set({ ...parsed.data, input_device: device });
}

type DeviceList = { status: "closed" } | { status: "loading" } | { status: "failed" } | { status: "loaded"; names: string[] };

export interface MicMutedToastProps {
  device: string;
  reason?: MicIssueReason;
  onClose: () => void;
  /** A device change that did not go through: the error notice takes the card's place. */
  onFail: (message: string) => void;
}

export function MicMutedToast({ device, reason = "no-speech", onClose, onFail }: MicMutedToastProps) {
  const exit = useExitTransition(onClose);
  const drag = useWindowDragSurface();
  const [list, setList] = useState<DeviceList>({ status: "closed" });
  const { title, context } = micIssueTexts(reason, device);

  const openList = () => {
    setList({ status: "loading" });
    bridge.devices.list().then(
      (names) => setList({ status: "loaded", names: Array.isArray(names) ? names.map(String) : [] }),
      () => setList({ status: "failed" }),
    );
  };
  const pick = (value: string) => {
    switchInputDevice(value).then(exit.close, (reason: unknown) => onFail(asText(reason)));
  };

  return (
    <ToastCard label="Problema no microfone" icon={<AlertIcon />} title={title} context={context} state={exit.state} onClose={exit.close} drag={drag}>
      {list.status === "closed" ? (
        <div className="pill-toast-actions">
          <button type="button" className="pill-button pill-button--cream" onClick={openList}>
            Selecionar microfone
          </button>
          <button
            type="button"
            className="pill-button pill-button--outline"
            onClick={() => void bridge.system.openMicSettings().catch(() => undefined)}
          >
            Solucionar
          </button>
        </div>
      ) : (
        <div className="pill-device-list" role="radiogroup" aria-label="Escolher microfone" data-no-window-drag="">
          {list.status === "loading" && <div className="pill-device-note">Carregando…</div>}
          {list.status === "failed" && <div className="pill-device-note">Não foi possível listar os microfones.</div>}
          {list.status === "loaded" &&
            [{ value: "default", label: "Padrão do sistema" }, ...list.names.map((n) => ({ value: n, label: n }))].map((item) => (
              <button
                key={item.value}
                type="button"
                role="radio"
                aria-checked={item.value === device}
                className="pill-device-item"
                title={item.label}
                onClick={() => pick(item.value)}
              >
                {item.label}
              </button>
            ))}
        </div>
      )}
    </ToastCard>
  );
}
