// The first-run assistant: welcome, project folders, the shell (tested live in a throw-away
// terminal), phone access and ready. Finishing saves the folders and the shell, marks the
// assistant done and hands over to the shell; nothing else closes it.

import { useEffect, useRef, useState } from 'react';
import Button from '@mui/material/Button';
import CheckRounded from '@mui/icons-material/CheckRounded';
import { invoke, isNativeWindow, pickFolder, platform } from '../../shared/native';
import { useLocaleState } from '../../shared/locale/react';
import { writeStored } from '../../shared/storage';
import { isRecord } from '../network/model';
import { useTunnel } from '../network/TunnelProvider';
import { errorText } from '../preferences/model';
import { ONBOARDING_STORAGE_KEY } from './decision';
import {
  IDLE_PROBE,
  ONBOARDING_STEPS,
  browserSubstitute,
  canContinue,
  cleanProbeOutput,
  finishedRecord,
  folderLabel,
  mergeCandidates,
  onboardingDefaults,
  preselect,
  readCandidates,
  type FolderCandidate,
  type ProbeState,
} from './model';

export interface OnboardingProps {
  onComplete(firstFolder: string | null, options: { openPair: boolean }): void;
}

export function Onboarding({ onComplete }: OnboardingProps) {
  const { t } = useLocaleState();
  const { status } = useTunnel();
  const native = isNativeWindow();
  const [step, setStep] = useState(0);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [record, setRecord] = useState<Record<string, unknown>>(onboardingDefaults);
  const [candidates, setCandidates] = useState<FolderCandidate[]>([]);
  const [selection, setSelection] = useState<string[]>([]);
  const [shellText, setShellText] = useState('');
  const [probe, setProbe] = useState<ProbeState>(IDLE_PROBE);
  const mounted = useRef(true);
  const shellInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    mounted.current = true;
    const load = async () => {
      if (!native) {
        const substitute = browserSubstitute(platform().home, platform().os === 'windows');
        return { ...substitute };
      }
      const [loaded, detected, repos, shell] = await Promise.all([
        invoke('get_preferences'),
        invoke('detect_project_roots').catch(() => []),
        invoke('list_repo_dirs').catch(() => null),
        invoke('app_shell').catch(() => null),
      ]);
      const configured = readCandidates(isRecord(repos) ? repos.roots : null);
      return {
        record: isRecord(loaded) ? loaded : onboardingDefaults(),
        candidates: mergeCandidates(readCandidates(detected), configured),
        configured,
        shell,
      };
    };
    load().then(
      (loaded) => {
        if (!mounted.current) return;
        setRecord(loaded.record);
        setCandidates(loaded.candidates);
        setSelection(preselect(loaded.configured, loaded.candidates));
        setShellText(isRecord(loaded.shell) && typeof loaded.shell.path === 'string' ? loaded.shell.path : '');
        setLoading(false);
      },
      (failure: unknown) => {
        if (!mounted.current) return;
        setError(t('desktop.onboarding.loadError', { error: errorText(failure, t('desktop.common.unknownError')) }));
        setLoading(false);
      },
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (step === 2) shellInput.current?.focus();
  }, [step]);

  const toggle = (path: string) => {
    setSelection((current) => (current.includes(path) ? current.filter((entry) => entry !== path) : [...current, path]));
    setError(null);
  };

  const addFolder = async () => {
    setBusy(true);
    try {
      const chosen = await pickFolder({ title: t('desktop.preferences.addProjectFolder') });
      if (chosen && mounted.current) {
        setCandidates((current) => mergeCandidates(current, [{ label: folderLabel(chosen), path: chosen, exists: true }]));
        setSelection((current) => (current.includes(chosen) ? current : [...current, chosen]));
      }
    } catch (failure) {
      if (mounted.current) setError(t('desktop.onboarding.folderError', { error: errorText(failure, t('desktop.common.unknownError')) }));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const testShell = async () => {
    const shell = shellText.trim();
    setProbe({ status: 'running', shell, output: '' });
    setError(null);
    try {
      let output: string;
      if (native) {
        const answer = await invoke('shell_probe', { shell, cwd: selection[0] ?? '' });
        output = isRecord(answer) && typeof answer.output === 'string' ? answer.output : '';
      } else {
        output = t('desktop.onboarding.demoOutput');
      }
      const cleaned = cleanProbeOutput(output);
      if (mounted.current) setProbe({ status: 'pass', shell, output: cleaned || t('desktop.onboarding.emptyPty') });
    } catch (failure) {
      if (mounted.current) setProbe({ status: 'error', shell, output: cleanProbeOutput(errorText(failure, t('desktop.common.unknownError'))) });
    }
  };

  const finish = async (openPair: boolean) => {
    setSaving(true);
    setError(null);
    try {
      if (native) await invoke('set_preferences', { next: finishedRecord(record, selection, shellText) });
      writeStored(ONBOARDING_STORAGE_KEY, '1');
      onComplete(selection[0] ?? null, { openPair });
    } catch (failure) {
      if (!mounted.current) return;
      setError(t('desktop.preferences.saveError', { error: errorText(failure, t('desktop.common.unknownError')) }));
      setSaving(false);
    }
  };

  const probeState =
    probe.status === 'running'
      ? t('desktop.onboarding.opening')
      : probe.status === 'pass' && probe.shell === shellText.trim()
        ? t('desktop.onboarding.approved')
        : probe.status === 'error'
          ? t('desktop.onboarding.failed')
          : t('desktop.onboarding.notRun');

  const headings = [
    t('desktop.onboarding.welcome'),
    t('desktop.onboarding.whereWork'),
    t('desktop.onboarding.confirmShell'),
    t('desktop.onboarding.mobileAccess'),
    t('desktop.onboarding.studioReady'),
  ];
  const errorLine = error && (
    <p className="mac-onboarding__error" role="alert">
      {error}
    </p>
  );

  const screens = [
    <div className="mac-onboarding__screen" key="welcome">
      <h1 id="mac-onboarding-heading">{headings[0]}</h1>
      <p>{t('desktop.onboarding.welcomeDescription')}</p>
      <p className="mac-onboarding__muted">{t('desktop.onboarding.localStudio')}</p>
      <Button variant="contained" onClick={() => setStep(1)}>
        {t('desktop.onboarding.configureStudio')}
      </Button>
    </div>,
    <div className="mac-onboarding__screen" key="folders">
      <h1 id="mac-onboarding-heading">{headings[1]}</h1>
      <p>{t('desktop.onboarding.foldersDescription')}</p>
      <ul className="mac-onboarding__folders" aria-label={t('desktop.onboarding.foundFolders')}>
        {candidates.map((candidate) => {
          const selected = selection.includes(candidate.path);
          const state = !candidate.exists ? t('desktop.onboarding.notFound') : selected ? t('desktop.onboarding.included') : t('desktop.onboarding.found');
          return (
            <li key={candidate.path} className="mac-onboarding__folder">
              <label>
                <input type="checkbox" checked={selected} disabled={!candidate.exists} onChange={() => toggle(candidate.path)} />
                <span className="mac-onboarding__folder-label">{candidate.label || candidate.path}</span>
                <span className="mac-onboarding__folder-path">{candidate.path}</span>
                <span className="mac-onboarding__folder-state">{state}</span>
              </label>
            </li>
          );
        })}
      </ul>
      <Button variant="outlined" size="small" disabled={busy} onClick={() => void addFolder()}>
        {t('desktop.preferences.addFolder')}
      </Button>
      {errorLine}
    </div>,
    <div className="mac-onboarding__screen" key="shell">
      <h1 id="mac-onboarding-heading">{headings[2]}</h1>
      <p>{t('desktop.onboarding.shellDescription')}</p>
      <label className="mac-onboarding__field">
        <span>{t('desktop.preferences.shellPath')}</span>
        <input
          ref={shellInput}
          className="field__control"
          value={shellText}
          onChange={(event) => {
            setShellText(event.target.value);
            setProbe(IDLE_PROBE);
            setError(null);
          }}
        />
      </label>
      <Button variant="outlined" size="small" disabled={shellText.trim() === '' || probe.status === 'running'} onClick={() => void testShell()}>
        {probe.status === 'running' ? t('desktop.onboarding.testing') : t('desktop.onboarding.testShell')}
      </Button>
      <div className={`mac-onboarding__probe is-${probe.status}`}>
        <div className="mac-onboarding__probe-head">
          <span>{t('desktop.onboarding.ptyTest')}</span>
          <span className="mac-onboarding__probe-state" role="status">
            {probeState}
          </span>
        </div>
        <pre className="mac-onboarding__output">{probe.output || t('desktop.onboarding.promptHere')}</pre>
      </div>
    </div>,
    <div className="mac-onboarding__screen" key="network">
      <h1 id="mac-onboarding-heading">{headings[3]}</h1>
      <p>{t('desktop.onboarding.networkDescription')}</p>
      <ul className="mac-onboarding__facts">
        {(['factLocal', 'factReserve', 'factPairing'] as const).map((fact) => (
          <li key={fact}>
            <strong>{t(`desktop.onboarding.${fact}`)}</strong>
            <span>{t(`desktop.onboarding.${fact}Description`)}</span>
          </li>
        ))}
      </ul>
      <p className="mac-onboarding__network">
        <span className={`mac-dot is-${status.tone}`} aria-hidden="true" /> {status.label}
      </p>
    </div>,
    <div className="mac-onboarding__screen" key="ready">
      <h1 id="mac-onboarding-heading">{headings[4]}</h1>
      <p>{t('desktop.onboarding.readyDescription')}</p>
      <dl className="mac-onboarding__summary">
        <dt>{t('desktop.onboarding.initialFolder')}</dt>
        <dd>{selection[0] ?? ''}</dd>
        <dt>Shell</dt>
        <dd>{shellText}</dd>
        <dt>{t('desktop.onboarding.projectFolders')}</dt>
        <dd>{selection.length === 1 ? t('desktop.onboarding.rootOne', { count: 1 }) : t('desktop.onboarding.rootMany', { count: selection.length })}</dd>
        <dt>{t('desktop.access.title')}</dt>
        <dd>{status.label}</dd>
      </dl>
      {errorLine}
      {saving && <p className="mac-onboarding__muted">{t('desktop.preferences.saving')}</p>}
    </div>,
  ];

  return (
    <div className="mac-onboarding" role="dialog" aria-modal="true" aria-labelledby="mac-onboarding-heading">
      <div className="mac-onboarding__card">
        <aside className="mac-onboarding__rail">
          <div className="mac-onboarding__brand">
            <span className="mac-onboarding__mark" aria-hidden="true">
              Q
            </span>
            Quenda
          </div>
          <ol className="mac-onboarding__steps" aria-label={t('desktop.onboarding.steps')}>
            {ONBOARDING_STEPS.map((word, index) => (
              <li
                key={word}
                className={index === step ? 'is-current' : index < step ? 'is-done' : undefined}
                aria-current={index === step ? 'step' : undefined}
              >
                <span className="mac-onboarding__step-mark">{index < step ? <CheckRounded fontSize="inherit" /> : index + 1}</span>
                {t(`desktop.onboarding.step.${word}`)}
              </li>
            ))}
          </ol>
          <div className="mac-onboarding__later">
            <strong>{t('desktop.onboarding.localConfiguration')}</strong>
            <span>{t('desktop.onboarding.changeLater')}</span>
          </div>
        </aside>
        <div className="mac-onboarding__canvas">
          {loading ? <p className="mac-onboarding__muted">{t('desktop.onboarding.preparingStudio')}</p> : screens[step]}
          {!loading && step > 0 && (
            <footer className="mac-onboarding__footer">
              <Button
                variant="text"
                color="inherit"
                disabled={saving}
                onClick={() => {
                  setError(null);
                  setStep(step - 1);
                }}
              >
                {t('desktop.action.back')}
              </Button>
              {step < 4 ? (
                <Button variant="contained" disabled={!canContinue({ step, selection, shellText, probe })} onClick={() => setStep(step + 1)}>
                  {t('desktop.action.continue')}
                </Button>
              ) : (
                <>
                  <Button variant="outlined" disabled={saving} onClick={() => void finish(true)}>
                    {t('desktop.action.pairPhone')}
                  </Button>
                  <Button variant="contained" disabled={saving} onClick={() => void finish(false)}>
                    {saving ? t('desktop.onboarding.opening') : t('desktop.onboarding.openFirstSession')}
                  </Button>
                </>
              )}
            </footer>
          )}
        </div>
      </div>
    </div>
  );
}
