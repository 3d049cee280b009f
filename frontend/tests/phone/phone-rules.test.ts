import { describe, expect, it } from 'vitest';
import { keyboardInset } from '../../mobile/keyboard';
import { connectionWord, desktopName } from '../../mobile/PhonePage';
import { DISABLED_STATE } from '../../shared/phone/bridge';
import { lineCount } from '../../terminais/phone/PhoneComposer';
import { START_ROUTE, nextRoute, parseRoute, phoneMatches, readRoute, storeRoute, type PhoneRoute } from '../../terminais/phone/route';
import { inputChange, InputCorrection } from '../../terminais/surface/ime';
import { TouchScroller, wheelReport, type TouchTarget } from '../../terminais/surface/touch';

describe('the phone route', () => {
  const terminal: PhoneRoute = { pane: 'terminal', sessionId: 's1', path: null };
  const files: PhoneRoute = { pane: 'files', sessionId: 's1', path: null };
  const preview: PhoneRoute = { pane: 'preview', sessionId: 's1', path: 'src/a.ts' };
  it.each([
    ['select', START_ROUTE, { type: 'select', id: 's2' }, { pane: 'terminal', sessionId: 's2', path: null }],
    ['files', terminal, { type: 'files' }, files],
    ['preview', files, { type: 'preview', path: 'src/a.ts' }, preview],
    ['back from preview', preview, { type: 'back' }, files],
    ['back from files', files, { type: 'back' }, terminal],
    ['back from terminal', terminal, { type: 'back' }, START_ROUTE],
    ['reset', preview, { type: 'reset' }, START_ROUTE],
    ['files without a session', START_ROUTE, { type: 'files' }, START_ROUTE],
    ['back without a session', START_ROUTE, { type: 'back' }, START_ROUTE],
  ] as const)('%s', (_name, from, action, to) => {
    expect(nextRoute(from, action)).toEqual(to);
  });

  it.each([
    ['terminal', '{"pane":"terminal","sessionId":"s1","path":"x"}', terminal],
    ['preview with its file', '{"pane":"preview","sessionId":"s1","path":"src/a.ts"}', preview],
    ['preview without a file opens the files', '{"pane":"preview","sessionId":"s1"}', files],
    ['list is the start', '{"pane":"list","sessionId":"s1"}', START_ROUTE],
    ['empty session', '{"pane":"files","sessionId":""}', START_ROUTE],
    ['not an object', '["terminal"]', START_ROUTE],
    ['not JSON', '{', START_ROUTE],
    ['nothing stored', null, START_ROUTE],
  ])('stored %s', (_name, text, route) => {
    expect(parseRoute(text)).toEqual(route);
  });

  it('route_is_stored_while_it_names_a_session_and_removed_at_the_list', () => {
    const map = new Map<string, string>();
    const storage = { getItem: (key: string) => map.get(key) ?? null, setItem: (key: string, value: string) => void map.set(key, value), removeItem: (key: string) => void map.delete(key) };
    storeRoute(storage, { pane: 'files', sessionId: 's1', path: undefined as unknown as null });
    expect(map.get('quenda_terminals_phone_route')).toBe('{"pane":"files","sessionId":"s1","path":null}');
    expect(readRoute(storage)).toEqual(files);
    storeRoute(storage, START_ROUTE);
    expect(map.size).toBe(0);
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); }, removeItem: () => {} };
    expect(readRoute(broken)).toEqual(START_ROUTE);
    expect(() => storeRoute(broken, terminal)).not.toThrow();
  });

  it('search_folds_case_but_not_accents', () => {
    const sessions = [
      { name: 'Código', subtitle: '', cwd: '/home/q/api' },
      { name: 'web', subtitle: 'Servidor', cwd: '/home/q/site' },
    ];
    expect(phoneMatches(sessions, ' CÓD ', 'pt-BR').map((session) => session.name)).toEqual(['Código']);
    expect(phoneMatches(sessions, 'codigo', 'pt-BR')).toEqual([]);
    expect(phoneMatches(sessions, 'servidor', 'pt-BR').map((session) => session.name)).toEqual(['web']);
    expect(phoneMatches(sessions, '/HOME/Q', 'pt-BR')).toHaveLength(2);
    expect(phoneMatches(sessions, '   ', 'pt-BR')).toHaveLength(2);
  });
});

describe('the phone page', () => {
  it.each([
    ['keyboard of 79 px is a browser bar', { height: 765, offsetTop: 0, scale: 1 }, 844, null],
    ['keyboard of 80 px', { height: 764, offsetTop: 0, scale: 1 }, 844, { top: 0, height: 764 }],
    ['zoomed page', { height: 400, offsetTop: 10, scale: 1.2 }, 844, null],
    ['scrolled band', { height: 500.4, offsetTop: 12.6, scale: 1 }, 844, { top: 13, height: 500 }],
    ['unknown height', { height: Number.NaN, offsetTop: 0, scale: 1 }, 844, null],
  ])('%s', (_name, viewport, inner, inset) => {
    expect(keyboardInset(viewport, inner)).toEqual(inset);
  });

  it('connection_word_outside_the_six_reads_as_disconnected', () => {
    expect(['connected', 'removed', 'weird', undefined].map(connectionWord)).toEqual(['connected', 'removed', 'disconnected', 'disconnected']);
  });

  it('desktop_name_comes_from_the_welcome_then_the_app_then_the_fallback', () => {
    const welcomed = { ...DISABLED_STATE, status: 'disconnected' as const, desktop: { id: 'd', name: 'Mesa' } };
    expect(desktopName(welcomed, 'Mac da sala', 'Computador')).toBe('Mesa');
    expect(desktopName(DISABLED_STATE, 'Mac da sala', 'Computador')).toBe('Mac da sala');
    expect(desktopName(DISABLED_STATE, null, 'Computador')).toBe('Computador');
  });

  it('composer_counts_the_pieces_between_line_feeds', () => {
    expect([lineCount(''), lineCount('ls'), lineCount('a\nb'), lineCount('a\n')]).toEqual([0, 1, 2, 2]);
  });
});

describe('the input-method correction', () => {
  it.each([
    ['a word replaced by a predictive keyboard', 'teh', 'the', '\x7f\x7fhe'],
    ['a letter added', 'ca', 'cas', 's'],
    ['a letter taken back', 'casa', 'cas', '\x7f'],
    ['an accent composed in place', 'e', 'é', '\x7fé'],
    ['the same text in another normal form', 'e\u0301', 'é', ''],
    ['an emoji taken back counts once', 'ok😀', 'ok', '\x7f'],
    ['an emoji replaced by another', 'a😀', 'a😃', '\x7f😃'],
  ])('%s', (_name, before, after, sent) => {
    expect(inputChange(before, after)).toBe(sent);
  });

  function field() {
    let value = '';
    const emitted: string[] = [];
    const timers: (() => void)[] = [];
    const correction = new InputCorrection({
      read: () => value,
      emit: (data) => emitted.push(data),
      setTimeout: (callback) => timers.push(callback),
      clearTimeout: () => {},
    });
    return {
      correction,
      emitted,
      type: (next: string) => {
        correction.keyDown(229);
        value = next;
        correction.input();
        correction.keyUp();
      },
      runTimers: () => timers.splice(0).forEach((callback) => callback()),
      set: (next: string) => (value = next),
    };
  }

  it('keyboard_rewrite_on_the_space_bar_sends_deletes_then_the_new_letters', () => {
    const input = field();
    input.set('teh');
    input.type('the ');
    input.runTimers();
    expect(input.emitted).toEqual(['\x7f\x7fhe ']);
  });

  it('keys_the_emulator_reads_itself_are_never_sent_again', () => {
    const input = field();
    for (const [keyCode, next] of [[32, '\u00a0'], [72, '\u00a0h']] as const) {
      input.correction.keyDown(keyCode);
      input.correction.beforeInput();
      input.set(next);
      expect(input.correction.input()).toBe(false);
      input.correction.keyUp();
    }
    input.runTimers();
    expect(input.emitted).toEqual([]);
    // A rewrite by the input method afterwards is still sent.
    input.type('\u00a0hi');
    input.runTimers();
    expect(input.emitted).toEqual(['i']);
  });

    it('composition_keeps_the_emulator_path', () => {
    const input = field();
    input.type('a');
    input.correction.compositionStart();
    input.runTimers();
    expect(input.emitted).toEqual([]);
    input.correction.compositionEnd();
    input.type('ab');
    input.runTimers();
    expect(input.emitted).toEqual(['b']);
  });
});

describe('touch scrolling', () => {
  function terminal({ normal = true, tracking = false } = {}) {
    const scrolled: number[] = [];
    const reports: string[] = [];
    const target: TouchTarget = {
      rowHeight: () => 20,
      normalBuffer: () => normal,
      scrollLines: (rows) => scrolled.push(rows),
      reportsWheel: () => tracking,
      sendWheel: (report) => reports.push(report),
      cellAt: (x, y) => ({ col: Math.floor(x / 10) + 1, row: Math.floor(y / 20) + 1 }),
    };
    const frames: ((time: number) => void)[] = [];
    const scroller = new TouchScroller(target, { request: (callback) => frames.push(callback), cancel: () => frames.splice(0) });
    return { scroller, scrolled, reports, frames };
  }

  // A flick of the same speed, flung out at a frame interval; the rows it travels in all.
  function fling(frameMs: number): number {
    const { scroller, scrolled, frames } = terminal();
    scroller.start(50, 400, 0);
    for (let step = 1; step <= 5; step++) scroller.move(50, 400 - step * 40, step * 16);
    scroller.end(90);
    let now = 100;
    for (let count = 0; frames.length > 0 && count < 100_000; count++) {
      now += frameMs;
      frames.shift()!(now);
    }
    return scrolled.reduce((sum, rows) => sum + rows, 0);
  }

  it('fling_travels_as_far_at_120_hz_as_at_60_hz_or_30_hz', () => {
    const at60 = fling(16);
    expect(at60).toBeGreaterThan(20);
    expect(Math.abs(fling(8) - at60)).toBeLessThanOrEqual(at60 * 0.05);
    expect(Math.abs(fling(32) - at60)).toBeLessThanOrEqual(at60 * 0.05);
  });

  it('finger_still_for_a_moment_before_lifting_does_not_fling', () => {
    const { scroller, frames } = terminal();
    scroller.start(50, 400, 0);
    scroller.move(50, 300, 16);
    scroller.end(200);
    expect(frames).toHaveLength(0);
  });

  it('swipe_up_over_a_mouse_tracking_program_sends_one_wheel_report_per_row', () => {
    const { scroller, reports, scrolled } = terminal({ normal: false, tracking: true });
    scroller.start(35, 105, 0);
    scroller.move(35, 65, 16);
    expect(reports).toEqual([wheelReport(true, { col: 4, row: 4 }), wheelReport(true, { col: 4, row: 4 })]);
    expect(reports[0]).toBe('\x1b[<65;4;4M');
    expect(scrolled).toEqual([]);
    scroller.move(35, 265, 32);
    expect(reports.slice(2)).toEqual(Array(3).fill('\x1b[<64;4;14M'));
  });

  it('full_screen_program_without_mouse_tracking_gets_nothing', () => {
    const { scroller, reports, scrolled } = terminal({ normal: false, tracking: false });
    scroller.start(35, 105, 0);
    scroller.move(35, 25, 16);
    expect([reports, scrolled]).toEqual([[], []]);
  });
});
