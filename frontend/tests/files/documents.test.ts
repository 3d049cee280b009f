import { Text } from '@codemirror/state';
import { describe, expect, it } from 'vitest';
import { EditorDocuments, type DocumentFiles, type TabHost } from '../../terminais/editor/documents';
import type { CodeEditor } from '../../terminais/editor/codeEditor';
import type { FileTab } from '../../terminais/editor/tab';
import type { EditorTab, TerminalSession } from '../../terminais/runtime/session';
import type { FileChange } from '../../terminais/workspace/watches';

// A file system in memory: each write moves the file's time on; the guard refuses a write whose
// expected time is not the file's, as the native side does.
class MemoryFiles implements DocumentFiles {
  files = new Map<string, { content: string; modifiedMs: number }>();
  writes: { path: string; content: string; expected: number | null }[] = [];
  clock = 1000;
  held: (() => void)[] = [];
  holdWrites = false;
  holdReads = false;

  put(path: string, content: string) {
    this.files.set(path, { content, modifiedMs: ++this.clock });
  }
  private later<T>(hold: boolean, run: () => T): Promise<T> {
    if (!hold) return Promise.resolve().then(run);
    return new Promise((resolve, reject) =>
      this.held.push(() => {
        try {
          resolve(run());
        } catch (error) {
          reject(error);
        }
      }),
    );
  }
  release() {
    for (const run of this.held.splice(0)) run();
  }
  stat = async (path: string) => {
    const file = this.files.get(path);
    return file ? { exists: true, kind: 'file', size: file.content.length, modifiedMs: file.modifiedMs } : { exists: false, kind: null, size: 0, modifiedMs: null };
  };
  readText = (path: string) =>
    this.later(this.holdReads, () => {
      const file = this.files.get(path);
      if (!file) throw { code: 'not_found', message: 'missing' };
      return { content: file.content, size: file.content.length, modifiedMs: file.modifiedMs, lineEnding: file.content.includes('\r\n') ? 'crlf' : 'lf' };
    });
  writeText = (path: string, content: string, expected: number | null) => {
    this.writes.push({ path, content, expected });
    return this.later(this.holdWrites, () => {
      const file = this.files.get(path);
      if (expected !== null && file && file.modifiedMs !== expected) throw { code: 'conflict', message: 'changed on disk' };
      this.put(path, content);
      return { size: content.length, modifiedMs: this.files.get(path)!.modifiedMs };
    });
  };
  readImage = async () => {
    throw { code: 'unsupported', message: 'no' };
  };
  diff = async () => ({ diff: '', truncated: false, untracked: false });
}

class MemoryEditor implements Partial<CodeEditor> {
  constructor(
    public text: Text,
    private readonly onChange: (doc: Text) => void,
  ) {}
  doc = () => this.text;
  type(insert: string) {
    this.text = this.text.replace(this.text.length, this.text.length, Text.of(insert.split('\n')));
    this.onChange(this.text);
  }
  replaceText = (text: string) => {
    this.text = Text.of(text.split(/\r\n|\r|\n/));
    this.onChange(this.text);
  };
  setLanguage = () => {};
  focus = () => {};
  destroy = () => {};
}

type CsvViewer = ConstructorParameters<typeof EditorDocuments>[0]['viewers']['csv'];

function setup(paths: Record<string, string> = {}, { csv }: { csv?: CsvViewer } = {}) {
  const files = new MemoryFiles();
  for (const [path, content] of Object.entries(paths)) files.put(path, content);
  const session = { id: 's1', cwd: '/p', explorer: { root: '/p' }, editor: { tabs: [] as EditorTab[], activeId: null as string | null, restoreTabs: [] as string[], restoreActive: null as string | null } } as unknown as TerminalSession;
  const listeners = new Set<(change: FileChange) => void>();
  const host: TabHost = {
    getSession: (id) => (id === 's1' ? session : null),
    getTabs: () => session.editor.tabs,
    allTabs: () => session.editor.tabs,
    findTab: (_, path) => session.editor.tabs.find((tab) => tab.path === path && tab.kind !== 'diff') ?? null,
    addTab: (_, tab, { activate = true } = {}) => {
      tab.session = session;
      session.editor.tabs.push(tab);
      if (activate || session.editor.activeId === null) session.editor.activeId = tab.id;
      return tab;
    },
    activateTab: (_, id) => {
      session.editor.activeId = id;
    },
    removeTab: (_, id) => {
      session.editor.tabs = session.editor.tabs.filter((tab) => tab.id !== id);
    },
    setTabPath: (tab, path, name) => Object.assign(tab, { path, name, watchPath: path }),
    touchTab: () => {},
    subscribeChanges: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  let saveAs: string | null = null;
  const documents = new EditorDocuments({
    host,
    files,
    editors: { create: ({ doc, onChange }) => new MemoryEditor(doc, onChange) as unknown as CodeEditor },
    languages: { describe: () => null, loaded: () => null, load: async () => null },
    viewers: {
      load: async () => {
        throw { code: 'missing_tool', message: 'LibreOffice não encontrado' };
      },
      csv: csv ?? (async () => ({ kind: 'sheet', sheets: [] })),
    },
    pickSavePath: async () => saveAs,
    now: () => 5,
  });
  documents.installEditorWatch();
  const open = async (path: string) => {
    const tab = documents.openFile('s1', path)!;
    await until(() => !tab.loading);
    return tab;
  };
  const change = (path: string) => {
    for (const listener of listeners) listener({ id: 1, path, kind: 'changed', dir: false });
  };
  return { files, session, documents, open, change, setSaveAs: (path: string) => (saveAs = path) };
}

async function until(condition: () => boolean) {
  for (let turn = 0; turn < 200 && !condition(); turn++) await new Promise((resolve) => setTimeout(resolve, 0));
  expect(condition()).toBe(true);
}

const editorOf = (tab: FileTab) => tab.view as unknown as MemoryEditor;

describe('saving a tab', () => {
  it('typing_during_a_save_is_taken_for_saved', async () => {
    const { files, open, documents } = setup({ '/p/a.txt': 'one' });
    const tab = await open('/p/a.txt');
    editorOf(tab).type(' two');
    files.holdWrites = true;
    const saving = documents.saveTab(tab);
    await until(() => files.held.length === 1);
    editorOf(tab).type(' three');
    files.release();
    expect(await saving).toBe(true);
    expect(files.files.get('/p/a.txt')!.content).toBe('one two');
    expect(tab.savedDoc.toString()).toBe('one two');
    expect(tab.dirty).toBe(true);
  });

  it('double_save_reports_its_own_write_as_a_conflict', async () => {
    const { files, open, documents } = setup({ '/p/a.txt': 'one' });
    const tab = await open('/p/a.txt');
    editorOf(tab).type('!');
    files.holdWrites = true;
    const first = documents.saveTab(tab);
    const second = documents.saveTab(tab);
    await until(() => files.held.length === 1);
    files.holdWrites = false;
    files.release();
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(files.writes).toHaveLength(1);
    expect(tab.conflict).toBeNull();
    // Typed between two saves: the second writes with the time the first one got back.
    editorOf(tab).type('?');
    const third = documents.saveTab(tab);
    await third;
    expect(files.writes.map((write) => write.expected)).toEqual([1001, 1002]);
  });

  it('crlf_file_is_saved_with_lf', async () => {
    const { files, open, documents } = setup({ '/p/w.txt': 'a\r\nb\r\n' });
    const tab = await open('/p/w.txt');
    expect(tab.lineEnding).toBe('crlf');
    expect(tab.savedDoc.toString()).toBe('a\nb\n');
    editorOf(tab).type('c');
    await documents.saveTab(tab);
    expect(files.files.get('/p/w.txt')!.content).toBe('a\r\nb\r\nc');
  });

  it('keep_mine_then_save_overwrites_without_asking', async () => {
    const { files, open, documents, change } = setup({ '/p/a.txt': 'one' });
    const tab = await open('/p/a.txt');
    editorOf(tab).type(' mine');
    files.put('/p/a.txt', 'theirs');
    change('/p/a.txt');
    await until(() => tab.conflict === 'disk-changed');
    documents.keepMine(tab);
    expect(tab.conflict).toBeNull();
    await expect(documents.saveTab(tab)).rejects.toMatchObject({ code: 'conflict' });
    expect(tab.conflict).toBe('disk-changed');
    expect(await documents.saveTab(tab, { force: true })).toBe(true);
    expect(files.files.get('/p/a.txt')!.content).toBe('one mine');
  });

  it('untitled_tab_saves_without_a_name', async () => {
    const { files, documents, setSaveAs } = setup();
    const tab = documents.newUntitled('s1')!;
    expect(await documents.saveTab(tab)).toBe(false);
    setSaveAs('/p/notes.md');
    editorOf(tab).type('# x');
    expect(await documents.saveTab(tab)).toBe(true);
    expect([tab.path, tab.name, tab.kind, tab.untitled, tab.dirty]).toEqual(['/p/notes.md', 'notes.md', 'markdown', false, false]);
    expect(files.writes.at(-1)).toMatchObject({ expected: null, content: '# x' });
  });
});

describe('changes on disk', () => {
  it('clean_tab_is_flagged_instead_of_reloaded', async () => {
    const { files, open, change } = setup({ '/p/a.txt': 'one' });
    const tab = await open('/p/a.txt');
    files.put('/p/a.txt', 'two');
    change('/p/a.txt');
    await until(() => tab.savedDoc.toString() === 'two');
    expect([editorOf(tab).doc().toString(), tab.dirty, tab.conflict, tab.reloadedAt]).toEqual(['two', false, null, 5]);
  });

  it('silent_reload_drops_what_was_typed_during_the_read', async () => {
    const { files, open, change } = setup({ '/p/a.txt': 'one' });
    const tab = await open('/p/a.txt');
    files.put('/p/a.txt', 'two');
    files.holdReads = true;
    change('/p/a.txt');
    await until(() => files.held.length === 1);
    editorOf(tab).type(' typed');
    files.release();
    await until(() => tab.conflict === 'disk-changed');
    expect(editorOf(tab).doc().toString()).toBe('one typed');
  });

  it('deleted_file_closes_its_tab', async () => {
    const { files, open, change, session } = setup({ '/p/a.txt': 'one' });
    const tab = await open('/p/a.txt');
    files.files.delete('/p/a.txt');
    change('/p/a.txt');
    await until(() => tab.conflict === 'deleted');
    expect(session.editor.tabs).toContain(tab);
  });
});

describe('loading by kind', () => {
  it.each([
    [{ code: 'binary', message: 'binário' }, '/p/a.txt', 'binary', null],
    [{ code: 'too_large', message: 'grande demais' }, '/p/a.txt', 'binary', 'grande demais'],
    [{ code: 'denied', message: 'sem permissão' }, '/p/a.txt', 'error', 'sem permissão'],
  ])('failure_%j_of_%s_gives_no_%s_tab', async (failure, path, kind, error) => {
    const { files, open } = setup({ [path]: 'x' });
    files.readText = async () => {
      throw failure;
    };
    const tab = await open(path);
    expect([tab.kind, tab.error]).toEqual([kind, error]);
  });

  it('office_without_the_converter_loses_its_retry', async () => {
    const { open } = setup({ '/p/deck.pptx': 'x' });
    const tab = await open('/p/deck.pptx');
    expect([tab.kind, tab.viewerKind, tab.error]).toEqual(['binary', 'office', 'LibreOffice não encontrado']);
  });
});

describe('csv tables', () => {
  // Each read answers when the test says, with a grid named after the answer.
  function heldReads() {
    const answers: ((name: string) => void)[] = [];
    const csv: CsvViewer = (_text, _name, nonce) =>
      new Promise((resolve) => answers.push((name) => resolve({ kind: 'sheet', sheets: [{ name, columns: [], rows: [], truncatedRows: false, truncatedCols: false }], nonce })));
    return { csv, answers };
  }
  const sheetName = (tab: FileTab) => (tab.viewer?.kind === 'sheet' ? tab.viewer.sheets[0]!.name : null);
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('table_of_an_earlier_read_answering_last_is_dropped', async () => {
    const { csv, answers } = heldReads();
    const { documents, open } = setup({ '/p/t.csv': 'a,b' }, { csv });
    const tab = await open('/p/t.csv');
    documents.setTabMode(tab, 'preview');
    documents.refreshPreview(tab);
    answers[1]!('second');
    await settle();
    answers[0]!('first');
    await settle();
    expect(sheetName(tab)).toBe('second');
  });

  it('table_read_before_leaving_the_preview_is_dropped', async () => {
    const { csv, answers } = heldReads();
    const { documents, open } = setup({ '/p/t.csv': 'a,b' }, { csv });
    const tab = await open('/p/t.csv');
    documents.setTabMode(tab, 'preview');
    documents.setTabMode(tab, 'edit');
    answers[0]!('stale');
    await settle();
    expect(tab.viewer ?? null).toBeNull();
  });
});

describe('restoring tabs', () => {
  it('restored_active_tab_follows_a_regenerated_id', async () => {
    const { session, documents } = setup({ '/p/a.txt': 'a', '/p/b.txt': 'b', '/p/c.txt': 'c' });
    session.editor.restoreTabs = ['/p/a.txt', '/p/gone.txt', '/p/b.txt', '/p/c.txt'];
    session.editor.restoreActive = '/p/c.txt';
    // An id of the last page load that this load gives to another file.
    session.editor.activeId = 'tab1';
    await documents.restoreTabs('s1');
    expect(session.editor.tabs.map((tab) => tab.path)).toEqual(['/p/a.txt', '/p/b.txt', '/p/c.txt']);
    expect(session.editor.tabs.find((tab) => tab.id === session.editor.activeId)?.path).toBe('/p/c.txt');
  });

  it('restore_without_an_active_path_picks_a_stale_id', async () => {
    const { session, documents } = setup({ '/p/a.txt': 'a', '/p/b.txt': 'b' });
    session.editor.restoreTabs = ['/p/a.txt', '/p/b.txt'];
    const stale = `tab${Number.MAX_SAFE_INTEGER}`;
    session.editor.activeId = stale;
    await documents.restoreTabs('s1');
    expect(session.editor.tabs.find((tab) => tab.id === session.editor.activeId)?.path).toBe('/p/a.txt');
  });

  it('move_leaves_tabs_on_the_old_path', async () => {
    const { documents, session, open } = setup({ '/p/src/a.txt': 'a', '/p/srcx.txt': 'x' });
    await open('/p/src/a.txt');
    await open('/p/srcx.txt');
    documents.retargetTabs('/p/src', '/p/lib/src');
    expect(session.editor.tabs.map((tab) => tab.path)).toEqual(['/p/lib/src/a.txt', '/p/srcx.txt']);
    documents.closeTabsUnder('/p/lib');
    expect(session.editor.tabs.map((tab) => tab.path)).toEqual(['/p/srcx.txt']);
  });
});
