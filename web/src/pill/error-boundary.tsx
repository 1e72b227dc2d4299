// A render error in the pill would otherwise leave an empty window whose last hit regions
// still swallow the clicks meant for what lies beneath, and nothing would reload it. The
// boundary makes the window click-through, starts the voice state afresh and mounts the view
// again once; a second error leaves it empty and click-through, without a reload loop.
import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";

import { useVoiceStore } from "../state/voice-store";
import { pillGeometry, type PillGeometry } from "./use-pill-auto-size";

export interface PillErrorBoundaryProps {
  children: ReactNode;
  geometry?: PillGeometry;
}

interface BoundaryState {
  crashed: boolean;
  failures: number;
  generation: number;
}

export class PillErrorBoundary extends Component<PillErrorBoundaryProps, BoundaryState> {
  state: BoundaryState = { crashed: false, failures: 0, generation: 0 };

  static getDerivedStateFromError(): Partial<BoundaryState> {
    return { crashed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("pill view failed", error, info.componentStack);
    (this.props.geometry ?? pillGeometry).clearRegions();
    useVoiceStore.getState().reset();
    this.setState((s) => ({
      crashed: s.failures > 0,
      failures: s.failures + 1,
      generation: s.failures === 0 ? s.generation + 1 : s.generation,
    }));
  }

  render(): ReactNode {
    if (this.state.crashed) return null;
    return <Fragment key={this.state.generation}>{this.props.children}</Fragment>;
  }
}
