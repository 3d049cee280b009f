import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { localeStore } from '../../shared/locale';
import { badgeText, countText, excludedTexts, formatCount, indexingHint, legendCount, modifiedText, popoverIssues, reasonText, sayNode, sizeText } from '../../docgraph/format';
import { buildDocTree } from '../../docgraph/tree';
import { answer } from './harness';
import { DOCGRAPH_STORE_KEY, readRootState, sanitiseRootState, writeRootState, type RootState } from '../../docgraph/persist';
import { liveCounts, resetSamples, snapshot, track } from '../../docgraph/diagnostics';
import { MemoryStorage } from '../terminais/harness';

const entry = (updatedAt: number, selected: string | null = null): RootState => ({
  bulk: null,
  expanded: [],
  collapsed: [],
  view: null,
  selected,
  tones: {},
  updatedAt,
});

describe('stored state per root', () => {
  it('the_25th_root_pushes_out_the_least_recently_updated', () => {
    const storage = new MemoryStorage();
    for (let index = 0; index < 24; index++) writeRootState(storage, `/r${index}`, entry(1000 + index));
    // The oldest root is updated again, so the second oldest is the one to go.
    writeRootState(storage, '/r0', entry(5000, 'again.md'));
    writeRootState(storage, '/r24', entry(6000));
    const roots = Object.keys(JSON.parse(storage.items.get(DOCGRAPH_STORE_KEY)!).roots);
    expect(roots).toHaveLength(24);
    expect(roots).not.toContain('/r1');
    expect(readRootState(storage, '/r0')!.selected).toBe('again.md');
    expect(readRootState(storage, '/r24')).not.toBeNull();
  });

  it.each([
    ['text that is not JSON', '{oops'],
    ['another version', JSON.stringify({ version: 2, roots: { '/p': entry(1) } })],
    ['roots that are not an object', JSON.stringify({ version: 1, roots: [] })],
  ])('unreadable_storage_counts_as_empty: %s', (_case, text) => {
    const storage = new MemoryStorage();
    storage.items.set(DOCGRAPH_STORE_KEY, text);
    expect(readRootState(storage, '/p')).toBeNull();
    writeRootState(storage, '/q', entry(1));
    expect(Object.keys(JSON.parse(storage.items.get(DOCGRAPH_STORE_KEY)!).roots)).toEqual(['/q']);
  });

  it('storage_that_throws_loses_nothing_but_the_write', () => {
    const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); } };
    expect(readRootState(refusing, '/p')).toBeNull();
    expect(() => writeRootState(refusing, '/p', entry(1))).not.toThrow();
  });

  it('every_field_is_sanitised', () => {
    const expanded = ['', 3, ...Array.from({ length: 250 }, (_, index) => `f${index}`)];
    const clean = sanitiseRootState({ bulk: 'some', expanded, collapsed: 'x', view: { x: 1, y: Infinity, s: 1 }, selected: 4, tones: { a: 'ciano', b: '', c: 7 }, updatedAt: 'now' })!;
    expect(clean.bulk).toBeNull();
    expect(clean.expanded).toHaveLength(200);
    expect(clean.expanded[0]).toBe('f50');
    expect(clean).toMatchObject({ collapsed: [], view: null, selected: null, tones: { a: 'ciano' }, updatedAt: 0 });
    expect(sanitiseRootState({ view: { x: 1, y: 2, s: 0 } })!.view).toBeNull();
    expect(sanitiseRootState({ view: { x: 1, y: 2, s: 0.5 } })!.view).toEqual({ x: 1, y: 2, s: 0.5 });
    expect(sanitiseRootState('x')).toBeNull();
  });
});

describe('numbers of the graph', () => {
  afterEach(() => {
    localeStore.setLocale('pt-BR');
  });

  it('legend_counts_group_digits_the_brazilian_way_in_english', () => {
    localeStore.setLocale('en');
    expect(legendCount(12345)).toBe('12.345');
    expect(formatCount(12345)).toBe('12,345');
    expect(countText('docs', 1)).toBe('1 document');
    expect(countText('docs', 12345)).toMatch(/^12,345 /);
  });

  it.each([
    [9999, '9.999'],
    [10000, '10 mil'],
    [12999, '12 mil'],
    [-3, '0'],
    [7.9, '7'],
  ])('badges_switch_to_thousands_from_ten_thousand: %d', (value, text) => {
    expect(badgeText(value)).toBe(text);
  });
});

describe('texts of the panel', () => {
  beforeEach(() => {
    localeStore.setLocale('pt-BR');
  });

  it('the_popover_lists_twelve_issues_and_counts_the_rest', () => {
    const listed = Array.from({ length: 15 }, (_, index) => ({ relative: `d${index}`, code: 'denied' }));
    const { shown, more } = popoverIssues(listed, 40);
    expect([shown.length, more]).toEqual([12, 28]);
    expect(popoverIssues(listed.slice(0, 3), 3)).toMatchObject({ more: 0 });
    expect(popoverIssues(listed.slice(0, 3), 1).more).toBe(0);
  });

  it.each([
    [1, '1 byte'],
    [1023, '1.023 bytes'],
    [1536, '1,5 KB'],
    [5 * 1024 * 1024, '5 MB'],
  ])('sizes_in_bytes_kilobytes_and_megabytes: %d', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it('reasons_hints_exclusions_and_times', () => {
    expect(reasonText('denied')).toBe('Sem permissão de leitura');
    expect(reasonText('whatever')).toBe('Erro de leitura');
    expect(indexingHint(1)).toBe('Procurando arquivos Markdown no projeto, sem abrir nenhum.');
    expect(indexingHint(3)).toBe('Ainda lendo, há 3 segundos.');
    expect(excludedTexts({ symlinkDirs: 0, outsideRoot: 1, vanished: 9, invalidNames: 2 })).toEqual(['1 link para fora do projeto', '2 nomes inválidos']);
    expect(modifiedText(null)).toBe('');
    expect(modifiedText(new Date(2026, 2, 5, 9, 7).getTime())).toBe('05/03/2026 às 09:07');
  });

  it('spoken_descriptions_of_nodes', () => {
    const tree = buildDocTree(answer('/p', ['a.md', 'docs/b.md']), 'proj');
    const open = new Set(['.']);
    expect(sayNode(tree, 'a.md', open)).toBe('Documento a.md, em proj');
    expect(sayNode(tree, 'docs/b.md', open)).toBe('Documento b.md, em docs');
    expect(sayNode(tree, '.', open)).toBe('Projeto proj, 2 documentos, expandida');
    expect(sayNode(tree, 'docs', open)).toBe('Pasta docs, 1 documento, recolhida');
  });
});

describe('diagnostics', () => {
  it('samples_give_count_mean_p95_and_max_and_live_counters_never_go_negative', () => {
    resetSamples();
    for (let value = 1; value <= 20; value++) track.sample('drawMs', value);
    track.sample('drawMs', Number.NaN);
    track.off('observer');
    track.on('observer');
    expect(snapshot().measured.drawMs).toEqual({ n: 20, avg: 10.5, p95: 20, max: 20 });
    expect(liveCounts().observer).toBe(1);
    for (let value = 0; value < 300; value++) track.sample('tickMs', value);
    expect(snapshot().measured.tickMs!.n).toBe(240);
  });
});
