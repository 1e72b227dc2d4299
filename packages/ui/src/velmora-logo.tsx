import * as React from "react";

import { cn } from "./cn";

/** The mascot mark, one square per "#" (column x, row y). */
export const VELMORA_GRID: readonly string[] = [
  "................########",
  "..............############.",
  "............################",
  "...........#####.....#######",
  "..........######......######",
  ".........#######......#####.",
  "........########.....######.",
  "......##########.##########.",
  ".....######################.",
  "....#######################.",
  "...########################.",
  "..#########################.",
  ".##########################.",
  "##########################..",
  "##....######...######....##.",
  "##....######...######....##.",
];

const SQUARES: readonly (readonly [number, number])[] = VELMORA_GRID.flatMap((row, y) =>
  [...row].flatMap((cell, x) => (cell === "#" ? [[x, y] as const] : [])),
);

export interface VelmoraLogoProps extends React.SVGProps<SVGSVGElement> {
  /** Crisp, unsmoothed square edges. */
  crisp?: boolean;
}

export const VelmoraLogo = React.forwardRef<SVGSVGElement, VelmoraLogoProps>(
  ({ crisp = true, className, ...props }, ref) => (
    <svg
      ref={ref}
      viewBox="0 0 27 16"
      role="img"
      fill="currentColor"
      shapeRendering={crisp ? "crispEdges" : undefined}
      className={cn("inline-block", className)}
      {...props}
    >
      <title>Velmora</title>
      {SQUARES.map(([x, y]) => (
        <rect key={`${x}-${y}`} x={x} y={y} width={1} height={1} />
      ))}
    </svg>
  ),
);
VelmoraLogo.displayName = "VelmoraLogo";
