// The record of one editor tab, beyond what the runtime keeps of every tab.

import { Text } from '@codemirror/state';
import type { EditorTab } from '../runtime/session';
import type { CodeEditor } from './codeEditor';
import type { TabKind, ViewerKind } from './kinds';
import type { Viewer } from './preview/viewers';

export type Conflict = 'deleted' | 'disk-changed';

export interface FileTab extends EditorTab {
  kind: TabKind;
  path: string | null;
  name: string;
  // The code editor of a text tab.
  view: CodeEditor | null;
  // The text as last loaded or saved, with "\n" line ends.
  savedDoc: Text;
  modifiedMs: number | null;
  lineEnding: 'lf' | 'crlf';
  dirty: boolean;
  conflict: Conflict | null;
  loading: boolean;
  error: string | null;
  mode: 'edit' | 'preview';
  image: { dataUrl: string; size: number } | null;
  viewer: Viewer | null;
  viewerKind: ViewerKind | null;
  size: number;
  diff: { text: string; untracked: boolean; truncated: boolean } | null;
  reloadedAt: number;
  language: string | null;
  untitled: boolean;
  previewNonce: number;
  // The save in flight, so a second one waits for it instead of racing it.
  saving: Promise<boolean> | null;
  // A change on disk seen while a save was in flight, looked at once the save is done.
  recheck: boolean;
}

let counter = 0;
export const nextTabId = (): string => `tab${++counter}`;

export function newFileTab(fields: Partial<FileTab> & { kind: TabKind; name: string }): FileTab {
  const path = fields.path ?? null;
  return {
    id: nextTabId(),
    path,
    view: null,
    savedDoc: Text.empty,
    modifiedMs: null,
    lineEnding: 'lf',
    dirty: false,
    conflict: null,
    loading: false,
    error: null,
    mode: 'edit',
    image: null,
    viewer: null,
    viewerKind: null,
    size: 0,
    diff: null,
    reloadedAt: 0,
    watchPath: fields.kind === 'diff' ? null : path,
    language: null,
    untitled: false,
    previewNonce: 0,
    saving: null,
    recheck: false,
    ...fields,
  };
}

// Tabs of the browser and the graph carry their own records; only file tabs are ours.
export const isFileTab = (tab: EditorTab): tab is FileTab => tab.kind !== 'browser' && tab.kind !== 'docgraph' && 'savedDoc' in tab;

// The editor's text as it goes to disk: its line ends as the file had them.
export function contentOf(tab: FileTab, doc: Text = tab.view ? tab.view.doc() : tab.savedDoc): string {
  return doc.sliceString(0, doc.length, tab.lineEnding === 'crlf' ? '\r\n' : '\n');
}

// The text of a file as the editor holds it: lines, whatever their ends were. Most files have no
// "\r" at all, and a plain split is several times faster than the pattern on a 2 MiB file.
export const textOf = (content: string): Text => Text.of(content.includes('\r') ? content.split(/\r\n|\r|\n/) : content.split('\n'));

// Lengths first, so most keystrokes decide without walking the text.
export function differsFromSaved(tab: FileTab, doc: Text): boolean {
  return doc.length !== tab.savedDoc.length || !doc.eq(tab.savedDoc);
}
