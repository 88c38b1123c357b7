// Confirms and clears the server's fiscal task queue.
import { useState } from 'react';
import { toast } from 'sonner';
import { useBridge } from '../bridge/context';
import { useI18n } from '../i18n/I18n';
import { Dialog } from './Dialog';

export function ClearQueueDialog({ onClose }: { onClose: () => void }) {
  const bridge = useBridge();
  const { t, tErr, failText } = useI18n();
  const [clearing, setClearing] = useState(false);

  const confirm = async () => {
    setClearing(true);
    try {
      const p = await bridge.call('ClearQueue');
      if (p) toast.error(t('action.clearQueueFailed', { error: tErr(p) }));
      else toast.success(t('action.clearQueueOk'));
    } catch (e) {
      toast.error(t('action.clearQueueFailed', { error: failText(e) }));
    }
    setClearing(false);
    onClose();
  };

  return (
    <Dialog
      title={
        <>
          <span aria-hidden="true">🗑️</span> {t('action.clearQueue')}
        </>
      }
      onOutside={clearing ? undefined : onClose}
      className="narrow"
      footer={
        <>
          <button type="button" className="btn btn-ghost" disabled={clearing} onClick={onClose}>
            {t('settings.cancel')}
          </button>
          <button type="button" className="btn btn-primary" disabled={clearing} onClick={confirm}>
            {clearing ? '…' : t('action.clearQueue')}
          </button>
        </>
      }
    >
      <p className="confirm-text">{t('action.clearQueueConfirm')}</p>
    </Dialog>
  );
}
