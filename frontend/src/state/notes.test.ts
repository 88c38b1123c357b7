import { describe, expect, it } from 'vitest';
import { megabytes, progressText, renderNotes } from './notes';

describe('release notes', () => {
  it('turns headings, bullets and paragraphs into lines, dropping blank lines', () => {
    const notes = '## What is new\n\n- first\n*   second\n   \n  ### Fixes  \nplain text\n-not a bullet\n*also not\n#\n';
    expect(renderNotes(notes)).toEqual([
      { kind: 'heading', text: 'What is new' },
      { kind: 'bullet', text: 'first' },
      { kind: 'bullet', text: 'second' },
      { kind: 'heading', text: 'Fixes' },
      { kind: 'para', text: 'plain text' },
      { kind: 'para', text: '-not a bullet' },
      { kind: 'para', text: '*also not' },
      { kind: 'heading', text: '' },
    ]);
  });

  it('keeps the first 40 non-blank lines', () => {
    const notes = Array.from({ length: 50 }, (_, i) => `line ${i + 1}\n`).join('\n');
    const lines = renderNotes(notes);
    expect(lines).toHaveLength(40);
    expect(lines[39].text).toBe('line 40');
  });

  it('gives nothing for empty or blank notes', () => {
    expect(renderNotes('')).toEqual([]);
    expect(renderNotes(' \n\r\n\t')).toEqual([]);
  });
});

describe('progress line', () => {
  it.each([
    [null, false, null],
    [0, false, { key: 'update.downloading', vars: { percent: 0 } }],
    [42, false, { key: 'update.downloading', vars: { percent: 42 } }],
    [100, false, { key: 'update.preparing' }],
    [100, true, { key: 'update.installing' }],
    [0, true, { key: 'update.installing' }],
  ])('percent %s installing %s', (percent, installing, want) => {
    expect(progressText(percent, installing)).toEqual(want);
  });

  it('writes sizes in megabytes with one decimal', () => {
    expect(megabytes(18_874_368)).toBe('18.0 MB');
    expect(megabytes(1_572_864)).toBe('1.5 MB');
  });
});
