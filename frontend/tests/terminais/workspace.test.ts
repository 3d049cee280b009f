import { describe, expect, it, vi } from 'vitest';
import { PathWatches } from '../../terminais/workspace/watches';
import { demoAnswer, demoRoot } from '../../terminais/workspace/demo';
import { buildDemoGraph, demoGraph, demoGraphCase } from '../../terminais/workspace/demo-docgraph';
import { findFreeName, isInside, quoteShellArg, relativeInside, shortPath } from '../../terminais/workspace/paths';

type Probe = Parameters<typeof findFreeName>[2];

// A folder whose lookups answer from a set of taken names; `failing` names make the lookup fail.
function folder(taken: string[], failing: string[] = []): Probe {
  return async (path) => {
    const name = path.slice(path.lastIndexOf('/') + 1);
    if (failing.includes(name)) throw { code: 'denied', message: 'sem permissão' };
    return { exists: taken.includes(name) };
  };
}

describe('free name for a duplicate', () => {
  it.each([
    ['notes.txt', ['notes.txt', 'notes copy.txt'], [], 'notes copy 2.txt'],
    ['.env', ['.env'], [], '.env copy'],
    ['arquivo', [], [], 'arquivo'],
    ['a.tar.gz', ['a.tar.gz'], [], 'a.tar copy.gz'],
    ['notes.txt', [], ['notes.txt', 'notes copy.txt'], 'notes copy 2.txt'],
  ])('duplicate_overwrites_a_file: %s taken %j failing %j', async (name, taken, failing, expected) => {
    expect(await findFreeName('/p/', name, folder(taken, failing))).toBe(expected);
  });

  it('failed_lookups_count_as_free', async () => {
    const answer = await findFreeName('/p', 'x.md', async () => {
      throw new Error('io');
    }, () => 1234);
    expect(answer).toBe('x 1234.md');
  });

  it('unclear_answers_count_as_free', async () => {
    expect(await findFreeName('/p', 'x.md', async () => null, () => 9)).toBe('x 9.md');
  });
});

describe('shell quoting', () => {
  it.each([
    ['a b', 'posix', "'a b'"],
    ['-rf', 'posix', "'-rf'"],
    ['', 'posix', "''"],
    ["it's", 'posix', "'it'\\''s'"],
    ['/home/ana/src/app.ts', 'posix', '/home/ana/src/app.ts'],
    ['a,b', 'posix', 'a,b'],
    ['a,b', 'powershell', "'a,b'"],
    ['@args', 'powershell', "'@args'"],
    ['me@host', 'powershell', 'me@host'],
    ["it's", 'powershell', "'it''s'"],
    ['', 'powershell', "''"],
    ['C:\\Users\\Ana', 'cmd', 'C:\\Users\\Ana'],
    ['C:\\Users\\Ana', 'powershell', "'C:\\Users\\Ana'"],
    ['say "hi"', 'cmd', '"say ""hi"""'],
    ['=x', 'cmd', '"=x"'],
    ['', 'cmd', '""'],
  ] as const)('quoting_runs_text_as_code: %j in %s', (text, flavor, expected) => {
    expect(quoteShellArg(text, flavor)).toBe(expected);
  });
});

describe('paths', () => {
  it.each([
    ['/home/ana/work/app/src', '~/…/app/src'],
    ['/srv/x', '/srv/x'],
    ['/home/ana', '~'],
    ['/a/b/c/d', '…/c/d'],
  ])('short_path_hides_the_wrong_part: %s', (path, expected) => {
    expect(shortPath(path, '/home/ana/')).toBe(expected);
  });

  it.each([
    ['c:/users/ana/proj', 'C:/Users/Ana/Proj/a.txt', true, true, 'a.txt'],
    ['/p/app', '/p/app', false, true, '.'],
    ['/p/app/', '/p/app/x/y', false, true, 'x/y'],
    ['/p/app', '/p/application', false, false, null],
    ['/p/App', '/p/app/x', false, false, null],
  ])('containment_leaks_outside_the_root: %s %s', (root, path, windows, inside, relative) => {
    expect(isInside(root, path, windows)).toBe(inside);
    expect(relativeInside(root, path, windows)).toBe(relative);
  });
});

describe('path watches', () => {
  function commands() {
    const sent: string[] = [];
    let answer!: (id: number) => void;
    return {
      sent,
      answer: (id: number) => answer(id),
      commands: {
        watch: (path: string) => {
          sent.push(`watch ${path}`);
          return new Promise<number>((resolve) => (answer = resolve));
        },
        unwatch: async (id: number) => {
          sent.push(`unwatch ${id}`);
        },
      },
    };
  }

  it('shared_watch_is_released_while_an_owner_remains', async () => {
    const side = commands();
    const watches = new PathWatches(side.commands);
    watches.watch('s_a', '/p/f.txt');
    watches.watch('s_b', '/p/f.txt');
    side.answer(11);
    await Promise.resolve();
    watches.unwatch('s_a', '/p/f.txt');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(side.sent).toEqual(['watch /p/f.txt']);
    watches.unwatch('s_b', '/p/f.txt');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(side.sent).toEqual(['watch /p/f.txt', 'unwatch 11']);
  });

  it('unwatch_before_the_answer_leaves_a_native_watch', async () => {
    const side = commands();
    const watches = new PathWatches(side.commands);
    watches.watch('docgraph:s_a', '/p');
    watches.releaseSession('s_a');
    expect(side.sent).toEqual(['watch /p']);
    side.answer(4);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(side.sent).toEqual(['watch /p', 'unwatch 4']);
    expect(watches.countOf('docgraph:s_a')).toBe(0);
  });

  it('throwing_listener_stops_the_other_listeners', () => {
    const watches = new PathWatches(commands().commands);
    const seen: string[] = [];
    watches.subscribe(() => {
      throw new Error('listener fault');
    });
    watches.subscribe((change) => seen.push(change.path));
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    watches.dispatch({ id: 1, path: '/p/a', kind: 'changed', dir: false });
    watches.dispatch({ id: 1, kind: 'changed' });
    quiet.mockRestore();
    expect(seen).toEqual(['/p/a']);
  });
});

describe('demo answers', () => {
  it.each([
    ['packages/ui/src/terminals', 2, 5],
    ['apps', 0, 0],
    ['../outside', 0, 0],
  ])('demo_listing_gives_the_wrong_entries: %s', async (relative, dirs, files) => {
    const answer = (await demoAnswer('fs_list_dir', { path: `${demoRoot()}/${relative}` })) as { entries: { kind: string; size: number }[] };
    expect(answer.entries.filter((entry) => entry.kind === 'dir')).toHaveLength(dirs);
    expect(answer.entries.filter((entry) => entry.kind === 'file').map((entry) => entry.size)).toEqual(Array(files).fill(2048));
  });

  it.each([
    ['small', '/x/proj', 8, 0, false],
    ['partial', '/x/proj', 8, 3, true],
    ['real', '/x/monorepo-grande', 767, 0, false],
    ['empty', '/x/docs-vazio', 0, 0, false],
  ])('demo_graph_case_gives_the_wrong_graph: %s', async (name, root, docs, issues, partial) => {
    const search = name === 'partial' ? '?docgraph_case=partial' : '';
    expect(demoGraphCase(root, search)).toBe(name);
    const graph = (await demoGraph(root, search)) as ReturnType<typeof buildDemoGraph>;
    expect([graph.docs.length, graph.issues.length, graph.partial]).toEqual([docs, issues, partial]);
  });

  it('demo_graph_fingerprint_ignores_issues', async () => {
    const small = (await demoGraph('/x/proj', '')) as ReturnType<typeof buildDemoGraph>;
    const partial = (await demoGraph('/x/proj', '?docgraph_case=partial')) as ReturnType<typeof buildDemoGraph>;
    const again = (await demoGraph('/x/proj', '')) as ReturnType<typeof buildDemoGraph>;
    const real = (await demoGraph('/x/monorepo-grande', '')) as ReturnType<typeof buildDemoGraph>;
    expect(partial.excluded.outsideRoot).toBe(1);
    expect(again.fingerprint).toBe(small.fingerprint);
    expect(partial.fingerprint).not.toBe(small.fingerprint);
    expect(new Set(real.docs.map((doc) => doc.relative)).size).toBe(767);
    await expect(demoGraph('/x/proj', '?docgraph_case=error')).rejects.toMatchObject({ code: 'not_found' });
  });
});
