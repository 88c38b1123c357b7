// The two languages' flags, 20 × 14 px with slightly rounded corners.
import { useId } from 'react';

export function Flag({ code }: { code: string }) {
  // Several flags show at once (header, settings, the open menu): each needs its own clip id.
  const clip = `${useId()}flag-gb`;
  if (code === 'ru') {
    return (
      <svg className="flag" width="20" height="14" viewBox="0 0 20 14" aria-hidden="true">
        <rect width="20" height="14" rx="2" fill="#fff" />
        <path d="M0 4.67h20v4.66H0z" fill="#1c57a5" />
        <path d="M0 9.33h20V12a2 2 0 0 1-2 2H2a2 2 0 0 1-2-2z" fill="#d52b1e" />
        <rect width="19.5" height="13.5" x=".25" y=".25" rx="1.8" fill="none" stroke="rgba(0,0,0,.18)" strokeWidth=".5" />
      </svg>
    );
  }
  return (
    <svg className="flag" width="20" height="14" viewBox="0 0 60 42" aria-hidden="true">
      <clipPath id={clip}>
        <rect width="60" height="42" rx="6" />
      </clipPath>
      <g clipPath={`url(#${clip})`}>
        <rect width="60" height="42" fill="#012169" />
        <path d="M0 0l60 42M60 0L0 42" stroke="#fff" strokeWidth="9" />
        <path d="M0 0l60 42M60 0L0 42" stroke="#c8102e" strokeWidth="3.5" />
        <path d="M30 0v42M0 21h60" stroke="#fff" strokeWidth="13" />
        <path d="M30 0v42M0 21h60" stroke="#c8102e" strokeWidth="7.5" />
      </g>
    </svg>
  );
}
