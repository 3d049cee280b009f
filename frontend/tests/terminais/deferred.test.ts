import { describe, expect, it } from 'vitest';
import { DeferredSurface } from '../../terminais/surface/deferred';
import type { SurfaceEvents, TerminalSurface } from '../../terminais/surface/surface';
import { RecordingSurface, settle } from './harness';

const host = {} as HTMLElement;

// A surface whose emulator loads when the test says; every surface it made and every ready and
// refusal it told are kept.
function deferred({ fails = 0 } = {}) {
  const told: string[] = [];
  const events: SurfaceEvents = {
    data: () => {},
    binary: () => {},
    resized: () => {},
    bell: () => {},
    notify: () => {},
    pointerDown: () => {},
    ready: () => told.push('ready'),
    unavailable: (error) => told.push(`unavailable: ${String(error)}`),
  };
  const made: RecordingSurface[] = [];
  const loads: (() => void)[] = [];
  let refusals = fails;
  const surface = new DeferredSurface(
    events,
    () =>
      new Promise<TerminalSurface>((resolve, reject) =>
        loads.push(() => {
          if (refusals-- > 0) {
            reject(new Error('no emulator'));
            return;
          }
          const real = new RecordingSurface(events);
          made.push(real);
          resolve(real);
        }),
      ),
  );
  const load = async () => {
    for (const go of loads.splice(0)) go();
    await settle();
  };
  return { surface, made, loads, told, load };
}

describe('deferred surface', () => {
  it.each<[string, (surface: DeferredSurface) => void, boolean]>([
    ['a resize', (surface) => surface.resize(80, 24), false],
    ['a reset', (surface) => surface.clear(), false],
    ['a parked mount', (surface) => surface.mount(null), false],
    ['a change of colours', (surface) => surface.setTheme(), false],
    ['output', (surface) => surface.write('ok'), true],
    ['a paste', (surface) => surface.paste('ok'), true],
    ['being shown', (surface) => surface.mount(host), true],
  ])('emulator_is_loaded_before_it_is_needed_or_not_when_it_is: %s', (_case, act, loads) => {
    const { surface, loads: pending } = deferred();
    act(surface);
    expect(pending.length > 0).toBe(loads);
  });

  it('what_came_before_the_emulator_reaches_it_out_of_order_or_twice', async () => {
    const { surface, made, told, load } = deferred();
    const drawn: string[] = [];
    surface.write('lost ');
    surface.clear();
    surface.resize(90, 30);
    surface.write('a', () => drawn.push('a'));
    surface.write('b', () => drawn.push('b'));
    surface.write('c');
    expect([surface.cols, surface.rows, surface.element, surface.cursor()]).toEqual([90, 30, null, { row: 1, col: 1 }]);
    await load();
    surface.write('d');
    await settle();
    expect(made).toHaveLength(1);
    expect([made[0]!.text, made[0]!.cols, made[0]!.rows, drawn, told]).toEqual(['abcd', 90, 30, ['a', 'b'], ['ready']]);
  });

  it('tail_watched_before_the_emulator_is_not_followed_after', async () => {
    const { surface, made, load } = deferred();
    const heard: string[] = [];
    const stopKept = surface.watchTail((tail) => heard.push(`kept ${tail.detached}`));
    const stopDropped = surface.watchTail((tail) => heard.push(`dropped ${tail.detached}`));
    stopDropped();
    surface.mount(host);
    await load();
    expect(made).toHaveLength(1);
    expect(heard).toEqual(['kept false', 'dropped false', 'kept false']);
    stopKept();
  });

  it('disposed_before_the_emulator_keeps_a_live_terminal', async () => {
    const { surface, made, told, load } = deferred();
    surface.write('x');
    surface.dispose();
    await load();
    surface.write('y');
    expect([made.length, told]).toEqual([1, []]);
    expect(made[0]!.text).toBe('');
  });

  it('refused_emulator_is_never_asked_again', async () => {
    const { surface, made, told, loads, load } = deferred({ fails: 1 });
    surface.mount(host);
    await load();
    expect([made.length, told]).toEqual([0, ['unavailable: Error: no emulator']]);
    surface.write('again');
    expect(loads).toHaveLength(1);
    await load();
    expect([made.length, made[0]!.text, told.at(-1)]).toEqual([1, 'again', 'ready']);
  });
});
