// The capsules of a running session: the waveform alone (a hotkey session), the waveform
// between cancel and confirm (a microphone-button session), and the processing dots.
import type { RefObject } from "react";

import type { SampleRing } from "../lib/audio-telemetry";
import { DRAG_REGION_ATTRIBUTE } from "../lib/platform";
import { CheckIcon, CrossIcon, SpinnerIcon } from "./icons";
import { ProcessingDots, Waveform } from "../components/Waveform";

const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "" };

export function ShortcutCapsule({ samplesRef }: { samplesRef: RefObject<SampleRing> }) {
  return (
    <div className="pill-capsule pill-capsule--shortcut" data-pill-hit="" {...dragRegion}>
      <Waveform samplesRef={samplesRef} active />
    </div>
  );
}

export interface ListeningCapsuleProps {
  samplesRef: RefObject<SampleRing>;
  onCancel: () => void;
  onConfirm: () => void;
}

export function ListeningCapsule({ samplesRef, onCancel, onConfirm }: ListeningCapsuleProps) {
  return (
    <div className="pill-capsule pill-capsule--listening" data-pill-hit="" {...dragRegion}>
      <button type="button" className="pill-round-button pill-cancel" aria-label="Cancelar" onClick={onCancel}>
        <CrossIcon size={13} stroke="#1B1B1D" width={2.4} />
      </button>
      <Waveform samplesRef={samplesRef} active />
      <button type="button" className="pill-round-button pill-confirm" aria-label="Confirmar" onClick={onConfirm}>
        <CheckIcon size={14} stroke="#1B1B1D" width={2.6} />
      </button>
    </div>
  );
}

export function ProcessingCapsule() {
  return (
    <div className="pill-capsule pill-capsule--processing" data-pill-hit="" {...dragRegion}>
      <ProcessingDots />
      <SpinnerIcon />
    </div>
  );
}
