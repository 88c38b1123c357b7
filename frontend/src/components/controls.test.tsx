import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { FakeAgent } from '../bridge/fake';
import { ops, withAgent } from '../test/render';
import { Dialog } from './Dialog';
import { Dropdown } from './Dropdown';
import { LanguagePicker } from './LanguagePicker';

describe('language picker', () => {
  async function picker(props = {}) {
    const fake = new FakeAgent();
    const r = withAgent(<LanguagePicker {...props} />, {}, fake);
    await act(async () => {});
    const trigger = screen.getByRole('combobox', { name: 'Language: English' });
    return { ...r, fake, trigger };
  }
  const highlighted = () => document.querySelector('.lang-item.hi')?.textContent;

  it.each(['Enter', ' ', 'ArrowDown'])('opens with %j, highlighting the current language', async (key) => {
    const { trigger } = await picker();
    fireEvent.keyDown(trigger, { key });
    expect(screen.getByRole('listbox')).toBeInTheDocument();
    expect(highlighted()).toContain('English');
    expect(screen.getByRole('option', { name: /English/ })).toHaveTextContent('✓');
  });

  it('does not open on other keys', async () => {
    const { trigger } = await picker();
    fireEvent.keyDown(trigger, { key: 'ArrowUp' });
    fireEvent.keyDown(trigger, { key: 'a' });
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('arrows move the highlight with wrap-around; Enter chooses it and tells the agent', async () => {
    const { trigger, fake } = await picker();
    fireEvent.keyDown(trigger, { key: 'Enter' });
    fireEvent.keyDown(trigger, { key: 'ArrowUp' });
    expect(highlighted()).toContain('Русский');
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    expect(highlighted()).toContain('English');
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    expect(highlighted()).toContain('Русский');
    fireEvent.keyDown(trigger, { key: 'Enter' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.getByRole('combobox', { name: 'Язык: Русский' })).toHaveTextContent('Русский');
    await waitFor(() => expect(fake.calls.filter((c) => c.op === 'SetLanguage').map((c) => c.args)).toEqual([['ru']]));
  });

  it('Space chooses the highlighted language too', async () => {
    const { trigger, fake } = await picker();
    fireEvent.keyDown(trigger, { key: ' ' });
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    fireEvent.keyDown(trigger, { key: ' ' });
    await waitFor(() => expect(ops(fake, 'SetLanguage')).toHaveLength(1));
  });

  it.each(['Escape', 'Tab'])('%s closes without changing anything', async (key) => {
    const { trigger, fake } = await picker();
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    fireEvent.keyDown(trigger, { key });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.getByRole('combobox', { name: 'Language: English' })).toBeInTheDocument();
    await act(async () => {});
    expect(ops(fake, 'SetLanguage')).toEqual([]);
  });

  it('the mouse highlights on hover, chooses on click, and a press outside closes', async () => {
    const { trigger, fake } = await picker();
    fireEvent.click(trigger);
    fireEvent.mouseEnter(screen.getByRole('option', { name: /Русский/ }));
    expect(highlighted()).toContain('Русский');
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(trigger);
    fireEvent.click(trigger);
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole('option', { name: /Русский/ }));
    expect(screen.queryByRole('listbox')).toBeNull();
    await waitFor(() => expect(ops(fake, 'SetLanguage')).toHaveLength(1));
  });

  it('switches the page even when the agent fails to store the language', async () => {
    const fake = new FakeAgent({ fail: new Set(['SetLanguage']) });
    withAgent(<LanguagePicker />, {}, fake);
    fireEvent.click(screen.getByRole('combobox', { name: 'Language: English' }));
    fireEvent.click(screen.getByRole('option', { name: /Русский/ }));
    await act(async () => {});
    expect(screen.getByRole('combobox', { name: 'Язык: Русский' })).toBeInTheDocument();
  });

  it('the compact form shows only the flag', async () => {
    await picker({ compact: true });
    expect(document.querySelector('.lang-trigger .lang-name')).toBeNull();
    expect(document.querySelector('.lang-trigger svg.flag')).not.toBeNull();
  });
});

describe('drop-down', () => {
  function Harness({ onChange = () => {}, disabled = false }: { onChange?: (v: string) => void; disabled?: boolean }) {
    const [v, setV] = useState('b');
    return (
      <div className="scroller" data-testid="scroller" style={{ overflow: 'auto' }}>
        <Dropdown
          ariaLabel="pick"
          value={v}
          disabled={disabled}
          onChange={(x) => {
            setV(x);
            onChange(x);
          }}
          options={[
            { value: 'a', label: 'Alpha' },
            { value: 'b', label: 'Beta' },
            { value: 'c', label: 'Gamma' },
          ]}
        />
        <button type="button">elsewhere</button>
      </div>
    );
  }
  const openIt = () => fireEvent.click(screen.getByRole('combobox', { name: 'pick' }));
  const menu = () => screen.queryByRole('listbox');

  it('shows the chosen label, or the placeholder when no option has the value', () => {
    const { rerender } = render(<Dropdown ariaLabel="x" value="b" onChange={() => {}} options={[{ value: 'b', label: 'Beta' }]} />);
    expect(screen.getByRole('combobox', { name: 'x' })).toHaveTextContent('Beta');
    rerender(<Dropdown ariaLabel="x" value="zz" onChange={() => {}} options={[{ value: 'b', label: 'Beta' }]} />);
    expect(screen.getByRole('combobox', { name: 'x' })).toHaveTextContent('—');
    rerender(<Dropdown ariaLabel="x" value="zz" placeholder="pick one" onChange={() => {}} options={[]} />);
    expect(screen.getByRole('combobox', { name: 'x' })).toHaveTextContent('pick one');
  });

  it('a press on an option chooses it and closes; the chosen one is marked', () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    openIt();
    expect(screen.getByRole('option', { name: 'Beta' })).toHaveAttribute('aria-selected', 'true');
    fireEvent.mouseDown(screen.getByRole('option', { name: 'Gamma' }));
    expect(onChange).toHaveBeenCalledWith('c');
    expect(menu()).toBeNull();
    expect(screen.getByRole('combobox', { name: 'pick' })).toHaveTextContent('Gamma');
  });

  it.each([
    ['a press outside', () => fireEvent.mouseDown(screen.getByRole('button', { name: 'elsewhere' }))],
    ['Escape', () => fireEvent.keyDown(document.body, { key: 'Escape' })],
    ['scrolling the page', () => fireEvent.scroll(window)],
    ['scrolling a container', () => fireEvent.scroll(screen.getByTestId('scroller'))],
    ['a second click on the button', () => openIt()],
  ])('%s closes the menu without a choice', (_, act) => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    openIt();
    expect(menu()).not.toBeNull();
    act();
    expect(menu()).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });

  it('the menu may scroll its own list without closing', () => {
    render(<Harness />);
    openIt();
    fireEvent.scroll(menu()!);
    expect(menu()).not.toBeNull();
    fireEvent.mouseDown(screen.getByRole('option', { name: 'Alpha' }));
    expect(menu()).toBeNull();
  });

  it('a disabled drop-down does not open', () => {
    render(<Harness disabled />);
    openIt();
    expect(menu()).toBeNull();
  });

  it('draws the menu in the document body, 4 px below the button and exactly as wide', () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
      top: 60, bottom: 98, left: 30, right: 270, width: 240, height: 38, x: 30, y: 60, toJSON: () => ({}),
    } as DOMRect);
    render(<Harness />);
    openIt();
    const m = menu()!;
    expect(m.parentElement).toBe(document.body);
    expect([m.style.top, m.style.left, m.style.width]).toEqual(['102px', '30px', '240px']);
  });
});

describe('drop-down by keyboard', () => {
  const printers = ['HP LaserJet Pro', 'Zebra ZD421', 'Zebra ZD420', 'QM_PDF'];
  function Pick({ onChange }: { onChange: (v: string) => void }) {
    const [v, setV] = useState('Zebra ZD421');
    return (
      <Dropdown
        ariaLabel="printer"
        value={v}
        onChange={(x) => {
          setV(x);
          onChange(x);
        }}
        options={printers.map((p) => ({ value: p, label: p }))}
      />
    );
  }
  const box = () => screen.getByRole('combobox', { name: 'printer' });
  const key = (k: string) => fireEvent.keyDown(box(), { key: k });
  const highlighted = () => {
    const id = box().getAttribute('aria-activedescendant');
    return id ? document.getElementById(id)?.textContent : null;
  };

  it('arrows, Home and End move the highlight without wrapping; Enter chooses; the box points at the highlight', () => {
    const onChange = vi.fn();
    render(<Pick onChange={onChange} />);
    expect(box()).toHaveAttribute('aria-expanded', 'false');
    expect(box()).not.toHaveAttribute('aria-activedescendant');
    key('ArrowDown');
    expect(box()).toHaveAttribute('aria-expanded', 'true');
    expect(box()).toHaveAttribute('aria-controls', screen.getByRole('listbox').id);
    expect(highlighted()).toBe('Zebra ZD421');
    key('ArrowDown');
    key('ArrowDown');
    key('ArrowDown');
    expect(highlighted()).toBe('QM_PDF');
    key('Home');
    expect(highlighted()).toBe('HP LaserJet Pro');
    key('ArrowUp');
    expect(highlighted()).toBe('HP LaserJet Pro');
    key('End');
    key('ArrowUp');
    expect(highlighted()).toBe('Zebra ZD420');
    key('Enter');
    expect(onChange).toHaveBeenCalledWith('Zebra ZD420');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(box()).toHaveTextContent('Zebra ZD420');
  });

  it('type-ahead: letters typed together search together, a repeated letter steps through, a pause starts over', () => {
    vi.useFakeTimers();
    try {
      const onChange = vi.fn();
      render(<Pick onChange={onChange} />);
      key('Enter');
      key('z');
      expect(highlighted()).toBe('Zebra ZD420');
      key('z');
      expect(highlighted()).toBe('Zebra ZD421');
      vi.advanceTimersByTime(600);
      key('q');
      key('m');
      expect(highlighted()).toBe('QM_PDF');
      vi.advanceTimersByTime(600);
      for (const c of 'zebra zd420') key(c);
      expect(highlighted()).toBe('Zebra ZD420');
      expect(onChange).not.toHaveBeenCalled();
      vi.advanceTimersByTime(600);
      key(' ');
      expect(onChange).toHaveBeenCalledWith('Zebra ZD420');
    } finally {
      vi.useRealTimers();
    }
  });

  it('Tab closes without a choice', () => {
    const onChange = vi.fn();
    render(<Pick onChange={onChange} />);
    key('ArrowUp');
    key('ArrowUp');
    key('Tab');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('dialogs', () => {
  function Opener({ outside }: { outside?: () => void }) {
    const [open, setOpen] = useState(false);
    const [lang, setLang] = useState('a');
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          open
        </button>
        {open && (
          <Dialog
            title="Pick things"
            onOutside={outside ? () => (outside(), setOpen(false)) : undefined}
            footer={
              <button type="button" onClick={() => setOpen(false)}>
                done
              </button>
            }
          >
            <input aria-label="first field" />
            <Dropdown ariaLabel="kind" value={lang} onChange={setLang} options={[{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }]} />
            <LanguagePicker inField />
          </Dialog>
        )}
      </>
    );
  }
  const openDialog = async (outside?: () => void) => {
    withAgent(<Opener outside={outside} />);
    await act(async () => {});
    const opener = screen.getByRole('button', { name: 'open' });
    opener.focus();
    fireEvent.click(opener);
    return opener;
  };

  it('is named by its title, takes the focus, keeps Tab inside and gives the focus back when it closes', async () => {
    const opener = await openDialog();
    const dialog = screen.getByRole('dialog', { name: 'Pick things' });
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    const first = screen.getByRole('textbox', { name: 'first field' });
    const last = screen.getByRole('button', { name: 'done' });
    expect(first).toHaveFocus();
    fireEvent.keyDown(first, { key: 'Tab', shiftKey: true });
    expect(last).toHaveFocus();
    fireEvent.keyDown(last, { key: 'Tab' });
    expect(first).toHaveFocus();
    fireEvent.click(last);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(opener).toHaveFocus();
  });

  it('Escape does what a click outside does, and nothing where a click outside does nothing', async () => {
    await openDialog();
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'first field' }), { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    cleanup();
    const outside = vi.fn();
    const opener = await openDialog(outside);
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'first field' }), { key: 'Escape' });
    expect(outside).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(opener).toHaveFocus();
  });

  it.each([
    ['drop-down', () => screen.getByRole('combobox', { name: 'kind' })],
    ['language picker', () => screen.getByRole('combobox', { name: 'Language: English' })],
  ])('dismissing an open %s by Escape or a press outside leaves the dialog open', async (_, trigger) => {
    const outside = vi.fn();
    await openDialog(outside);
    fireEvent.click(trigger());
    expect(screen.getByRole('listbox')).toBeInTheDocument();
    fireEvent.keyDown(trigger(), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(trigger());
    fireEvent.mouseDown(screen.getByTestId('overlay'));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(outside).not.toHaveBeenCalled();
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    fireEvent.keyDown(trigger(), { key: 'Escape' });
    expect(outside).toHaveBeenCalledTimes(1);
  });
});
