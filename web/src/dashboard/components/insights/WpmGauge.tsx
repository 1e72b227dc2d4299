const RADIUS = 64;
const HALF = Math.PI * RADIUS;

export function WpmGauge({ percentLabel }: { percentLabel: string }) {
  const arc = `M16 80 A${RADIUS} ${RADIUS} 0 0 1 144 80`;
  return (
    <div className="relative mx-auto mt-5 w-[160px]">
      <svg viewBox="0 0 160 92" width={160} aria-hidden="true">
        <path d={arc} fill="none" stroke="var(--vv-heat-0)" strokeWidth={13} strokeLinecap="round" />
        <path
          d={arc}
          fill="none"
          stroke="var(--vv-teal-900)"
          strokeWidth={13}
          strokeLinecap="round"
          strokeDasharray={`${HALF * 0.955} ${HALF}`}
        />
      </svg>
      <div className="absolute inset-x-0 bottom-1 text-center">
        <div className="text-[12px] text-[var(--vv-fg-soft)]">Top</div>
        <div className="text-[22px] leading-[1.25] font-semibold text-[var(--vv-fg)]">{percentLabel}</div>
      </div>
    </div>
  );
}
