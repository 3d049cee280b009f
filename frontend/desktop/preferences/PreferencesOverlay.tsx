// The Preferences dialog: loads the stored record each time it opens, edits a copy of it (the
// draft), previews the appearance and the usage bar's visibility at once, and writes everything in
// one `set_preferences` when saved. Cancel puts the previews back; the language switches at once
// and stays.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import Button from '@mui/material/Button';
import { invoke, isNativeWindow, pickFile, pickFolder, platform } from '../../shared/native';
import { LOCALES } from '../../shared/locale';
import { useLocaleState } from '../../shared/locale/react';
import { DialogFrame, Segmented, useAppearance, useToast } from '../../shared/ui';
import { AgentProfilePicker } from '../../terminais/view/AgentProfilePicker';
import { AccessCard } from '../network/AccessCard';
import { NAME_LIMIT, isRecord } from '../network/model';
import { useTunnel } from '../network/TunnelProvider';
import { readUsageProfiles, type UsageProfile } from '../notch/panel';
import type { NotchPreferences } from '../notch/prefs';
import { NotchSettings } from '../notch/NotchSettings';
import { notchStore } from '../notch/store';
import {
  APPEARANCE_CHOICES,
  argumentTexts,
  errorText,
  homeShortened,
  normalisePreferencesForm,
  normalisePreferencesForSave,
  pageDefaults,
  platformPreferenceTexts,
  preferencesChanged,
  previewsToRestore,
  savedForm,
  type Preferences,
  type ShellInfo,
} from './model';
import { UpdaterPanel } from './UpdaterPanel';

export interface PreferencesOverlayProps {
  open: boolean;
  section: string | null;
  onClose(): void;
}

interface AppPaths {
  preferences: string;
  data: string;
  logs: string;
}

const LANGUAGE_LABELS: Readonly<Record<string, string>> = { 'pt-BR': 'language.portuguese', en: 'language.english', es: 'language.spanish' };

function readPaths(value: unknown): AppPaths | null {
  if (!isRecord(value)) return null;
  const { preferences, data, logs } = value;
  return typeof preferences === 'string' && typeof data === 'string' && typeof logs === 'string' ? { preferences, data, logs } : null;
}

function readShell(value: unknown): ShellInfo | null {
  if (!isRecord(value) || typeof value.path !== 'string' || value.path === '') return null;
  const flavor = value.flavor === 'powershell' || value.flavor === 'cmd' ? value.flavor : 'posix';
  return { path: value.path, args: Array.isArray(value.args) ? value.args.map(String) : [], flavor };
}

function Row({ title, description, wide = false, children }: { title: string; description?: string; wide?: boolean; children: ReactNode }) {
  return (
    <div className={wide ? 'mac-prefs__row mac-prefs__row--wide' : 'mac-prefs__row'}>
      <div className="mac-prefs__text">
        <div className="mac-prefs__title">{title}</div>
        {description && <div className="mac-prefs__description">{description}</div>}
      </div>
      <div className="mac-prefs__control">{children}</div>
    </div>
  );
}

function Section({ id, title, children }: { id?: string; title: string; children: ReactNode }) {
  return (
    <section id={id} className="mac-prefs__section" aria-label={title}>
      <h3 className="mac-prefs__heading">{title}</h3>
      {children}
    </section>
  );
}

const linesOf = (text: string): string[] => text.split(/\r?\n/);

export function PreferencesOverlay({ open, section, onClose }: PreferencesOverlayProps) {
  const { t, locale, setLocale } = useLocaleState();
  const appearance = useAppearance();
  const showToast = useToast();
  const tunnel = useTunnel();
  const native = isNativeWindow();
  const os = platform().os;
  const texts = platformPreferenceTexts(os, t('desktop.preferences.executable'));

  const [draft, setDraft] = useState<Preferences | null>(null);
  const [snapshot, setSnapshot] = useState('');
  const [shell, setShell] = useState<ShellInfo | null>(null);
  const [paths, setPaths] = useState<AppPaths | null>(null);
  const [profiles, setProfiles] = useState<readonly UsageProfile[]>([]);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [installingHook, setInstallingHook] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const loadSeq = useRef(0);
  const scrolledFor = useRef<number>(-1);

  useEffect(() => {
    if (!open) {
      loadSeq.current += 1;
      return;
    }
    const seq = ++loadSeq.current;
    setLoading(true);
    setError(null);
    const load = async () => {
      if (!native) {
        return { record: { ...pageDefaults(), network: tunnel.preferences ?? pageDefaults().network }, shell: null, paths: null, notch: null };
      }
      const [record, shellAnswer, pathsAnswer, notchAnswer] = await Promise.all([
        invoke('get_preferences'),
        invoke('app_shell').catch(() => null),
        invoke('app_paths').catch(() => null),
        notchStore.state().catch(() => null),
      ]);
      return { record, shell: shellAnswer, paths: pathsAnswer, notch: notchAnswer };
    };
    load().then(
      (loaded) => {
        if (seq !== loadSeq.current) return;
        const notch = isRecord(loaded.notch) ? loaded.notch : null;
        const record: Record<string, unknown> = { ...(isRecord(loaded.record) ? loaded.record : {}), appearance: appearance.mode };
        if (notch && isRecord(notch.prefs)) record.notch = notch.prefs;
        const form = normalisePreferencesForm(record);
        setDraft(form);
        setSnapshot(savedForm(form));
        setShell(readShell(loaded.shell));
        setPaths(readPaths(loaded.paths));
        setProfiles(notch && Array.isArray(notch.allProfiles) ? readUsageProfiles(notch.allProfiles) : []);
        setLoading(false);
      },
      (failure: unknown) => {
        if (seq !== loadSeq.current) return;
        setError(t('desktop.preferences.loadError', { error: errorText(failure, t('desktop.common.unknownError')) }));
        setLoading(false);
      },
    );
    // The answers belong to this opening only; a later one (or closing) drops them.
  }, [open]);

  // Opening at a section scrolls there once that opening's record is shown.
  useEffect(() => {
    if (!open || loading || !draft || !section || scrolledFor.current === loadSeq.current) return;
    scrolledFor.current = loadSeq.current;
    document.getElementById(`prefs-${section}`)?.scrollIntoView({ block: 'start' });
  }, [open, loading, draft, section]);

  const changed = draft !== null && preferencesChanged(draft, snapshot);
  const edit = (change: (current: Preferences) => Preferences) => setDraft((current) => (current ? change(current) : current));
  const editTerminal = (change: Partial<Preferences['terminal']>) => edit((current) => ({ ...current, terminal: { ...current.terminal, ...change } }));
  const editNetwork = (change: Partial<Preferences['network']>) => edit((current) => ({ ...current, network: { ...current.network, ...change } }));

  const savedRecord = (): Preferences | null => (snapshot ? (JSON.parse(snapshot) as Preferences) : null);

  const cancel = () => {
    const restore = previewsToRestore(draft, snapshot);
    if (restore.appearance) appearance.setMode(restore.appearance);
    if (native && restore.visibility) void notchStore.setVisibility(restore.visibility).catch(() => undefined);
    onClose();
  };

  const pickAppearance = (mode: Preferences['appearance']) => {
    appearance.setMode(mode);
    edit((current) => ({ ...current, appearance: mode }));
  };

  const previewVisibility = (visibility: NotchPreferences['visibility']) => {
    if (native) void notchStore.setVisibility(visibility).catch(() => undefined);
    edit((current) => ({ ...current, notch: { ...current.notch, visibility } }));
  };

  const save = async () => {
    if (!draft) return;
    const next = normalisePreferencesForSave(draft);
    if (next.projectRoots.length === 0) {
      setError(t('desktop.preferences.projectRequired'));
      return;
    }
    const before = savedRecord();
    setSaving(true);
    setError(null);
    try {
      const answer = native ? await invoke('set_preferences', { next }) : next;
      const saved = normalisePreferencesForm(isRecord(answer) ? answer : next);
      setDraft(saved);
      setSnapshot(savedForm(saved));
      appearance.setMode(saved.appearance);
      const after = normalisePreferencesForSave(saved);
      if (JSON.stringify(after.network) !== JSON.stringify(before?.network)) {
        void Promise.resolve(tunnel.applyNetworkPreferences(after.network)).catch(() => undefined);
      }
      const notchChanged = JSON.stringify(after.notch) !== JSON.stringify(before?.notch);
      showToast(native ? t('desktop.preferences.saved') : t('desktop.preferences.previewUpdated'), 'success');
      if (native && notchChanged) {
        notchStore.setPrefs(after.notch).catch((failure: unknown) =>
          showToast(t('desktop.preferences.saveError', { error: errorText(failure, t('desktop.common.unknownError')) }), 'warning'),
        );
      }
    } catch (failure) {
      setError(t('desktop.preferences.saveError', { error: errorText(failure, t('desktop.common.unknownError')) }));
    } finally {
      setSaving(false);
    }
  };

  const addFolder = async () => {
    const chosen = await pickFolder({ title: t('desktop.preferences.addProjectFolder'), defaultPath: draft?.projectRoots[0] }).catch(() => null);
    if (!chosen) return;
    edit((current) => ({ ...current, projectRoots: [...new Set([...current.projectRoots, chosen].map((path) => path.trim()).filter(Boolean))] }));
  };

  const chooseChromium = async () => {
    const options: Record<string, unknown> = { title: t('desktop.preferences.chooseChromium'), defaultPath: draft?.devBrowser.chromiumPath ?? undefined };
    if (texts.chromiumFilters) options.filters = texts.chromiumFilters;
    const chosen = await pickFile(options).catch(() => null);
    if (chosen) edit((current) => ({ ...current, devBrowser: { ...current.devBrowser, chromiumPath: chosen } }));
  };

  const installHook = async () => {
    setInstallingHook(true);
    try {
      const answer = await invoke('ai_install_claude_hook');
      const count = isRecord(answer) && typeof answer.installed === 'number' ? answer.installed : 0;
      if (count > 0) showToast(t('desktop.preferences.claudeHookDone', { count: count.toLocaleString(locale) }), 'success');
      else showToast(t('desktop.preferences.claudeHookNone'), 'warning');
    } catch (failure) {
      showToast(t('desktop.preferences.claudeHookFailed', { error: errorText(failure, t('desktop.common.unknownError')) }), 'warning');
    } finally {
      setInstallingHook(false);
    }
  };

  // The picker reloads on its own; the new account shows once it does.
  const createAccount = (agent: string) => {
    const answer = window.prompt(t('terminal.profiles.createDescription'), '');
    const name = answer?.trim() ?? '';
    if (name === '') return;
    invoke('agent_profile_create', { agent, name }).then(
      () => showToast(t('terminal.profiles.created', { name }), 'success'),
      (failure: unknown) => showToast(errorText(failure, t('desktop.common.unknownError')), 'warning'),
    );
  };

  const reveal = (path: string) => {
    invoke('fs_reveal', { path }).catch((failure: unknown) =>
      showToast(t('desktop.preferences.openError', { error: errorText(failure, t('desktop.common.unknownError')) }), 'warning'),
    );
  };

  const leaveFor = (event: string) => {
    cancel();
    window.dispatchEvent(new CustomEvent(event));
  };

  const args = argumentTexts(shell?.flavor ?? platform().defaultShellFlavor, os);
  const home = platform().home;
  const locations: { key: string; path: string }[] = [
    { key: 'desktop.preferences.filePreferences', path: paths?.preferences ?? texts.defaultLocations.preferences },
    { key: 'desktop.preferences.fileData', path: paths?.data ?? texts.defaultLocations.data },
    { key: 'desktop.preferences.fileLogs', path: paths?.logs ?? texts.defaultLocations.logs },
  ];

  const footer = draft && (
    <>
      <Button variant="text" color="inherit" disabled={saving} onClick={cancel}>
        {t('desktop.action.cancel')}
      </Button>
      <Button variant="contained" disabled={!changed || saving} onClick={() => void save()}>
        {saving ? t('desktop.preferences.saving') : t('desktop.preferences.saveChanges')}
      </Button>
    </>
  );

  return (
    <DialogFrame open={open} title={t('desktop.preferences.title')} onClose={cancel} footer={footer || undefined} maxWidth="md">
      <div className="mac-prefs" data-overlay="preferences" data-section={section ?? undefined}>
        {loading && <p className="mac-prefs__note">{t('desktop.preferences.loading')}</p>}
        {!native && <p className="mac-prefs__note">{t('desktop.preferences.previewNote')}</p>}
        {draft && (
          <>
            <Section title={t('desktop.preferences.appearance')}>
              <Row title={t('desktop.preferences.windowTheme')} description={t('desktop.preferences.windowThemeDescription')}>
                <Segmented
                  label={t('desktop.preferences.windowTheme')}
                  value={draft.appearance}
                  options={APPEARANCE_CHOICES.map((mode) => ({ value: mode, label: t(`desktop.appearance.${mode}Short`) }))}
                  onPick={pickAppearance}
                />
              </Row>
              <Row title={t('language.label')} description={t('desktop.preferences.languageDescription')}>
                <Segmented label={t('language.label')} value={locale} options={LOCALES.map((tag) => ({ value: tag, label: t(LANGUAGE_LABELS[tag] ?? tag) }))} onPick={(tag) => setLocale(tag)} />
              </Row>
            </Section>

            <Section title={t('desktop.preferences.terminal')}>
              <Row title="Shell" description={shell ? t('desktop.preferences.detected', { path: shell.path }) : t(texts.shellDescriptionKey)}>
                <input
                  className="field__control"
                  aria-label={t('desktop.preferences.shellPath')}
                  value={draft.terminal.shell ?? ''}
                  placeholder={shell?.path ?? texts.shellPlaceholder}
                  onChange={(event) => editTerminal({ shell: event.target.value === '' ? null : event.target.value })}
                />
              </Row>
              <Row title={t('desktop.preferences.arguments')} description={t(args.descriptionKey)} wide>
                <textarea
                  className="field__control"
                  rows={2}
                  aria-label={t('desktop.preferences.shellArguments')}
                  value={draft.terminal.args.join('\n')}
                  placeholder={args.placeholder}
                  onChange={(event) => editTerminal({ args: event.target.value === '' ? [] : linesOf(event.target.value) })}
                />
              </Row>
              {texts.terminalLanguage && (
                <Row title={t('language.label')} description={t('desktop.preferences.systemLanguage')}>
                  <input
                    className="field__control"
                    aria-label={t('desktop.preferences.terminalLanguage')}
                    value={draft.terminal.lang ?? ''}
                    placeholder={texts.languagePlaceholder}
                    onChange={(event) => editTerminal({ lang: event.target.value === '' ? null : event.target.value })}
                  />
                </Row>
              )}
              <Row title={t('desktop.preferences.pathPrefixes')} description={t(texts.pathPrefixKey)} wide>
                <textarea
                  className="field__control"
                  rows={2}
                  aria-label={t('desktop.preferences.pathPrefixes')}
                  value={draft.terminal.pathPrefix.join('\n')}
                  placeholder={texts.pathPrefixPlaceholder}
                  onChange={(event) => editTerminal({ pathPrefix: event.target.value === '' ? [] : linesOf(event.target.value) })}
                />
              </Row>
              {native && (
                <Row title={t('desktop.preferences.claudeHook')} description={t('desktop.preferences.claudeHookDescription')}>
                  <Button variant="outlined" size="small" disabled={installingHook} onClick={() => void installHook()}>
                    {installingHook ? t('desktop.preferences.claudeHookInstalling') : t('desktop.preferences.claudeHookInstall')}
                  </Button>
                </Row>
              )}
            </Section>

            <Section title={t('desktop.preferences.projects')}>
              <p className="mac-prefs__note">{t('desktop.preferences.projectsDescription')}</p>
              <ul className="mac-prefs__folders" aria-label={t('desktop.preferences.projectFolders')}>
                {draft.projectRoots.map((path, index) => (
                  <li key={`${index}:${path}`} className="mac-prefs__folder">
                    <span className="mac-prefs__path" title={path}>
                      {path}
                    </span>
                    <Button
                      size="small"
                      color="inherit"
                      aria-label={`${t('desktop.preferences.removePath')}: ${path}`}
                      disabled={draft.projectRoots.length <= 1}
                      onClick={() => edit((current) => ({ ...current, projectRoots: current.projectRoots.filter((entry) => entry !== path) }))}
                    >
                      {t('desktop.action.remove')}
                    </Button>
                  </li>
                ))}
              </ul>
              <Button variant="outlined" size="small" onClick={() => void addFolder()}>
                {t('desktop.preferences.addFolder')}
              </Button>
            </Section>

            <Section title={t('desktop.preferences.network')}>
              <p className="mac-prefs__note">{t('desktop.preferences.networkDescription')}</p>
              <AccessCard heading={false} onPair={() => leaveFor('quenda:pair-device')} onDiagnostics={() => leaveFor('quenda:network-diagnostics')} />
              <Row title={t('desktop.preferences.computerName')} description={t('desktop.preferences.computerNameDescription')}>
                <input
                  className="field__control"
                  aria-label={t('desktop.preferences.computerName')}
                  maxLength={NAME_LIMIT}
                  value={draft.network.desktopName ?? ''}
                  placeholder={tunnel.desktopName || t('desktop.preferences.computerNamePlaceholder')}
                  onChange={(event) => editNetwork({ desktopName: event.target.value === '' ? null : event.target.value })}
                />
              </Row>
              <Row title={t('desktop.preferences.confirmPhone')} description={t('desktop.preferences.confirmPhoneDescription')}>
                <input
                  type="checkbox"
                  className="mac-switch"
                  aria-label={t('desktop.preferences.confirmPhone')}
                  checked={draft.network.requireApproval}
                  onChange={(event) => editNetwork({ requireApproval: event.target.checked })}
                />
              </Row>
              <Row title={t('desktop.preferences.keepAwake')} description={t('desktop.preferences.keepAwakeDescription')}>
                <input
                  type="checkbox"
                  className="mac-switch"
                  aria-label={t('desktop.preferences.keepAwake')}
                  checked={draft.network.keepAwakeWhilePaired}
                  onChange={(event) => editNetwork({ keepAwakeWhilePaired: event.target.checked })}
                />
              </Row>
            </Section>

            <Section id="prefs-notch" title={t('desktop.notch.title')}>
              <NotchSettings
                value={draft.notch}
                profiles={profiles}
                disabled={saving}
                onChange={(notch) => edit((current) => ({ ...current, notch }))}
                onVisibility={previewVisibility}
              />
            </Section>

            <Section id="prefs-agents" title={t('terminal.profiles.title')}>
              <AgentProfilePicker onCreate={(agent) => createAccount(agent)} />
            </Section>

            <Section title="Dev Browser">
              <Row title={t('desktop.preferences.chromiumExecutable')} description={t('desktop.preferences.chromiumDescription')} wide>
                <input
                  className="field__control"
                  aria-label={t('desktop.preferences.chromiumExecutable')}
                  value={draft.devBrowser.chromiumPath ?? ''}
                  placeholder={texts.chromiumPlaceholder}
                  onChange={(event) => edit((current) => ({ ...current, devBrowser: { ...current.devBrowser, chromiumPath: event.target.value === '' ? null : event.target.value } }))}
                />
                <div className="mac-prefs__buttons">
                  {draft.devBrowser.chromiumPath !== null && (
                    <Button size="small" color="inherit" onClick={() => edit((current) => ({ ...current, devBrowser: { ...current.devBrowser, chromiumPath: null } }))}>
                      {t('desktop.preferences.detectAutomatically')}
                    </Button>
                  )}
                  <Button size="small" variant="outlined" onClick={() => void chooseChromium()}>
                    {t('desktop.preferences.chooseExecutable')}
                  </Button>
                </div>
              </Row>
            </Section>

            {texts.windowSection && (
              <Section title={t('desktop.preferences.window')}>
                <Row title="Material Mica" description={t('desktop.preferences.micaDescription')}>
                  <input
                    type="checkbox"
                    className="mac-switch"
                    aria-label="Material Mica"
                    checked={draft.window.backdrop === 'auto'}
                    onChange={(event) => edit((current) => ({ ...current, window: { ...current.window, backdrop: event.target.checked ? 'auto' : 'solid' } }))}
                  />
                </Row>
              </Section>
            )}

            <Section title={t('desktop.preferences.appFiles')}>
              <p className="mac-prefs__note">{native ? t('desktop.preferences.appFilesNative') : t('desktop.preferences.appFilesPreview')}</p>
              {locations.map((location) => (
                <Row key={location.key} title={t(location.key)}>
                  <span className="mac-prefs__path" title={location.path}>
                    {homeShortened(location.path, home)}
                  </span>
                  {paths && (
                    <Button size="small" color="inherit" onClick={() => reveal(location.path)}>
                      {t(texts.revealKey)}
                    </Button>
                  )}
                </Row>
              ))}
            </Section>

            <Section title={t('desktop.preferences.updates')}>
              <UpdaterPanel />
            </Section>
          </>
        )}
        {error && (
          <p className="mac-prefs__error" role="alert">
            {error}
          </p>
        )}
      </div>
    </DialogFrame>
  );
}
