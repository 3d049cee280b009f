/// <reference types="vite/client" />
// The catalogue's data files as written on disk, and the generator that turns them into the
// native catalogue, run as a real process.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { afterEach, describe, expect, it } from 'vitest';
import { LOCALES, NAMESPACES, type Namespace } from '../../shared/locale/catalogue';

const rawFiles: Record<string, string> = import.meta.glob('../../shared/i18n/locales/*/*.json', {
  query: '?raw',
  import: 'default',
  eager: true,
});

const catalogueFolder = new URL('../../shared/i18n/locales', import.meta.url).pathname;
const generator = new URL('../../../tools/i18n/native-catalog', import.meta.url).pathname;

function namespaceOf(path: string): Namespace {
  return path.split('/').pop()!.replace(/\.json$/, '') as Namespace;
}

// Which keys a namespace file may hold; a key in the wrong file still loads, but the next person
// looking for it searches the file its name points to and adds it a second time.
const belongs: Record<Namespace, (key: string) => boolean> = {
  connection: (key) => key.startsWith('connection.') || key.startsWith('language.'),
  shared: (key) => key.startsWith('shared.'),
  desktop: (key) => key.startsWith('desktop.') && key !== 'desktop.fallback',
  mobile: (key) =>
    key.startsWith('mobile.') || ['action.openExternal', 'desktop.fallback', 'view.terminais.label', 'view.terminais.sub'].includes(key),
  native: (key) => key.startsWith('native.'),
  terminal: (key) => key.startsWith('terminal.'),
};

describe('catalogue files on disk', () => {
  it('catalogue_has_a_file_per_locale_and_namespace', () => {
    const expected = LOCALES.flatMap((locale) => NAMESPACES.map((namespace) => `${locale}/${namespace}.json`)).sort();
    expect(Object.keys(rawFiles).map((path) => path.split('/').slice(-2).join('/')).sort()).toEqual(expected);
  });

  it('key_sits_in_the_wrong_namespace_file', () => {
    const misplaced: string[] = [];
    for (const [path, text] of Object.entries(rawFiles)) {
      const accepts = belongs[namespaceOf(path)];
      for (const key of Object.keys(JSON.parse(text) as object)) if (!accepts(key)) misplaced.push(`${path}: ${key}`);
    }
    expect(misplaced).toEqual([]);
  });

  // Two-space JSON with a final line end is the one written form, so an edit shows as the lines it
  // changed. A key written twice also fails here: parsing keeps one of them, writing back shows one.
  it('catalogue_file_differs_from_its_written_form', () => {
    for (const [path, text] of Object.entries(rawFiles)) {
      expect(text, path).toBe(`${JSON.stringify(JSON.parse(text), null, 2)}\n`);
    }
  });
});

// Each case starts a node process; on a machine busy with a build that can take longer than the
// default per-test limit, which is only there to catch a hang.
describe('the native catalogue generator', { timeout: 60_000 }, () => {
  const scratch: string[] = [];
  afterEach(() => {
    for (const folder of scratch.splice(0)) rmSync(folder, { recursive: true, force: true });
  });

  function run(catalogue: string, out: string) {
    return spawnSync(process.execPath, [generator, '--catalog', catalogue, '--out', out], { encoding: 'utf8' });
  }

  // One catalogue of the given native.json text in every locale.
  function catalogueOf(nativeText: string): { folder: string; out: string } {
    const folder = mkdtempSync(`${tmpdir()}/quenda-catalogue-`);
    scratch.push(folder);
    for (const locale of LOCALES) {
      mkdirSync(`${folder}/in/${locale}`, { recursive: true });
      writeFileSync(`${folder}/in/${locale}/native.json`, nativeText);
    }
    return { folder: `${folder}/in`, out: `${folder}/native-catalog.json` };
  }

  it('page_catalogue_is_refused_by_the_generator', () => {
    const folder = mkdtempSync(`${tmpdir()}/quenda-catalogue-`);
    scratch.push(folder);
    const result = run(catalogueFolder, `${folder}/native-catalog.json`);
    expect(result.stderr).toBe('');
    expect(result.status).toBe(0);
  });

  it.each([
    ['a key written twice', '{\n  "native.a": "A",\n  "native.a": "B"\n}\n'],
    ['a key written twice, once escaped', '{\n  "native.a": "A",\n  "native\\u002ea": "B"\n}\n'],
  ])('key_written_twice_keeps_only_the_last_text: %s', (_name, text) => {
    const { folder, out } = catalogueOf(text);
    const result = run(folder, out);
    expect(result.status).toBe(1);
    expect(result.stderr).toMatch(/native\.a is written twice/);
    expect(existsSync(out)).toBe(false);
  });

  it('text_that_looks_like_a_key_is_taken_for_one', () => {
    const { folder, out } = catalogueOf('{\n  "native.a": "\\"native.b\\": x",\n  "native.b": "{ \\"native.a\\": [y] }"\n}\n');
    const result = run(folder, out);
    expect(result.stderr).toBe('');
    expect(result.status).toBe(0);
  });
});
