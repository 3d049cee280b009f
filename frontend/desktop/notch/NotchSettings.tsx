// The usage bar's block in Preferences: how the bar shows, which accounts it shows and in which
// order, their nicknames and alerts, the two band limits and the reset time's form. It edits the
// overlay's draft only; the overlay saves it, and applies a new visibility at once.

import type { ReactNode } from 'react';
import ArrowDownward from '@mui/icons-material/ArrowDownward';
import ArrowUpward from '@mui/icons-material/ArrowUpward';
import { useLocaleState } from '../../shared/locale/react';
import { Segmented } from '../../shared/ui';
import { providerName } from './format';
import type { UsageProfile } from './panel';
import {
  NEW_PROFILE_PREFERENCE,
  NOTCH_VISIBILITIES,
  RESET_TIME_FORMATS,
  hiddenAsDuplicate,
  moveProfile,
  settingsOrder,
  type NotchAlerts,
  type NotchPreferences,
  type NotchVisibility,
  type ProfilePreference,
} from './prefs';

const BAND_CHOICES = [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9] as const;
const ALIAS_MAX_LENGTH = 24;

export interface NotchSettingsProps {
  value: NotchPreferences;
  profiles: readonly UsageProfile[];
  onChange(next: NotchPreferences): void;
  onVisibility(visibility: NotchVisibility): void;
  disabled?: boolean;
}

const folderOf = (path: string | null) => (path ?? '').split(/[/\\]/).filter(Boolean).pop() ?? '';
const percentLabel = (value: number) => `${Math.round(value * 100)}%`;

function Row({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <div className="notch-prefs__row">
      <div className="notch-prefs__text">
        <div className="notch-prefs__title">{title}</div>
        {description && <div className="notch-prefs__description">{description}</div>}
      </div>
      <div className="notch-prefs__control">{children}</div>
    </div>
  );
}

function BandSelect({ label, value, onPick, disabled }: { label: string; value: number; onPick(value: number): void; disabled: boolean }) {
  // A stored limit that is not one of the choices is still shown as it is.
  const choices = (BAND_CHOICES as readonly number[]).includes(value) ? BAND_CHOICES : [...BAND_CHOICES, value].sort((a, b) => a - b);
  return (
    <select className="field__control field__control--select notch-prefs__select" aria-label={label} value={String(value)} disabled={disabled} onChange={(event) => onPick(Number(event.target.value))}>
      {choices.map((choice) => (
        <option key={choice} value={String(choice)}>
          {percentLabel(choice)}
        </option>
      ))}
    </select>
  );
}

function ProfileRow(props: {
  profile: UsageProfile;
  preference: ProfilePreference;
  hidden: boolean;
  first: boolean;
  last: boolean;
  disabled: boolean;
  onChange(change: Partial<ProfilePreference>): void;
  onMove(step: -1 | 1): void;
}) {
  const { t } = useLocaleState();
  const { profile, preference, hidden, first, last, disabled, onChange, onMove } = props;
  const name = preference.alias ?? profile.label;
  return (
    <div className={hidden ? 'notch-prefs__profile is-hidden' : 'notch-prefs__profile'}>
      <div className="notch-prefs__identity">
        <span className={`notch-prefs__tag is-${profile.provider}`}>{providerName(profile.provider)}</span>
        <span className="notch-prefs__name">{name}</span>
        {/* A folder hidden as a duplicate comes back only with a nickname; the note says so. */}
        <input
          type="checkbox"
          className="mac-switch"
          aria-label={t('desktop.notch.prefs.showRing', { profile: name })}
          checked={preference.enabled && !hidden}
          disabled={disabled || hidden}
          onChange={(event) => onChange({ enabled: event.target.checked })}
        />
      </div>
      <div className="notch-prefs__where">
        <span>{profile.account ?? t('desktop.notch.prefs.noAccount')}</span>
        <span className="notch-prefs__folder">{folderOf(profile.configDir)}</span>
      </div>
      <div className="notch-prefs__edit">
        <input
          // Drawn again when the draft's alias changes from outside, such as a reset of the draft.
          key={preference.alias ?? ''}
          className="field__control notch-prefs__alias"
          type="text"
          placeholder={t('desktop.notch.prefs.alias')}
          aria-label={t('desktop.notch.prefs.aliasOf')}
          maxLength={ALIAS_MAX_LENGTH}
          defaultValue={preference.alias ?? ''}
          disabled={disabled}
          onBlur={(event) => {
            const alias = event.target.value.trim();
            if ((alias === '' ? null : alias) !== preference.alias) onChange({ alias: alias === '' ? null : alias });
          }}
        />
        <button
          type="button"
          className={preference.muted ? 'btn btn-sm btn-quiet notch-prefs__mute is-muted' : 'btn btn-sm btn-quiet notch-prefs__mute'}
          title={t(preference.muted ? 'desktop.notch.prefs.unmuteTitle' : 'desktop.notch.prefs.muteTitle')}
          aria-pressed={preference.muted}
          disabled={disabled}
          onClick={() => onChange({ muted: !preference.muted })}
        >
          {t(preference.muted ? 'desktop.notch.prefs.muted' : 'desktop.notch.prefs.alerting')}
        </button>
        <button type="button" className="mac-tool notch-prefs__move" title={t('desktop.notch.prefs.moveUp')} aria-label={t('desktop.notch.prefs.moveUp')} disabled={disabled || first} onClick={() => onMove(-1)}>
          <ArrowUpward fontSize="inherit" />
        </button>
        <button type="button" className="mac-tool notch-prefs__move" title={t('desktop.notch.prefs.moveDown')} aria-label={t('desktop.notch.prefs.moveDown')} disabled={disabled || last} onClick={() => onMove(1)}>
          <ArrowDownward fontSize="inherit" />
        </button>
      </div>
      {hidden && <div className="notch-prefs__note">{t('desktop.notch.prefs.duplicateNote')}</div>}
    </div>
  );
}

export function NotchSettings({ value, profiles, onChange, onVisibility, disabled = false }: NotchSettingsProps) {
  const { t } = useLocaleState();
  const ordered = settingsOrder(profiles, value.order);
  const ids = ordered.map((profile) => profile.id);
  const changeProfile = (id: string, change: Partial<ProfilePreference>) =>
    onChange({ ...value, profiles: { ...value.profiles, [id]: { ...NEW_PROFILE_PREFERENCE, ...value.profiles[id], ...change } } });
  const move = (id: string, step: -1 | 1) => {
    const moved = moveProfile(ids, id, step);
    if (moved !== ids) onChange({ ...value, order: [...moved] });
  };
  const alert = (name: keyof NotchAlerts, on: boolean) => onChange({ ...value, alerts: { ...value.alerts, [name]: on } });
  const alerts: { name: keyof NotchAlerts; key: string }[] = [
    { name: 'threshold', key: 'desktop.notch.prefs.alertThreshold' },
    { name: 'limitReached', key: 'desktop.notch.prefs.alertLimit' },
    { name: 'reset', key: 'desktop.notch.prefs.alertReset' },
  ];

  return (
    <div className="notch-prefs">
      <Row title={t('desktop.notch.prefs.bar')} description={t('desktop.notch.prefs.barDescription')}>
        <Segmented
          label={t('desktop.notch.prefs.bar')}
          options={NOTCH_VISIBILITIES.map((word) => ({ value: word, label: t(`desktop.notch.prefs.visibility.${word}`) }))}
          value={value.visibility}
          onPick={onVisibility}
          disabled={disabled}
        />
      </Row>

      <div className="notch-prefs__heading">
        <div className="notch-prefs__title">{t('desktop.notch.prefs.profiles')}</div>
        <div className="notch-prefs__description">{t('desktop.notch.prefs.profilesDescription')}</div>
      </div>
      {ordered.length === 0 ? (
        <div className="notch-prefs__empty">{t('desktop.notch.prefs.noProfiles')}</div>
      ) : (
        <div className="notch-prefs__profiles">
          {ordered.map((profile, index) => (
            <ProfileRow
              key={profile.id}
              profile={profile}
              preference={value.profiles[profile.id] ?? NEW_PROFILE_PREFERENCE}
              hidden={hiddenAsDuplicate(profile, value)}
              first={index === 0}
              last={index === ordered.length - 1}
              disabled={disabled}
              onChange={(change) => changeProfile(profile.id, change)}
              onMove={(step) => move(profile.id, step)}
            />
          ))}
        </div>
      )}

      <div className="notch-prefs__heading">
        <div className="notch-prefs__title">{t('desktop.notch.prefs.reading')}</div>
      </div>
      <Row title={t('desktop.notch.prefs.watch')} description={t('desktop.notch.prefs.watchDescription')}>
        <BandSelect label={t('desktop.notch.prefs.watch')} value={value.watchLimit} onPick={(watchLimit) => onChange({ ...value, watchLimit })} disabled={disabled} />
      </Row>
      <Row title={t('desktop.notch.prefs.critical')} description={t('desktop.notch.prefs.criticalDescription')}>
        <BandSelect label={t('desktop.notch.prefs.critical')} value={value.criticalLimit} onPick={(criticalLimit) => onChange({ ...value, criticalLimit })} disabled={disabled} />
      </Row>
      <Row title={t('desktop.notch.prefs.resetFormat')} description={t('desktop.notch.prefs.resetFormatDescription')}>
        <Segmented
          label={t('desktop.notch.prefs.resetFormat')}
          options={RESET_TIME_FORMATS.map((format) => ({ value: format, label: t(`desktop.notch.prefs.resetFormat.${format}`) }))}
          value={value.resetTimeFormat}
          onPick={(resetTimeFormat) => onChange({ ...value, resetTimeFormat })}
          disabled={disabled}
        />
      </Row>

      <div className="notch-prefs__heading">
        <div className="notch-prefs__title">{t('desktop.notch.prefs.alerts')}</div>
        <div className="notch-prefs__description">{t('desktop.notch.prefs.alertsDescription')}</div>
      </div>
      {alerts.map(({ name, key }) => (
        <Row key={name} title={t(key)} description={t(`${key}Description`)}>
          <input type="checkbox" className="mac-switch" aria-label={t(`${key}Label`)} checked={value.alerts[name]} disabled={disabled} onChange={(event) => alert(name, event.target.checked)} />
        </Row>
      ))}
    </div>
  );
}
