// Minimise, maximise/restore and close at the right end of a frameless window's bar.
import { cn } from "@velmora/ui/cn";
import { useEffect, useState } from "react";

import { platform } from "../lib/platform";
import { subscribe } from "../lib/subscribe";
import { CaptionGlyph } from "./caption-glyph";

const BUTTON =
  "flex h-full w-[46px] cursor-default select-none items-center justify-center text-[var(--vv-fg-muted)] transition-colors";
// The operating system's own caption colours, not theme variables.
const PLAIN = "hover:bg-black/5 active:bg-black/10";
const CLOSE = "hover:bg-[#C42B1C] hover:text-white active:bg-[#C42B1C]/90 active:text-white";

export function WindowCaptionButtons() {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    const win = platform().currentWindow();
    let alive = true;
    // The state follows the resize event, so a maximise from outside (a double click on the bar,
    // a keyboard shortcut of the window manager) switches the glyph too.
    const read = () => {
      win.isMaximized().then(
        (value) => alive && setMaximized(value),
        () => undefined,
      );
    };
    read();
    const stop = subscribe(() => win.onResized(read));
    return () => {
      alive = false;
      stop();
    };
  }, []);

  const win = () => platform().currentWindow();
  const ignore = () => undefined;
  return (
    <div className="flex h-full items-stretch">
      <button type="button" aria-label="Minimizar" className={cn(BUTTON, PLAIN)} onClick={() => win().minimize().catch(ignore)}>
        <CaptionGlyph kind="minimize" />
      </button>
      <button
        type="button"
        aria-label={maximized ? "Restaurar" : "Maximizar"}
        className={cn(BUTTON, PLAIN)}
        onClick={() => win().toggleMaximize().catch(ignore)}
      >
        <CaptionGlyph kind={maximized ? "restore" : "maximize"} />
      </button>
      <button type="button" aria-label="Fechar" className={cn(BUTTON, CLOSE)} onClick={() => win().close().catch(ignore)}>
        <CaptionGlyph kind="close" />
      </button>
    </div>
  );
}
