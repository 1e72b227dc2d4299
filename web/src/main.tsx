import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import App from "./App";
import "./index.css";
import { startCrashReporting } from "./lib/crash-reporting";
import { installDragRegions, platform } from "./lib/platform";

/** Reads the consent (a failed read means none), then mounts the view. */
export async function start(root: HTMLElement): Promise<void> {
  let consent = false;
  try {
    consent = (await platform().invoke<unknown>("get_telemetry_consent")) === true;
  } catch {
    consent = false;
  }
  startCrashReporting(consent);
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

const root = document.getElementById("root");
if (root) {
  installDragRegions();
  void start(root);
}
