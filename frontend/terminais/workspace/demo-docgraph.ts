// The demo answer of the document-graph scan: a fixed or generated list of Markdown paths per case,
// built into a scan result the way the native side would give it.

import { t } from '../../shared/locale';

export type DemoGraphCase = 'small' | 'real' | 'empty' | 'error' | 'indexing' | 'partial';

const REAL_FOLDER = 'monorepo-grande';
const EMPTY_FOLDER = 'docs-vazio';
const CASES = new Set<string>(['small', 'real', 'empty', 'error', 'indexing', 'partial']);

const SMALL = [
  'README.md',
  'apps/desktop/README.md',
  'apps/desktop/ARCHITECTURE.md',
  'apps/desktop/CHANGELOG.md',
  'apps/mobile/docs/pareamento.md',
  'docs/guia/inicio.md',
  'docs/guia/configuração avançada.md',
  'docs/api/referencia.md',
];

const GROUP_WORDS = [
  'adr', 'nota', 'rfc', 'guia', 'receita', 'ata', 'capitulo', 'licao', 'relato', 'plano',
  'proposta', 'tarefa', 'ideia', 'rota', 'modulo', 'evento', 'etapa', 'relatorio', 'pagina', 'topico',
  'caso', 'teste', 'fluxo', 'passo', 'item', 'entrada', 'secao', 'artigo', 'anexo', 'registro',
];
const GROUP_FOLDERS = ['docs', 'docs/decisoes', 'wiki', 'handbook', 'apps/web/docs', 'packages/core/docs'];
const SINGLES = [
  'CONTRIBUTING.md', 'SECURITY.md', 'apps/web/README.md', 'apps/api/README.md', 'packages/core/README.md',
  'packages/ui/README.md', 'tools/cli/README.md', 'infra/README.md', '.github/PULL_REQUEST_TEMPLATE.md',
  'docs/glossario.md', 'wiki/Home.md', 'handbook/boas-vindas.md', 'packages/core/CHANGELOG.md',
];
const REAL_TOTAL = 767;
const LARGEST_GROUP = 271;

// 30 groups: the largest with 271 pages, the others sharing what is left of the 767 documents.
export function realDocumentList(): string[] {
  const paths = ['README.md', 'docs/README.md', ...SINGLES];
  const rest = REAL_TOTAL - paths.length - LARGEST_GROUP;
  const sizes = Array.from({ length: GROUP_WORDS.length - 1 }, (_, k) => 4 + ((k * 11) % 21));
  const spread = sizes.reduce((sum, size) => sum + size, 0);
  sizes[sizes.length - 1]! += rest - spread;
  [LARGEST_GROUP, ...sizes].forEach((size, index) => {
    const folder = `${GROUP_FOLDERS[index % GROUP_FOLDERS.length]}/${GROUP_WORDS[index]}s`;
    for (let page = 1; page <= size; page++) paths.push(`${folder}/${GROUP_WORDS[index]}-${String(page).padStart(3, '0')}.md`);
  });
  return paths;
}

export function fnv1a(text: string): string {
  let hash = 0x811c9dc5;
  for (let index = 0; index < text.length; index++) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, '0');
}

export function demoGraphCase(root: string, search: string): DemoGraphCase {
  const asked = new URLSearchParams(search).get('docgraph_case');
  if (asked !== null && CASES.has(asked)) return asked as DemoGraphCase;
  const folder = root.replace(/\/+$/, '').split('/').at(-1);
  return folder === REAL_FOLDER ? 'real' : folder === EMPTY_FOLDER ? 'empty' : 'small';
}

interface GraphOptions {
  issues?: { relative: string; code: string }[];
  stopped?: string | null;
  outsideRoot?: number;
}

export function buildDemoGraph(root: string, list: readonly string[], options: GraphOptions = {}) {
  const relatives = [...list].sort();
  const issues = options.issues ?? [];
  const stopped = options.stopped ?? null;
  const folders = new Set<string>();
  for (const path of relatives) {
    const parts = path.split('/');
    for (let depth = 1; depth < parts.length; depth++) folders.add(parts.slice(0, depth).join('/'));
  }
  return {
    root,
    canonicalRoot: root,
    key: '',
    token: '',
    docs: relatives.map((relative, index) => ({ relative, size: 800 + ((index * 37) % 9000), modifiedMs: 1_789_000_000_000 - index * 60_000, symlink: false, target: null })),
    dirs: relatives.length ? folders.size + 1 : 0,
    visited: 5 * relatives.length + 40,
    elapsedMs: 12,
    partial: issues.length > 0 || stopped !== null,
    stopped,
    issues,
    issuesTotal: issues.length,
    excluded: { symlinkDirs: 0, outsideRoot: options.outsideRoot ?? 0, brokenLinks: 0, invalidNames: 0, vanished: 0, cacheDirs: 0 },
    fingerprint: fnv1a(`${relatives.join('|')}#${issues.length}#${stopped ?? ''}`),
  };
}

export function demoGraph(root: string, search: string): Promise<unknown> {
  switch (demoGraphCase(root, search)) {
    case 'error':
      return Promise.reject({ code: 'not_found', message: t('terminal.docgraph.error') });
    case 'indexing':
      return new Promise(() => {});
    case 'empty':
      return Promise.resolve(buildDemoGraph(root, []));
    case 'real':
      return Promise.resolve(buildDemoGraph(root, realDocumentList()));
    case 'partial':
      return Promise.resolve(
        buildDemoGraph(root, SMALL, {
          issues: [
            { relative: 'privado', code: 'denied' },
            { relative: 'apps/desktop/segredos', code: 'denied' },
            { relative: 'tmp/quebrado', code: 'io' },
          ],
          outsideRoot: 1,
        }),
      );
    default:
      return Promise.resolve(buildDemoGraph(root, SMALL));
  }
}
