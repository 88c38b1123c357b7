// The wordmark: a quill drawing a line, and the product's name.
import { useId } from 'react';

export function Logo({ height = 30 }: { height?: number }) {
  // Gradient ids are unique per drawing, so two logos on one page never share one.
  const id = useId();
  const a = `${id}logo-a`;
  const b = `${id}logo-b`;
  return (
    <svg className="logo" height={height} viewBox="0 0 360 87" role="img" aria-label="Quillmark">
      <defs>
        <linearGradient id={a} x1="0" y1="1" x2="1" y2="0">
          <stop offset="0" stopColor="#8B5CF6" />
          <stop offset="1" stopColor="#D946EF" />
        </linearGradient>
        <linearGradient id={b} gradientUnits="userSpaceOnUse" x1="10" y1="0" x2="72" y2="0">
          <stop offset="0" stopColor="#8B5CF6" stopOpacity=".25" />
          <stop offset="1" stopColor="#D946EF" />
        </linearGradient>
      </defs>
      <g fill="none" strokeLinecap="round" strokeLinejoin="round">
        <path d="M22 66C30 44 46 24 72 12c-2 22-16 40-38 50" stroke={`url(#${a})`} strokeWidth="5" />
        <path d="M22 66l30-32M40 46l10 2M47 38l9 1" stroke={`url(#${a})`} strokeWidth="3.5" />
        <path d="M10 76h62" stroke={`url(#${b})`} strokeWidth="4" />
      </g>
      <text
        x="92"
        y="60"
        fontFamily="system-ui, -apple-system, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, sans-serif"
        fontSize="46"
        fontWeight="700"
        letterSpacing="-1"
        fill="#ffffff"
      >
        Quill<tspan fill="#8b98a5" fontWeight="600">mark</tspan>
      </text>
    </svg>
  );
}
