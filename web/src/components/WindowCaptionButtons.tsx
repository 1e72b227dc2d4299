// Minimise, maximise/restore and close at the right end of a frameless window's bar.
import { cn } from "@velmora/ui/cn";
import { useEffect, useState } from "react";

import { platform } from "../lib/platform";
import { subscribe } from "../lib/subscribe";
import { CaptionGlyph } from "./caption-glyph";

const BUTTON =
  "flex h-full w-[46px] cursor-default select-none items-center justify-center text-[var(--vv-fg-muted)] transition-colors";
// The operating system's own caption colours, not theme variables.
const PLAIN_HOVER = "hover:bg-black/5";
const PLAIN = "active:bg-black/10";
const CLOSE_HOVER = "hover:bg-[#C42B1C] hover:text-white";
const CLOSE = "active:bg-[#C42B1C]/90 active:text-white";

type Leaving = "minimize" | "close";

export function WindowCaptionButtons() {
  const [maximized, setMaximized] = useState(false);
  // Minimise and close take the window away from under the pointer, and the web view then never
  // hears that the pointer left the button: shown again, it would still paint its hover colour.
  // So the pressed button shows no hover until the pointer enters it anew.
  const [pressed, setPressed] = useState<Leaving | null>(null);
  const hover = (button: Leaving, classes: string) => (pressed === button ? undefined : classes);
  const enter = (button: Leaving) => () => setPressed((p) => (p === button ? null : p));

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
      <button
        type="button"
        aria-label="Minimizar"
        className={cn(BUTTON, PLAIN, hover("minimize", PLAIN_HOVER))}
        onPointerEnter={enter("minimize")}
        onClick={() => {
          setPressed("minimize");
          win().minimize().catch(ignore);
        }}
      >
        <CaptionGlyph kind="minimize" />
      </button>
      <button
        type="button"
        aria-label={maximized ? "Restaurar" : "Maximizar"}
        className={cn(BUTTON, PLAIN, PLAIN_HOVER)}
        onClick={() => win().toggleMaximize().catch(ignore)}
      >
        <CaptionGlyph kind={maximized ? "restore" : "maximize"} />
      </button>
      <button
        type="button"
        aria-label="Fechar"
        className={cn(BUTTON, CLOSE, hover("close", CLOSE_HOVER))}
        onPointerEnter={enter("close")}
        onClick={() => {
          setPressed("close");
          win().close().catch(ignore);
        }}
      >
        <CaptionGlyph kind="close" />
      </button>
    </div>
  );
}
