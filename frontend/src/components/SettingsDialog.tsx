// The settings dialog: token, printer slots, cash register, language, start with the system, updates.
import { useEffect, useRef, useState } from 'react';
import { Cpu, Network, Plug, Printer as PrinterIcon, RefreshCw } from 'lucide-react';
import { useBridge } from '../bridge/context';
import type { Config, Printer, Release } from '../bridge/types';
import { useI18n, type I18n } from '../i18n/I18n';
import { paperKey } from '../state/status';
import { Dialog } from './Dialog';
import { Dropdown, type Option } from './Dropdown';
import { LanguagePicker } from './LanguagePicker';

export const BAUD_RATES = [9600, 19200, 38400, 57600, 115200];

/** A line whose words follow the page's language. */
interface Line {
  ok: boolean;
  text: (i: I18n) => string;
}

/** The stored TCP port of what was typed: digits only, anything else is 0 (which the agent refuses). */
export function portOf(text: string): number {
  const s = text.trim();
  return /^\d+$/.test(s) ? Number.parseInt(s, 10) : 0;
}

export function SettingsDialog({ onClose, onRelease }: { onClose: () => void; onRelease: (r: Release) => void }) {
  const bridge = useBridge();
  const i18n = useI18n();
  const { t, lang } = i18n;

  const [cfg, setCfg] = useState<Config | null>(null);
  const loadedToken = useRef('');
  const [portText, setPortText] = useState('');
  const [printers, setPrinters] = useState<Printer[]>([]);
  const [ports, setPorts] = useState<string[]>([]);
  const [autostart, setAutostart] = useState(false);
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<Line | null>(null);
  const [error, setError] = useState<Line | null>(null);
  const [updateLine, setUpdateLine] = useState<Line | null>(null);

  useEffect(() => {
    bridge
      .call('GetConfig')
      .then((c) => {
        loadedToken.current = c.token;
        setPortText(String(c.cash_register.tcp.port));
        setCfg(c);
      })
      .catch(() => {});
    bridge
      .call('ListPrinters')
      .then((l) => setPrinters(l ?? []))
      .catch(() => {});
    bridge
      .call('ListSerialPorts')
      .then((l) => setPorts(l ?? []))
      .catch(() => {});
    bridge
      .call('GetAutostart')
      .then((on) => setAutostart(on === true))
      .catch(() => {});
  }, [bridge]);

  if (!cfg) {
    return (
      <Dialog title={t('settings.title')} onOutside={onClose} className="settings">
        <div className="loading">{t('settings.loading')}</div>
      </Dialog>
    );
  }

  const reg = cfg.cash_register;
  const update = (f: (c: Config) => Config) => setCfg((c) => (c ? f(c) : c));
  const setReg = (patch: Partial<Config['cash_register']>) =>
    update((c) => ({ ...c, cash_register: { ...c.cash_register, ...patch } }));
  /** The copy as it goes to the agent: the page's language wins. */
  const outgoing = (): Config => ({ ...cfg, language: lang });
  const fail = (text: (i: I18n) => string): Line => ({ ok: false, text });
  const okLine = (text: (i: I18n) => string): Line => ({ ok: true, text });

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const p = await bridge.call('SaveConfig', outgoing());
      if (p) {
        setError(fail((i) => i.tErr(p)));
        return;
      }
      if (cfg.token !== loadedToken.current) {
        const q = await bridge.call('UpdateToken', cfg.token);
        if (q) {
          setError(fail((i) => i.tErr(q)));
          return;
        }
      }
      onClose();
    } catch (e) {
      setError(fail((i) => i.failText(e)));
    } finally {
      setSaving(false);
    }
  };

  // Tests run on the settings as edited: they are saved first, whatever the outcome.
  const saveQuietly = async () => {
    try {
      await bridge.call('SaveConfig', outgoing());
    } catch {
      /* the test itself reports what is wrong */
    }
  };

  const testPrint = async (label: string, printer: string) => {
    setResult(null);
    await saveQuietly();
    try {
      const p = await bridge.call('TestPrint', label);
      setResult(
        p
          ? fail((i) => i.t('settings.testPrintFailed', { error: i.tErr(p) }))
          : okLine((i) => i.t('settings.testPrintSent', { printer })),
      );
    } catch (e) {
      setResult(fail((i) => i.t('settings.testPrintFailed', { error: i.failText(e) })));
    }
  };

  const testRegister = async () => {
    setResult(null);
    await saveQuietly();
    try {
      const r = await bridge.call('TestCashRegister');
      const status = r?.status;
      if (r?.error || !status) {
        const err = r?.error;
        setResult(fail((i) => i.t('settings.testFailed', { error: i.tErr(err) })));
      } else {
        setResult(okLine((i) => i.t('settings.testOk', { paper: i.t(paperKey(status)) })));
      }
    } catch (e) {
      setResult(fail((i) => i.t('settings.testFailed', { error: i.failText(e) })));
    }
  };

  const flipAutostart = async () => {
    const before = autostart;
    setAutostart(!before);
    try {
      const p = await bridge.call('SetAutostart', !before);
      if (p) {
        setAutostart(before);
        setError(fail((i) => i.tErr(p)));
      }
    } catch (e) {
      setAutostart(before);
      setError(fail((i) => i.failText(e)));
    }
  };

  const checkUpdates = async () => {
    setUpdateLine(okLine((i) => i.t('settings.checking')));
    try {
      const r = await bridge.call('CheckForUpdates');
      if (r?.error) {
        const err = r.error;
        setUpdateLine(okLine((i) => i.t('settings.updateCheckFailed', { error: i.tErr(err) })));
      } else if (r?.release) {
        const rel = r.release;
        setUpdateLine(okLine((i) => i.t('settings.updateFound', { version: rel.version })));
        onRelease(rel);
      } else {
        setUpdateLine(okLine((i) => i.t('settings.upToDate')));
      }
    } catch (e) {
      setUpdateLine(okLine((i) => i.t('settings.updateCheckFailed', { error: i.failText(e) })));
    }
  };

  const printerOptions: Option[] = [
    { value: '', label: t('settings.notSelected') },
    ...printers.map((p) => ({ value: p.name, label: p.isDefault ? `${p.name} (${t('settings.isDefault')})` : p.name })),
  ];
  const protocolOptions: Option[] = [
    { value: '', label: t('settings.protocolNone') },
    { value: 'postnet', label: t('settings.protocolPostnet') },
    { value: 'elzab', label: t('settings.protocolElzab') },
  ];
  const comPorts = reg.com.port !== '' && !ports.includes(reg.com.port) ? [reg.com.port, ...ports] : ports;
  const isTcp = reg.type === 'tcp';

  return (
    <Dialog
      title={t('settings.title')}
      onOutside={onClose}
      className="settings"
      footer={
        <>
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            {t('settings.cancel')}
          </button>
          <button type="button" className="btn btn-primary" disabled={saving} onClick={save}>
            {saving ? t('settings.saving') : t('settings.save')}
          </button>
        </>
      }
    >
      <label className="field">
        <span className="field-label">{t('settings.token')}</span>
        <input
          className="input"
          type="password"
          autoComplete="off"
          spellCheck={false}
          value={cfg.token}
          placeholder={t('settings.tokenPlaceholder')}
          onChange={(e) => {
            const token = e.target.value;
            update((c) => ({ ...c, token }));
          }}
        />
      </label>

      <section className="group">
        <h3 className="group-title">{t('settings.printers')}</h3>
        {cfg.printers.map((slot, idx) => (
          <div className="slot-row" key={`${idx}-${slot.label}`} data-slot={slot.label}>
            <span className="slot-label">{slot.label}</span>
            <div className="slot-select">
              <Dropdown
                ariaLabel={slot.label}
                value={slot.default}
                options={printerOptions}
                onChange={(v) =>
                  update((c) => ({ ...c, printers: c.printers.map((s, j) => (j === idx ? { ...s, default: v } : s)) }))
                }
              />
            </div>
            <button
              type="button"
              className="btn btn-sm"
              disabled={slot.default === ''}
              onClick={() => testPrint(slot.label, slot.default)}
            >
              <PrinterIcon size={14} />
              {t('settings.testPrint')}
            </button>
          </div>
        ))}
      </section>

      <section className="group">
        <h3 className="group-title">{t('settings.register')}</h3>
        <div className="field">
          <span className="field-label">{t('settings.protocol')}</span>
          <Dropdown
            ariaLabel={t('settings.protocol')}
            value={reg.protocol}
            options={protocolOptions}
            onChange={(protocol) => setReg({ protocol })}
          />
          <span className="hint">{t('settings.protocolHint')}</span>
        </div>
        <div className="segmented" role="group">
          <button type="button" className={isTcp ? 'on' : ''} aria-pressed={isTcp} onClick={() => setReg({ type: 'tcp' })}>
            <Network size={15} />
            {t('settings.tcp')}
          </button>
          <button type="button" className={reg.type === 'com' ? 'on' : ''} aria-pressed={reg.type === 'com'} onClick={() => setReg({ type: 'com' })}>
            <Cpu size={15} />
            {t('settings.com')}
          </button>
        </div>
        {isTcp ? (
          <div className="row2">
            <label className="field grow">
              <span className="field-label">{t('settings.host')}</span>
              <input
                className="input"
                value={reg.tcp.host}
                spellCheck={false}
                onChange={(e) => {
                  const host = e.target.value;
                  setReg({ tcp: { ...reg.tcp, host } });
                }}
              />
            </label>
            <label className="field port">
              <span className="field-label">{t('settings.port')}</span>
              <input
                className="input"
                inputMode="numeric"
                value={portText}
                onChange={(e) => {
                  setPortText(e.target.value);
                  const port = portOf(e.target.value);
                  setReg({ tcp: { ...reg.tcp, port } });
                }}
              />
            </label>
          </div>
        ) : (
          <div className="row2">
            <div className="field grow">
              <span className="field-label">{t('settings.comPort')}</span>
              <Dropdown
                ariaLabel={t('settings.comPort')}
                value={reg.com.port}
                options={comPorts.map((p) => ({ value: p, label: p }))}
                onChange={(port) => setReg({ com: { ...reg.com, port } })}
              />
            </div>
            <div className="field grow">
              <span className="field-label">{t('settings.baudRate')}</span>
              <Dropdown
                ariaLabel={t('settings.baudRate')}
                value={String(reg.com.baudRate)}
                options={BAUD_RATES.map((b) => ({ value: String(b), label: String(b) }))}
                onChange={(v) => setReg({ com: { ...reg.com, baudRate: Number(v) } })}
              />
            </div>
          </div>
        )}
        <button type="button" className="btn btn-block" onClick={testRegister}>
          <Plug size={15} />
          {t('settings.testConnection')}
        </button>
        {result && (
          <div className={`line ${result.ok ? 'line-ok' : 'line-bad'}`} data-testid="result-line">
            {result.text(i18n)}
          </div>
        )}
        {error && (
          <div className="line line-bad" data-testid="error-line">
            {error.text(i18n)}
          </div>
        )}
      </section>

      <section className="group">
        <h3 className="group-title">{t('settings.language')}</h3>
        <LanguagePicker inField />
      </section>

      <section className="group">
        <h3 className="group-title">{t('settings.startup')}</h3>
        <div
          className="switch-row"
          role="switch"
          aria-checked={autostart}
          tabIndex={0}
          onClick={flipAutostart}
          onKeyDown={(e) => {
            if (e.key === ' ' || e.key === 'Enter') {
              e.preventDefault();
              void flipAutostart();
            }
          }}
        >
          <div>
            <div className="switch-label">{t('settings.autostart')}</div>
            <div className="hint">{t('settings.autostartHint')}</div>
          </div>
          <span className={`switch${autostart ? ' on' : ''}`} aria-hidden="true">
            <span className="knob" />
          </span>
        </div>
      </section>

      <section className="group">
        <h3 className="group-title">{t('settings.updates')}</h3>
        <div className="update-row">
          <button type="button" className="btn btn-sm" onClick={checkUpdates}>
            <RefreshCw size={14} />
            {t('settings.checkUpdates')}
          </button>
          {updateLine && (
            <span className="line line-ok" data-testid="update-line">
              {updateLine.text(i18n)}
            </span>
          )}
        </div>
      </section>
    </Dialog>
  );
}
