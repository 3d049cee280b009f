// The page's editor documents over the terminal runtime, the native file commands and the code
// editor: one per page, made on first use.

import { pickSavePath } from '../../shared/native';
import type { TerminalRuntime } from '../runtime';
import { FilesApi, GitApi } from '../workspace';
import { createCodeEditor } from './codeEditor';
import { EditorDocuments } from './documents';
import { describeLanguage, languageFor } from './languages';
import { csvViewer, loadViewer } from './preview/viewers';

let documents: EditorDocuments | null = null;

export function editorDocuments(runtime: TerminalRuntime): EditorDocuments {
  documents ??= new EditorDocuments({
    host: runtime,
    files: {
      stat: (path) => FilesApi.stat(path),
      readText: (path) => FilesApi.readText(path),
      writeText: (path, content, expected) => FilesApi.writeText(path, content, expected),
      readImage: (path) => FilesApi.readImage(path),
      diff: (root, path) => GitApi.diff(root, path),
    },
    editors: { create: createCodeEditor },
    languages: { describe: (name) => describeLanguage(name)?.name ?? null, loaded: (name) => describeLanguage(name)?.support ?? null, load: languageFor },
    viewers: { load: loadViewer, csv: csvViewer },
    pickSavePath: (options) => pickSavePath(options),
    now: Date.now,
  });
  return documents;
}

export { EditorDocuments, type FileTab } from './documents';
export { isFileTab, contentOf } from './tab';
export { fileKindOf, hasPreviewMode } from './kinds';
export { renderMarkdown } from './preview/markdown';
