// What kind of tab a file opens in, by its name alone, and which kinds edit, preview or only view.

export type TabKind =
  | 'text'
  | 'markdown'
  | 'html'
  | 'csv'
  | 'image'
  | 'pdf'
  | 'sheet'
  | 'docx'
  | 'office'
  | 'binary'
  | 'diff'
  | 'error'
  | 'browser'
  | 'docgraph';

export type FileKind = Extract<TabKind, 'text' | 'markdown' | 'html' | 'csv' | 'image' | 'pdf' | 'sheet' | 'docx' | 'office' | 'binary'>;
export type ViewerKind = Extract<TabKind, 'pdf' | 'sheet' | 'docx' | 'office'>;

const BY_EXTENSION: Readonly<Record<Exclude<FileKind, 'text'>, string>> = {
  image: 'png jpg jpeg gif webp svg bmp ico avif heic tif tiff',
  markdown: 'md markdown mdx',
  html: 'html htm xhtml',
  pdf: 'pdf',
  sheet: 'xlsx xlsm xls ods',
  csv: 'csv tsv',
  docx: 'docx',
  office: 'pptx ppt odp key pages numbers doc rtf odt',
  binary:
    'zip gz tgz bz2 xz 7z rar dmg pkg app exe dll so dylib a o class jar war wasm bin dat db sqlite sqlite3 mp3 mp4 m4a mov wav ogg opus flac aac avi mkv webm woff woff2 ttf otf eot icns psd ai sketch fig pyc lock',
};

const KIND_OF_EXTENSION = new Map<string, FileKind>(
  Object.entries(BY_EXTENSION).flatMap(([kind, list]) => list.split(' ').map((extension) => [extension, kind as FileKind] as const)),
);

export function baseNameOf(name: string): string {
  // Names mostly end in neither slash: the explorer asks this of every row it draws.
  const trimmed = name.endsWith('/') || name.endsWith('\\') ? name.replace(/[/\\]+$/, '') : name;
  return trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
}

// The text after the last dot, lower-cased; none when the only dot starts the name.
export function extensionOf(name: string): string {
  const base = baseNameOf(name);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}

export function fileKindOf(name: string): FileKind {
  const base = baseNameOf(name);
  if (base === '.DS_Store') return 'binary';
  return KIND_OF_EXTENSION.get(extensionOf(base)) ?? 'text';
}

export const PREVIEW_KINDS: ReadonlySet<TabKind> = new Set(['markdown', 'html', 'csv']);
export const VIEWER_KINDS: ReadonlySet<TabKind> = new Set(['pdf', 'sheet', 'docx', 'office']);
export const hasPreviewMode = (kind: string): boolean => PREVIEW_KINDS.has(kind as TabKind);
export const isViewerKind = (kind: string): kind is ViewerKind => VIEWER_KINDS.has(kind as TabKind);

// Office, Word and sheet files can also be shown as a PDF made by the office suite.
const CONVERTIBLE = new Set(['pptx', 'ppt', 'odp', 'key', 'pages', 'numbers', 'doc', 'rtf', 'odt', 'docx', 'xlsx', 'xlsm', 'xls', 'ods']);
export const convertsToPdf = (name: string): boolean => CONVERTIBLE.has(extensionOf(name));

// A file saved for the first time under a name keeps its text editor unless the name is of a kind
// that has one.
export function savedKindOf(name: string): FileKind {
  const kind = fileKindOf(name);
  return kind === 'image' || kind === 'binary' || isViewerKind(kind) ? 'text' : kind;
}
