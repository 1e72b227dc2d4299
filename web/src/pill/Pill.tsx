/** The pill window's view. The capsule, its voice states and notices build on this root. */
export function Pill() {
  return (
    <div className="pointer-events-none flex h-full w-full items-end justify-center pb-3" data-view="pill">
      <div
        className="pointer-events-auto h-9 w-24 rounded-full border border-border bg-popover shadow-md"
        data-pill-hit=""
        aria-label="DuzivurOveri"
      />
    </div>
  );
}
