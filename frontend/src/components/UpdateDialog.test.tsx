import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { FakeAgent, type OpOutcome } from '../bridge/fake';
import type { Release } from '../bridge/types';
import { withAgent } from '../test/render';
import { UpdateDialog } from './UpdateDialog';

const release = (patch: Partial<Release> = {}): Release => ({
  version: '2.3.0',
  notes: '# New\n- one',
  assetName: 'quillmark_2.3.0_amd64.deb',
  assetSize: 0,
  publishedAt: '2024-05-14T09:30:00Z',
  pageUrl: 'https://example.invalid/r',
  ...patch,
});

function show(r: Release, fake = new FakeAgent()) {
  const onClose = vi.fn();
  const out = withAgent(<UpdateDialog release={r} currentVersion="2.2.0" onClose={onClose} />, {}, fake);
  return { ...out, onClose };
}

/** A download the test drives: progress and the installer start come when the test says. */
function heldDownload(fake: FakeAgent) {
  let finish: (o: OpOutcome) => void = () => {};
  fake.setHandler('DownloadAndInstallUpdate', () => new Promise((r) => (finish = r)));
  return { finish: (o: OpOutcome) => finish(o) };
}

const text = () => document.querySelector('.progress-text')?.textContent ?? null;
const button = (name: string) => screen.getByRole('button', { name });

describe('update dialog', () => {
  it('shows the versions, and the size in megabytes only when known', () => {
    const { unmount } = show(release({ assetSize: 18_874_368 }));
    expect(screen.getByTestId('update-versions')).toHaveTextContent('2.2.0 → 2.3.0 · 18.0 MB');
    unmount();
    show(release({ assetSize: 0 }));
    expect(screen.getByTestId('update-versions').textContent).toBe('2.2.0 → 2.3.0');
  });

  it('renders the notes: headings, bullets, paragraphs, at most 40 lines', () => {
    const notes = ['## Changes', '', '- faster', '* safer', 'plain', ...Array.from({ length: 45 }, (_, i) => `p${i}`)].join('\n');
    show(release({ notes }));
    expect([...document.querySelectorAll('.notes h4')].map((e) => e.textContent)).toEqual(['Changes']);
    expect([...document.querySelectorAll('.notes .note-bullet')].map((e) => e.textContent)).toEqual(['• faster', '• safer']);
    expect(document.querySelectorAll('.notes p')).toHaveLength(37);
  });

  it('says so when there are no notes', () => {
    show(release({ notes: '\n  \n' }));
    expect(screen.getByText('No release notes provided.')).toBeInTheDocument();
  });

  it('follows the download from 0 % to the installer start', async () => {
    const fake = new FakeAgent();
    const dl = heldDownload(fake);
    const { onClose } = show(release(), fake);
    expect(screen.queryByRole('progressbar')).toBeNull();
    fireEvent.click(button('Update now'));
    expect(text()).toBe('Downloading… 0%');
    expect(button('Updating…')).toBeDisabled();
    act(() => fake.emit('update:progress', { percent: 57 }));
    expect(text()).toBe('Downloading… 57%');
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '57');
    act(() => fake.emit('update:progress', { percent: 100 }));
    expect(text()).toBe('Downloaded, preparing…');
    expect(button('Later')).toBeEnabled();
    act(() => fake.emit('update:installing', null));
    expect(text()).toBe('Launching the installer…');
    expect(button('Later')).toBeDisabled();
    await act(async () => {});
    await act(async () => dl.finish({ result: null }));
    expect(text()).toBe('Launching the installer…');
    expect(button('Updating…')).toBeDisabled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('a download of unknown size stays at 0 % until the installer starts', async () => {
    const fake = new FakeAgent();
    heldDownload(fake);
    show(release(), fake);
    fireEvent.click(button('Update now'));
    expect(text()).toBe('Downloading… 0%');
    act(() => fake.emit('update:installing', null));
    expect(text()).toBe('Launching the installer…');
  });

  it.each([
    [{ result: { code: 'update_install_failed', message: 'start installer: denied' } }, 'Could not start the installation'],
    [{ result: { code: 'update_no_pending', message: 'no pending update — run a check first' } }, 'Check for updates first'],
    [{ error: 'window closed' }, 'window closed'],
  ] as [OpOutcome, string][])('a failure %j shows "%s", hides the bar and allows another try', async (outcome, line) => {
    const fake = new FakeAgent();
    const dl = heldDownload(fake);
    show(release(), fake);
    fireEvent.click(button('Update now'));
    act(() => fake.emit('update:progress', { percent: 40 }));
    await act(async () => {});
    await act(async () => dl.finish(outcome));
    await waitFor(() => expect(screen.getByText(line)).toBeInTheDocument());
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(button('Update now')).toBeEnabled();
    fireEvent.click(button('Update now'));
    expect(screen.queryByText(line)).toBeNull();
  });

  it('"Later" closes; a click outside does nothing', () => {
    const { onClose } = show(release());
    fireEvent.mouseDown(screen.getByTestId('overlay'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(button('Later'));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('runs the whole flow against the fake agent after an announcement', async () => {
    vi.useFakeTimers();
    try {
      const fake = new FakeAgent();
      fake.announceUpdate();
      fake.downloadStepMs = 100;
      show(release(), fake);
      fireEvent.click(button('Update now'));
      const seen: number[] = [];
      fake.emit = ((orig) =>
        function (this: FakeAgent, ...a: Parameters<FakeAgent['emit']>) {
          if (a[0] === 'update:progress') seen.push((a[1] as { percent: number }).percent);
          return orig.apply(this, a);
        })(fake.emit);
      await act(() => vi.advanceTimersByTimeAsync(5000));
      expect(text()).toBe('Launching the installer…');
      expect(seen.at(-1)).toBe(100);
      expect(seen.every((p, i) => i === 0 || p > seen[i - 1])).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
