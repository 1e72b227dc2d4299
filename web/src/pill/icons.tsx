// The pill's glyphs, drawn on a 24-unit grid at the sizes and strokes its surfaces call for.
import type { ReactNode } from "react";

interface GlyphProps {
  size: number;
  stroke?: string;
  width?: number;
  fill?: string;
  children: ReactNode;
}

function Glyph({ size, stroke = "none", width = 2, fill = "none", children }: GlyphProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill}
      stroke={stroke}
      strokeWidth={width}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const MicIcon = () => (
  <Glyph size={18}>
    <rect x="9" y="3" width="6" height="11" rx="3" fill="#fff" />
    <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" stroke="#fff" strokeWidth={1.7} />
  </Glyph>
);

export const ScratchpadIcon = () => (
  <Glyph size={17} stroke="#9A9A9D" width={1.7}>
    <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
    <path d="M14 3v5h5M9 13h6M9 17h4" />
  </Glyph>
);

export const GlobeIcon = ({ stroke = "#fff" }: { stroke?: string }) => (
  <Glyph size={19} stroke={stroke} width={1.5}>
    <circle cx="12" cy="12" r="9" />
    <path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18" />
  </Glyph>
);

export const ChevronUpIcon = () => (
  <Glyph size={15} stroke="#fff" width={2}>
    <path d="M6 15l6-6 6 6" />
  </Glyph>
);

export const CheckIcon = ({ size = 16, stroke = "#1B1B1A", width = 2.2 }: { size?: number; stroke?: string; width?: number }) => (
  <Glyph size={size} stroke={stroke} width={width}>
    <path d="M5 12.5l4.5 4.5L19 7.5" />
  </Glyph>
);

export const CrossIcon = ({ size, stroke, width }: { size: number; stroke: string; width: number }) => (
  <Glyph size={size} stroke={stroke} width={width}>
    <path d="M6 6l12 12M18 6L6 18" />
  </Glyph>
);

export const InfoIcon = () => (
  <Glyph size={13} stroke="currentColor" width={2.2}>
    <circle cx="12" cy="12" r="9.5" />
    <path d="M12 11v6M12 7.5v.01" />
  </Glyph>
);

export const AlertIcon = () => (
  <Glyph size={19} stroke="#ED5C57" width={2}>
    <circle cx="12" cy="12" r="9.5" />
    <path d="M12 7.5v5.5M12 16.5v.01" />
  </Glyph>
);

export const EarIcon = () => (
  <Glyph size={19} stroke="#C9C9CC" width={1.8}>
    <path d="M6 9a6 6 0 0 1 12 0c0 3-2.5 4-3.5 6s-1 5-4 5a3 3 0 0 1-3-3" />
    <path d="M9.5 9.5a2.5 2.5 0 0 1 5 0" />
  </Glyph>
);

export const UpdateIcon = () => (
  <Glyph size={19} stroke="#8AB98A" width={1.9}>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 16.5v-9M8.5 11L12 7.5l3.5 3.5" />
  </Glyph>
);

export const SpinnerIcon = () => (
  <svg className="pill-spinner" viewBox="0 0 24 24" fill="none" stroke="#D8D8DA" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
    <path d="M12 2.5v4M12 17.5v4M2.5 12h4M17.5 12h4M5.3 5.3l2.8 2.8M15.9 15.9l2.8 2.8M5.3 18.7l2.8-2.8M15.9 8.1l2.8-2.8" />
  </svg>
);
