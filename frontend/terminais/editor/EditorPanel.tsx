// The editor panel of the work pane: the session's tab strip and the active tab's body, with the
// mode switch of previewable files, the conflict banner, the viewers and the diff.

import CloseOutlined from '@mui/icons-material/CloseOutlined';
import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { t } from '../../shared/locale';
import { platform } from '../../shared/native';
import { StateView } from '../../shared/ui';
import { homePath } from '../workspace';
import type { EditorTab, TerminalSession } from '../runtime/session';
import { hasPreviewMode, isViewerKind } from './kinds';
import { DocPreview, formatBytes, HtmlPreview, MarkdownPreview, PdfFrame, SheetView, ViewerBar } from './Previews';
import { isFileTab, type FileTab } from './tab';

export interface EditorActions {
  activate(tab: EditorTab): void;
  close(tab: EditorTab, options?: { force?: boolean }): void;
  setMode(tab: FileTab, mode: 'edit' | 'preview'): void;
  refreshPreview(tab: FileTab): void;
  reload(tab: FileTab): void;
  keepMine(tab: FileTab): void;
  saveAgain(tab: FileTab): void;
  openDefault(tab: FileTab): void;
  reveal(tab: FileTab): void;
  reconvert(tab: FileTab): void;
  viewAsPdf(tab: FileTab): void;
  // The panels other features put in a tab (the development browser, the document graph).
  renderOther?(tab: EditorTab): ReactNode;
}

export interface EditorPanelProps {
  session: TerminalSession;
  actions: EditorActions;
  focusKey: number;
  dropping: boolean;
}

const tabTitle = (tab: EditorTab) => (typeof tab.path === 'string' ? homePath(tab.path, platform().home) : String(tab.title ?? tab.name ?? ''));
const tabLabel = (tab: EditorTab) =>
  tab.kind === 'browser' ? t('terminal.browser.tabName') : tab.kind === 'docgraph' ? t('terminal.docgraph.name') : String(tab.name ?? '');

export function EditorPanel({ session, actions, focusKey, dropping }: EditorPanelProps) {
  const tabs = session.editor.tabs;
  const active = tabs.find((tab) => tab.id === session.editor.activeId) ?? null;
  const strip = useRef<HTMLDivElement>(null);
  useEffect(() => {
    strip.current?.querySelector<HTMLElement>('.terminais-tab.is-active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [active?.id]);

  return (
    <section className={`terminais-editor${dropping ? ' is-drop' : ''}`} aria-label={t('terminal.editor.label')}>
      <div ref={strip} className="terminais-tabs" role="tablist">
        {tabs.map((tab) => {
          const file = isFileTab(tab) ? tab : null;
          const classes = [
            'terminais-tab',
            tab.id === active?.id && 'is-active',
            file?.dirty && 'is-dirty',
            tab.kind === 'diff' && 'is-diff',
            tab.kind === 'browser' && 'is-browser',
            tab.kind === 'docgraph' && 'is-docgraph',
          ].filter(Boolean);
          const label = tabLabel(tab);
          return (
            <div
              key={tab.id}
              role="tab"
              aria-selected={tab.id === active?.id}
              tabIndex={tab.id === active?.id ? 0 : -1}
              className={classes.join(' ')}
              title={tabTitle(tab)}
              data-tab={tab.id}
              onClick={() => actions.activate(tab)}
              onAuxClick={(event) => event.button === 1 && actions.close(tab)}
              onKeyDown={(event) => {
                if (event.key === 'Enter') actions.activate(tab);
              }}
            >
              <span className="terminais-tab__name">{label}</span>
              <button
                type="button"
                className="terminais-tab__close"
                aria-label={t(file?.dirty ? 'terminal.editor.closeNamedDirty' : 'terminal.editor.closeNamed', { name: label })}
                onClick={(event) => {
                  event.stopPropagation();
                  actions.close(tab);
                }}
              >
                <CloseOutlined fontSize="inherit" />
              </button>
            </div>
          );
        })}
      </div>
      <div className="terminais-editor__body">
        {active ? <TabBody key={active.id} session={session} tab={active} actions={actions} focusKey={focusKey} /> : <StateView message={t('terminal.editor.noneOpen')} />}
      </div>
    </section>
  );
}

function ModeBar({ tab, actions }: { tab: FileTab; actions: EditorActions }) {
  const group = tab.kind === 'html' ? 'terminal.editor.htmlMode' : tab.kind === 'csv' ? 'terminal.editor.csvMode' : 'terminal.editor.markdownMode';
  const edit = tab.kind === 'html' ? 'terminal.editor.code' : 'terminal.editor.edit';
  const preview = tab.kind === 'csv' ? 'terminal.editor.table' : 'terminal.editor.preview';
  return (
    <div className="terminais-modebar">
      <div className="terminais-modebar__switch" role="group" aria-label={t(group)}>
        {(['edit', 'preview'] as const).map((mode) => (
          <button key={mode} type="button" className={tab.mode === mode ? 'is-active' : ''} aria-pressed={tab.mode === mode} onClick={() => actions.setMode(tab, mode)}>
            {t(mode === 'edit' ? edit : preview)}
          </button>
        ))}
      </div>
      {tab.kind === 'html' && tab.mode === 'preview' && (
        <>
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => actions.refreshPreview(tab)}>
            {t('terminal.editor.reloadPreview')}
          </button>
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => actions.openDefault(tab)}>
            {t('terminal.editor.openBrowser')}
          </button>
        </>
      )}
    </div>
  );
}

function ConflictBanner({ tab, actions }: { tab: FileTab; actions: EditorActions }) {
  if (!tab.conflict) return null;
  const deleted = tab.conflict === 'deleted';
  return (
    <div className={`terminais-banner terminais-conflict terminais-conflict--${tab.conflict}`} role="alert">
      <span className="terminais-banner__text">{t(deleted ? 'terminal.editor.removedFromDisk' : 'terminal.editor.changedOnDisk')}</span>
      {deleted ? (
        <>
          <button type="button" className="btn btn-sm btn-primary" onClick={() => actions.saveAgain(tab)}>
            {t('terminal.editor.saveAgain')}
          </button>
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => actions.close(tab, { force: true })}>
            {t('terminal.editor.closeTab')}
          </button>
        </>
      ) : (
        <>
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => actions.reload(tab)}>
            {t('terminal.editor.reloadDisk')}
          </button>
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => actions.saveAgain(tab)}>
            {t('terminal.editor.overwrite')}
          </button>
          <button type="button" className="btn btn-sm btn-primary" onClick={() => actions.keepMine(tab)}>
            {t('terminal.editor.keepMine')}
          </button>
        </>
      )}
    </div>
  );
}

// The code editor's element lives as long as its tab; the panel only lends it a place.
function EditorHost({ tab, focusKey }: { tab: FileTab; focusKey: number }) {
  const place = useRef<HTMLDivElement>(null);
  const view = tab.view;
  useLayoutEffect(() => {
    const host = place.current;
    if (!host || !view) return;
    host.appendChild(view.dom);
    view.view.requestMeasure();
    return () => view.dom.remove();
  }, [view]);
  useEffect(() => {
    if (focusKey > 0) view?.focus();
  }, [focusKey, view]);
  return <div ref={place} className="terminais-code" />;
}

function TabBody({ session, tab, actions, focusKey }: { session: TerminalSession; tab: EditorTab; actions: EditorActions; focusKey: number }) {
  if (!isFileTab(tab)) return <>{actions.renderOther?.(tab) ?? null}</>;
  const open = (
    <button type="button" className="btn btn-sm btn-secondary" onClick={() => actions.openDefault(tab)}>
      {t('terminal.common.openDefault')}
    </button>
  );
  if (tab.loading) return <StateView type="loading" message={t(tab.kind === 'office' ? 'terminal.editor.convertingOffice' : 'terminal.editor.openingFile')} />;
  if (tab.kind === 'error') return <StateView type="error" message={tab.error || t('terminal.editor.openFailed')} action={open} />;
  if (tab.kind === 'diff') return <DiffBody tab={tab} />;
  if (tab.kind === 'image') {
    return (
      <div className="terminais-image">
        {tab.image && <img src={tab.image.dataUrl} alt={tab.name} />}
        <span className="terminais-image__size">{formatBytes(tab.size)}</span>
      </div>
    );
  }
  if (tab.kind === 'binary') {
    return (
      <div className="terminais-binary">
        <p className="terminais-binary__name">{tab.name}</p>
        <p className="terminais-binary__text">{tab.error || t('terminal.editor.unsupported')}</p>
        <p className="terminais-binary__size">{formatBytes(tab.size)}</p>
        <div className="terminais-binary__actions">
          {tab.viewerKind && (
            <button type="button" className="btn btn-sm btn-primary" onClick={() => actions.reconvert(tab)}>
              {t('terminal.common.tryAgain')}
            </button>
          )}
          {open}
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => actions.reveal(tab)}>
            {t('terminal.common.revealAction')}
          </button>
        </div>
      </div>
    );
  }
  if (isViewerKind(tab.kind)) {
    const viewer = tab.viewer;
    if (!viewer) return <StateView type="loading" message={t('terminal.editor.openingFile')} />;
    if (viewer.kind === 'error') return <StateView type="error" message={viewer.message} action={open} />;
    const bar = {
      reconvert: () => actions.reconvert(tab),
      viewAsPdf: () => actions.viewAsPdf(tab),
      openDefault: () => actions.openDefault(tab),
      reveal: () => actions.reveal(tab),
    };
    return (
      <div className="terminais-viewer">
        <ViewerBar tab={tab} viewer={viewer} actions={bar} />
        {viewer.kind === 'pdf' && <PdfFrame tab={tab} url={viewer.url} />}
        {viewer.kind === 'sheet' && <SheetView sheets={viewer.sheets} />}
        {viewer.kind === 'docx' && <DocPreview html={viewer.html} />}
      </div>
    );
  }
  const previewing = hasPreviewMode(tab.kind) && tab.mode === 'preview';
  return (
    <div className="terminais-document">
      {tab.view && hasPreviewMode(tab.kind) && <ModeBar tab={tab} actions={actions} />}
      <ConflictBanner tab={tab} actions={actions} />
      {!previewing && <EditorHost tab={tab} focusKey={focusKey} />}
      {previewing && tab.kind === 'markdown' && <MarkdownPreview tab={tab} />}
      {previewing && tab.kind === 'html' && <HtmlPreview tab={tab} root={session.explorer.root} />}
      {previewing && tab.kind === 'csv' && (tab.viewer?.kind === 'sheet' ? <SheetView sheets={tab.viewer.sheets} /> : tab.viewer?.kind === 'error' ? <StateView type="error" message={tab.viewer.message} /> : <StateView type="loading" />)}
    </div>
  );
}

const DIFF_CLASSES: readonly [string, string][] = [
  ['+++', 'is-file'],
  ['---', 'is-file'],
  ['@@', 'is-hunk'],
  ['+', 'is-add'],
  ['-', 'is-del'],
  ['diff ', 'is-meta'],
  ['index ', 'is-meta'],
];
export const diffLineClass = (line: string): string => DIFF_CLASSES.find(([start]) => line.startsWith(start))?.[1] ?? '';

function DiffBody({ tab }: { tab: FileTab }) {
  if (tab.error) return <StateView type="error" message={tab.error} />;
  const text = tab.diff?.text ?? '';
  if (text.trim() === '') return <StateView message={t('terminal.editor.noDiff')} />;
  return (
    <div className="terminais-diff">
      {tab.diff?.untracked && <p className="terminais-diff__note">{t('terminal.editor.untrackedDiff')}</p>}
      <pre className="terminais-diff__text">
        {text.split('\n').map((line, index) => (
          <span key={index} className={`terminais-diff__line ${diffLineClass(line)}`}>
            {line}
            {'\n'}
          </span>
        ))}
      </pre>
      {tab.diff?.truncated && <p className="terminais-diff__note">{t('terminal.editor.diffTruncated')}</p>}
    </div>
  );
}
