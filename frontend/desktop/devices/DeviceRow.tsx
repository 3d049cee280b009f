// One paired phone in the Devices view: its name, model, platform and app version, how it is
// connected, and its rename and revoke buttons. Renaming happens in place.

import { useState, type KeyboardEvent } from 'react';
import EditOutlined from '@mui/icons-material/EditOutlined';
import PhoneAndroidOutlined from '@mui/icons-material/PhoneAndroidOutlined';
import PhoneIphoneOutlined from '@mui/icons-material/PhoneIphoneOutlined';
import RemoveModeratorOutlined from '@mui/icons-material/RemoveModeratorOutlined';
import { getLocale, t } from '../../shared/locale';
import { useToast } from '../../shared/ui';
import { NAME_LIMIT, primaryTransport, type PairedDevice } from '../network/model';
import { relativeTime, tunnelErrorMessage } from '../network/texts';
import { useTunnel } from '../network/TunnelProvider';

export interface DeviceRowProps {
  device: PairedDevice;
  onRevoke(device: PairedDevice): void;
  onError(message: string): void;
}

function TransportBadge({ device }: { device: PairedDevice }) {
  const transport = primaryTransport(device);
  return (
    <div className="mac-device-row__link">
      {transport === null ? (
        <span className="mac-device-row__offline">
          <span className="mac-dot is-idle" aria-hidden="true" />
          {t('desktop.devices.offline')}
        </span>
      ) : (
        <span className={`mac-transport is-${transport}`}>
          {t(transport === 'direct' ? 'desktop.devices.transportDirect' : 'desktop.devices.transportReserve')}
        </span>
      )}
      <span className="mac-device-row__seen">{device.connected ? t('desktop.devices.connectedNow') : relativeTime(device.lastSeenAt)}</span>
    </div>
  );
}

export function DeviceRow({ device, onRevoke, onError }: DeviceRowProps) {
  const { renameDevice } = useTunnel();
  const showToast = useToast();
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(device.name);
  const [saving, setSaving] = useState(false);
  const renameLabel = t('desktop.devices.rename', { name: device.name });
  const revokeLabel = t('desktop.devices.revoke', { name: device.name });
  const Icon = device.platform === 'android' ? PhoneAndroidOutlined : PhoneIphoneOutlined;

  const stopEditing = () => {
    setEditing(false);
    setDraft(device.name);
  };

  // Blank or unchanged names need no call.
  const save = async () => {
    const name = draft.trim();
    if (name === '' || name === device.name) {
      stopEditing();
      return;
    }
    setSaving(true);
    try {
      await renameDevice(device.id, name);
      setEditing(false);
      showToast(t('desktop.devices.renamed'), 'success');
    } catch (error) {
      onError(tunnelErrorMessage(error));
    } finally {
      setSaving(false);
    }
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      void save();
    } else if (event.key === 'Escape') {
      // The key closes the editor, not a dialog the view may sit in.
      event.preventDefault();
      event.stopPropagation();
      stopEditing();
    }
  };

  const platform = (device.platform || t('desktop.devices.device')).toLocaleUpperCase(getLocale());
  return (
    <li className={device.connected ? 'mac-device-row is-connected' : 'mac-device-row'}>
      <span className="mac-device-row__icon" aria-hidden="true">
        <Icon fontSize="inherit" />
      </span>
      <div className="mac-device-row__name">
        {editing ? (
          <form
            className="mac-device-row__rename"
            onSubmit={(event) => {
              event.preventDefault();
              void save();
            }}
          >
            <input
              className="field__control"
              value={draft}
              maxLength={NAME_LIMIT}
              aria-label={renameLabel}
              autoFocus
              disabled={saving}
              onChange={(event) => setDraft(event.target.value)}
              onKeyDown={onKey}
            />
            <button type="submit" className="btn btn-primary btn-sm" disabled={saving || draft.trim() === ''}>
              {t('desktop.action.save')}
            </button>
            <button type="button" className="btn btn-secondary btn-sm" disabled={saving} onClick={stopEditing}>
              {t('desktop.action.cancel')}
            </button>
          </form>
        ) : (
          <>
            <strong className="mac-device-row__title">{device.name}</strong>
            <span className="mac-device-row__model">{device.model || t('desktop.devices.modelMissing')}</span>
          </>
        )}
      </div>
      <div className="mac-device-row__platform">
        <span className="mac-device-row__os">{platform}</span>
        <span className="mac-device-row__app">{device.app ? t('desktop.devices.appVersion', { version: device.app }) : t('desktop.devices.appVersionMissing')}</span>
      </div>
      <TransportBadge device={device} />
      <div className="mac-device-row__actions">
        <button
          type="button"
          className="mac-tool"
          title={renameLabel}
          aria-label={renameLabel}
          disabled={editing}
          onClick={() => {
            setDraft(device.name);
            setEditing(true);
          }}
        >
          <EditOutlined fontSize="inherit" />
        </button>
        <button type="button" className="mac-tool is-danger" title={revokeLabel} aria-label={revokeLabel} onClick={() => onRevoke(device)}>
          <RemoveModeratorOutlined fontSize="inherit" />
        </button>
      </div>
    </li>
  );
}
