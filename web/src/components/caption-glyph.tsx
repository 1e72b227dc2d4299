// Glyphs of the window caption buttons. The system's caption icon font draws them where it is
// installed; elsewhere (every Linux desktop) its private-use characters would show as empty
// boxes, so the same shapes are drawn as small outlines instead.
import { cn } from "@velmora/ui/cn";

export type CaptionGlyphKind = "minimize" | "maximize" | "restore" | "close";

/** The caption font's character for each glyph. */
export const CAPTION_GLYPHS: Record<CaptionGlyphKind, string> = {
  minimize: "\uE921",
  maximize: "\uE922",
  restore: "\uE923",
  close: "\uE8BB",
};

const CAPTION_FONTS = ['"Segoe Fluent Icons"', '"Segoe MDL2 Assets"'];

let cached: boolean | null = null;

/**
 * Whether one of the caption icon fonts is installed: a font that is there draws the glyph at
 * a width that differs from both generic fallbacks.
 */
export function captionFontAvailable(): boolean {
  if (cached !== null) return cached;
  cached = false;
  try {
    const ctx = document.createElement("canvas").getContext("2d");
    if (!ctx) return cached;
    const probe = CAPTION_GLYPHS.close + CAPTION_GLYPHS.maximize;
    const width = (font: string) => {
      ctx.font = `32px ${font}`;
      return ctx.measureText(probe).width;
    };
    const mono = width("monospace");
    const serif = width("serif");
    cached = CAPTION_FONTS.some((family) => width(`${family}, monospace`) !== mono && width(`${family}, serif`) !== serif);
  } catch {
    cached = false;
  }
  return cached;
}

/** Forgets the detection (tests). */
export function resetCaptionFontDetection(): void {
  cached = null;
}

const SHAPES: Record<CaptionGlyphKind, React.ReactNode> = {
  minimize: <path d="M0 5.5h10" />,
  maximize: <rect x="0.5" y="0.5" width="9" height="9" />,
  restore: (
    <>
      <rect x="0.5" y="2.5" width="7" height="7" />
      <path d="M2.5 2.5v-2h7v7h-2" />
    </>
  ),
  close: <path d="M0.5 0.5l9 9M9.5 0.5l-9 9" />,
};

export function CaptionGlyph({ kind, className }: { kind: CaptionGlyphKind; className?: string }) {
  if (captionFontAvailable()) {
    return (
      <span className={cn("win-caption-glyph", className)} aria-hidden="true">
        {CAPTION_GLYPHS[kind]}
      </span>
    );
  }
  return (
    <svg
      className={cn("win-caption-glyph block h-[10px] w-[10px]", className)}
      viewBox="0 0 10 10"
      fill="none"
      stroke="currentColor"
      strokeWidth="1"
      aria-hidden="true"
      data-glyph={kind}
    >
      {SHAPES[kind]}
    </svg>
  );
}
