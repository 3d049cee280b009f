import { describe, expect, it } from 'vitest';
import { convertsToPdf, fileKindOf, savedKindOf } from '../../terminais/editor/kinds';
import { LANGUAGE_TABLE, describeLanguage } from '../../terminais/editor/languages';

describe('the kind of a file by its name', () => {
  it.each([
    ['notes.md', 'markdown'],
    ['NOTES.MD', 'markdown'],
    ['page.XHTML', 'html'],
    ['yarn.lock', 'binary'],
    ['.env', 'text'],
    ['.DS_Store', 'binary'],
    ['README', 'text'],
    ['archive.tar.gz', 'binary'],
    ['/p/photo.JPEG', 'image'],
    ['/p/book.xlsm', 'sheet'],
    ['/p/data.tsv', 'csv'],
    ['/p/letter.docx', 'docx'],
    ['/p/deck.key/', 'office'],
    ['/p/report.pdf', 'pdf'],
    ['/p/name.', 'text'],
  ])('kind_of_%s_is_not_%s', (name, kind) => expect(fileKindOf(name)).toBe(kind));

  it('first_save_under_a_viewer_name_loses_the_editor', () => {
    expect([savedKindOf('a.png'), savedKindOf('a.docx'), savedKindOf('a.zip'), savedKindOf('a.md'), savedKindOf('a.csv')]).toEqual(['text', 'text', 'text', 'markdown', 'csv']);
  });

  it('office_sheet_and_word_names_cannot_become_pdf', () => {
    expect(['a.docx', 'a.XLSX', 'a.pages', 'a.odt'].map(convertsToPdf)).toEqual([true, true, true, true]);
    expect(['a.pdf', 'a.md', 'a'].map(convertsToPdf)).toEqual([false, false, false]);
  });
});

describe('the language of a file by its name', () => {
  it('language_table_lost_entries', () => expect(LANGUAGE_TABLE).toHaveLength(143));

  it.each([
    ['package-lock.json', 'JSON'],
    ['Dockerfile', 'Dockerfile'],
    ['README', null],
    ['README.MD', null],
    ['README.md', 'Markdown'],
    ['build.cmake.in', 'Properties files'],
    ['CMakeLists.txt', 'CMake'],
    ['BUILD', 'Python'],
    ['x.m', 'Mathematica'],
    ['x.v', 'SystemVerilog'],
    ['x.sig', 'PGP'],
    ['x.cfg', 'TTCN_CFG'],
    ['site.nginx.conf', 'Nginx'],
    ['/src/app.tsx', 'TSX'],
    ['/src/app.ts', 'TypeScript'],
  ])('language_of_%s_is_not_%s', (name, language) => expect(describeLanguage(name)?.name ?? null).toBe(language));
});
