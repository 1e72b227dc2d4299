import type { UpdateStore } from "../../../lib/updater";

export interface VersionLine {
  text: string;
  /** The line is a button that asks for the install. */
  installs: boolean;
  tooltip?: string;
}

/** The footer's version line for the update mirror's state and the running version. */
export function versionLine(
  update: Pick<UpdateStore, "phase" | "version" | "percent" | "message">,
  running: string,
): VersionLine {
  const { phase, version, percent, message } = update;
  const base = `Velmora v${running}`;
  switch (phase) {
    case "installing":
    case "restarting":
      return { text: percent === null ? "Baixando atualização…" : `Baixando atualização… ${percent}%`, installs: false };
    case "available":
      return message === null
        ? { text: `Atualizar para v${version ?? ""}`, installs: true }
        : { text: `Falha na atualização — tentar de novo (v${version ?? ""})`, installs: true, tooltip: message };
    case "up-to-date":
      return { text: `${base} · atualizado`, installs: false };
    case "error":
      return { text: `${base} · falha na atualização`, installs: false, tooltip: message ?? undefined };
    case "idle":
      return { text: base, installs: false };
  }
}
