// Release notes as the update dialog shows them, and its progress line.

export type NoteLine = { kind: 'heading' | 'bullet' | 'para'; text: string };

export const NOTES_MAX_LINES = 40;

/** Blank lines dropped, the first 40 kept, "#" lines as headings and "- "/"* " lines as bullets. */
export function renderNotes(notes: string): NoteLine[] {
  const lines = (notes ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '')
    .slice(0, NOTES_MAX_LINES);
  return lines.map((l) => {
    if (l.startsWith('#')) return { kind: 'heading', text: l.replace(/^#+\s*/, '') };
    const bullet = /^[-*]\s+(.*)$/.exec(l);
    if (bullet) return { kind: 'bullet', text: bullet[1] };
    return { kind: 'para', text: l };
  });
}

/** The line under the progress bar, or null before a download started. */
export function progressText(percent: number | null, installing: boolean): { key: string; vars?: Record<string, number> } | null {
  if (percent === null) return null;
  if (installing) return { key: 'update.installing' };
  if (percent < 100) return { key: 'update.downloading', vars: { percent } };
  return { key: 'update.preparing' };
}

/** Bytes as megabytes with one decimal. */
export function megabytes(bytes: number): string {
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}
