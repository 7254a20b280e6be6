// The persona's logo: a broken ring of seven arcs (one amber, lower left) around a rounded
// screen with an amber caret. Decorative, so hidden from assistive technology.
const RING_RADIUS = 16;
const ARC_COUNT = 7;
const GAP_DEGREES = 13;
const AMBER_ARC = 2; // the arc whose middle lies lower left (about 128 degrees)

function point(degrees: number): string {
  const radians = (degrees * Math.PI) / 180;
  return `${(20 + RING_RADIUS * Math.cos(radians)).toFixed(3)} ${(20 + RING_RADIUS * Math.sin(radians)).toFixed(3)}`;
}

const ARCS = Array.from({ length: ARC_COUNT }, (_, index) => {
  const span = 360 / ARC_COUNT;
  const start = index * span + GAP_DEGREES / 2 + 20;
  const end = (index + 1) * span - GAP_DEGREES / 2 + 20;
  return `M ${point(start)} A ${RING_RADIUS} ${RING_RADIUS} 0 0 1 ${point(end)}`;
});

export function OperatorMark({ size = 30, active = false, className = "" }: { size?: number; active?: boolean; className?: string }) {
  const classes = ["operator-mark", active ? "operator-mark--active" : "", className].filter(Boolean).join(" ");
  return (
    <svg className={classes} width={size} height={size} viewBox="0 0 40 40" aria-hidden="true" focusable="false">
      <g className="operator-mark__ring" fill="none" strokeWidth="2.2" strokeLinecap="round">
        {ARCS.map((d, index) => (
          <path key={index} d={d} className={index === AMBER_ARC ? "operator-mark__arc--amber" : "operator-mark__arc"} />
        ))}
      </g>
      <rect className="operator-mark__screen" x="11.2" y="12.7" width="17.6" height="14.6" rx="6.4" />
      <path className="operator-mark__caret" d="M17.6 16.6 L21.4 20 L17.6 23.4" fill="none" strokeWidth="2.2" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
