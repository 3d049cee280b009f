import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { t } from '../../shared/locale';
import { CdpConnection, type CdpEvent } from '../../browser/cdp/connection';
import { bindBrowserInput, buttonName, keyCodeOf, modifierBits, type InputTarget } from '../../browser/cdp/input';
import { ACK_ID_BASE, FramePump, type CdpMessage, type DecodePicture, type Picture } from '../../browser/cdp/frames';
import { ScreencastView, type ScreencastCanvas, type ScreencastPage } from '../../browser/cdp/screencast';
import { PageTargets } from '../../browser/cdp/targets';
import { FakeSocket, PAGE_SESSION } from './fake-cdp';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

async function connected(browser = false, decode?: DecodePicture) {
  let socket!: FakeSocket;
  const connection = new CdpConnection((url) => {
    socket = new FakeSocket(url);
    socket.browser = browser;
    return socket;
  }, decode);
  const opening = connection.connect('ws://127.0.0.1:9/devtools/browser/x');
  socket.open();
  await opening;
  return { connection, socket };
}

describe('the DevTools connection', () => {
  it('a_call_unanswered_for_30_s_fails_naming_its_method_and_its_late_answer_changes_nothing', async () => {
    const { connection, socket } = await connected();
    const call = connection.send('Page.navigate', { url: 'http://x' }, 'S');
    const failure = expect(call).rejects.toThrow(t('terminal.browser.cdpTimeout', { timeout: 30000, method: 'Page.navigate' }));
    await vi.advanceTimersByTimeAsync(29_999);
    socket.deliver({ method: 'Page.loadEventFired', params: {} });
    await vi.advanceTimersByTimeAsync(1);
    await failure;
    expect(socket.sent[0]).toEqual({ id: 1, method: 'Page.navigate', params: { url: 'http://x' }, sessionId: 'S' });
    // The late answer settles nothing, and the next call gets its own id and answer.
    socket.reply(1, { late: true });
    const next = connection.send('Page.reload');
    socket.reply(2, { frameId: 'F' });
    await expect(next).resolves.toEqual({ frameId: 'F' });
  });

  it('answers_errors_and_events_reach_whom_they_belong_to', async () => {
    const { connection, socket } = await connected();
    const seen: string[] = [];
    connection.on('Page.frameNavigated', (event) => seen.push(`one:${event.method}:${event.sessionId}`));
    connection.on('Page.frameNavigated', () => {
      throw new Error('a broken listener');
    });
    const stop = connection.on('*', (event: CdpEvent) => seen.push(`all:${event.method}`));
    const spoken = vi.spyOn(console, 'error').mockImplementation(() => {});
    const failing = connection.send('Page.navigate');
    const bare = connection.send('Page.reload');
    socket.deliver('not json at all');
    socket.deliver({ id: 99, result: {} });
    socket.deliver({ id: 1, error: { message: 'Cannot navigate to invalid URL' } });
    socket.deliver({ id: 2, error: {} });
    socket.event('Page.frameNavigated', { frame: {} }, 'S');
    stop();
    socket.event('Page.frameNavigated', {}, 'S');
    await expect(failing).rejects.toThrow('Cannot navigate to invalid URL');
    await expect(bare).rejects.toThrow(t('terminal.browser.cdpError'));
    expect(seen).toEqual(['one:Page.frameNavigated:S', 'all:Page.frameNavigated', 'one:Page.frameNavigated:S']);
    expect(spoken).toHaveBeenCalled();
    spoken.mockRestore();
  });

  it('a_lost_socket_fails_its_calls_and_is_reported_only_when_the_page_did_not_close_it', async () => {
    const lost = await connected();
    const disconnected = vi.fn();
    lost.connection.onDisconnected = disconnected;
    const pending = lost.connection.send('Runtime.evaluate');
    lost.socket.drop();
    await expect(pending).rejects.toThrow(t('terminal.browser.connectionClosed'));
    expect(disconnected).toHaveBeenCalledTimes(1);
    await expect(lost.connection.send('Page.reload')).rejects.toThrow(t('terminal.browser.cdpDisconnected'));

    const closed = await connected();
    closed.connection.onDisconnected = disconnected;
    closed.connection.close();
    expect(disconnected).toHaveBeenCalledTimes(1);

    for (const [end, text] of [
      ['refused', t('terminal.browser.connectionRefused')],
      ['failed', t('terminal.browser.connectFailed')],
    ] as const) {
      let socket!: FakeSocket;
      const connection = new CdpConnection((url) => (socket = new FakeSocket(url)));
      const opening = connection.connect('ws://127.0.0.1:9/x');
      if (end === 'refused') socket.drop();
      else socket.fail();
      await expect(opening).rejects.toThrow(text);
    }
  });
});

describe('the page targets', () => {
  async function tracked() {
    const { connection, socket } = await connected(true);
    const targets = new PageTargets(connection);
    const starting = targets.start();
    await vi.advanceTimersByTimeAsync(300);
    await starting;
    return { connection, socket, targets };
  }

  it('the_first_page_becomes_active_with_the_session_auto_attach_gave_it', async () => {
    const { socket, targets } = await tracked();
    expect(targets.activeTarget()).toMatchObject({ targetId: 'T1', sessionId: PAGE_SESSION });
    // Known from its creation, the page is not attached a second time; its session gets Page.enable.
    expect(socket.calls('Target.attachToTarget')).toEqual([]);
    expect(socket.calls('Page.enable').map((call) => call.sessionId)).toEqual([PAGE_SESSION]);
    socket.event('Target.targetCreated', { targetInfo: { targetId: 'T2', type: 'page', url: 'about:blank', title: '' } });
    socket.event('Target.targetCreated', { targetInfo: { targetId: 'W', type: 'service_worker', url: '', title: '' } });
    socket.event('Target.targetDestroyed', { targetId: 'T1' });
    expect(targets.activeTarget()?.targetId).toBe('T2');
    socket.event('Target.targetDestroyed', { targetId: 'T2' });
    expect(targets.activeTarget()).toBeNull();
  });

  it('alert_and_beforeunload_are_accepted_confirm_and_prompt_wait_at_most_a_minute', async () => {
    const { socket, targets } = await tracked();
    const dialogs: string[] = [];
    targets.on('dialog', (dialog) => dialogs.push(`${dialog.type}:${dialog.answered}`));
    for (const type of ['alert', 'beforeunload', 'confirm', 'prompt']) socket.event('Page.javascriptDialogOpening', { type, message: 'm', url: 'u' }, PAGE_SESSION);
    expect(dialogs).toEqual(['alert:true', 'beforeunload:true', 'confirm:false', 'prompt:false']);
    const answers = () => socket.calls('Page.handleJavaScriptDialog').map((call) => call.params.accept);
    expect(answers()).toEqual([true, true]);
    await vi.advanceTimersByTimeAsync(60_000);
    // The prompt replaced the confirm's timer on the same session: one dismissal.
    expect(answers()).toEqual([true, true, false]);
  });

  it('history_moves_only_where_there_is_an_entry', async () => {
    const { socket, targets } = await tracked();
    socket.history = { currentIndex: 1, entries: [{ id: 5, url: 'a' }, { id: 6, url: 'b' }, { id: 7, url: 'c' }] };
    await targets.goBack('T1');
    await targets.goForward('T1');
    expect(socket.calls('Page.navigateToHistoryEntry').map((call) => call.params.entryId)).toEqual([5, 7]);
    expect(await targets.navState('T1')).toEqual({ canGoBack: true, canGoForward: true, url: 'b', title: null });
    socket.history = { currentIndex: 0, entries: [{ id: 5, url: 'a' }] };
    await targets.goBack('T1');
    await targets.goForward('T1');
    expect(socket.calls('Page.navigateToHistoryEntry')).toHaveLength(2);
    expect(await targets.navState('T1')).toMatchObject({ canGoBack: false, canGoForward: false });
    expect(await targets.navState('unknown')).toEqual({ canGoBack: false, canGoForward: false, url: null, title: null });
  });

  it.each([
    ['the page swapped in from the cache a moment later', 'Not attached to an active page', [7], 3],
    ['another error', 'Target closed', [], 1],
  ])('forward_right_after_back_reads_the_history_again: %s', async (_case, error, moved, readings) => {
    const { socket, targets } = await tracked();
    socket.held.add('Page.getNavigationHistory');
    const going = targets.goForward('T1');
    for (let answer = 0; ; answer++) {
      await vi.advanceTimersByTimeAsync(50);
      const call = socket.calls('Page.getNavigationHistory')[answer];
      if (!call) break;
      if (answer < 2) socket.deliver({ id: call.id, error: { code: -32000, message: error } });
      else socket.reply(call.id, { currentIndex: 1, entries: [{ id: 5, url: 'a' }, { id: 6, url: 'b' }, { id: 7, url: 'c' }] });
    }
    await going;
    expect(socket.calls('Page.navigateToHistoryEntry').map((call) => call.params.entryId)).toEqual(moved);
    expect(socket.calls('Page.getNavigationHistory')).toHaveLength(readings);
  });

  it('forward_right_after_back_moves_once_the_page_is_swapped_in', async () => {
    const { socket, targets } = await tracked();
    socket.history = { currentIndex: 1, entries: [{ id: 5, url: 'a' }, { id: 6, url: 'b' }, { id: 7, url: 'c' }] };
    socket.held.add('Page.navigateToHistoryEntry');
    let done = false;
    const going = targets.goForward('T1').then(() => (done = true));
    for (let answer = 0; answer < 3; answer++) {
      await vi.advanceTimersByTimeAsync(50);
      const call = socket.calls('Page.navigateToHistoryEntry')[answer]!;
      if (answer < 2) socket.deliver({ id: call.id, error: { code: -32000, message: 'Not attached to an active page' } });
      else socket.reply(call.id);
    }
    await going;
    expect(done).toBe(true);
    expect(socket.calls('Page.navigateToHistoryEntry').map((call) => call.params.entryId)).toEqual([7, 7, 7]);
  });
});

// A canvas whose CSS size and pixel ratio the test sets, and pictures that decode when it says so.
function screen() {
  const size = { width: 800, height: 600, ratio: 1 };
  let resized: () => void = () => {};
  const drawn: number[][] = [];
  const context = {
    imageSmoothingEnabled: false,
    imageSmoothingQuality: 'low',
    clearRect: () => {},
    drawImage: (_picture: unknown, ...rect: number[]) => drawn.push(rect),
  };
  const canvas: ScreencastCanvas = {
    width: 300,
    height: 150,
    getContext: () => context,
    getBoundingClientRect: () => ({ left: 10, top: 20, width: size.width, height: size.height }),
  };
  const decodes: { bytes: Uint8Array; resolve(picture: Picture): void }[] = [];
  const page: ScreencastPage = {
    cssSize: () => ({ width: size.width, height: size.height }),
    pixelRatio: () => size.ratio,
    observeSize: (_canvas, changed) => {
      resized = changed;
      return () => {};
    },
  };
  const decode: DecodePicture = (bytes) => new Promise((resolve) => decodes.push({ bytes, resolve }));
  const resize = (width: number, height: number, ratio = size.ratio) => {
    Object.assign(size, { width, height, ratio });
    resized();
  };
  return { canvas, page, decode, drawn, decodes, resize };
}

describe('the screencast', () => {
  async function streaming() {
    const view = screen();
    const { connection, socket } = await connected(true, view.decode);
    const targets = new PageTargets(connection);
    const starting = targets.start();
    await vi.advanceTimersByTimeAsync(300);
    await starting;
    const screencast = new ScreencastView(connection, targets, view.page);
    screencast.attach(view.canvas);
    screencast.setVisible(true);
    const starts = () => socket.calls('Page.startScreencast').map((call) => [call.params.maxWidth, call.params.maxHeight]);
    return { socket, screencast, view, starts };
  }

  it('the_stream_restarts_for_growth_over_50_px_or_a_new_ratio_and_never_for_shrinking', async () => {
    const { socket, view, starts } = await streaming();
    expect(starts()).toEqual([[800, 600]]);
    expect(socket.calls('Emulation.setDeviceMetricsOverride').at(-1)?.params).toEqual({ width: 800, height: 600, deviceScaleFactor: 1, mobile: false });
    expect(view.canvas.width).toBe(800);
    view.resize(840, 600);
    await vi.advanceTimersByTimeAsync(150);
    expect(starts()).toEqual([[800, 600]]);
    expect(socket.calls('Emulation.setDeviceMetricsOverride').at(-1)?.params.width).toBe(840);
    view.resize(860, 600);
    await vi.advanceTimersByTimeAsync(149);
    expect(starts()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(starts()).toEqual([[800, 600], [860, 600]]);
    view.resize(500, 400);
    await vi.advanceTimersByTimeAsync(150);
    expect(starts()).toHaveLength(2);
    view.resize(500, 400, 2);
    await vi.advanceTimersByTimeAsync(150);
    expect(starts()).toEqual([[800, 600], [860, 600], [1000, 800]]);
    expect(view.canvas.width).toBe(1000);
  });

  it('frames_are_acknowledged_before_decoding_and_only_the_newest_waiting_one_is_decoded', async () => {
    const { socket, screencast, view } = await streaming();
    const frame = (number: number, data: string, sessionId = PAGE_SESSION) =>
      socket.event('Page.screencastFrame', { data, sessionId: number, metadata: { deviceWidth: 800, deviceHeight: 600 } }, sessionId);
    frame(1, btoa('one'));
    expect(socket.calls('Page.screencastFrameAck').map((call) => call.params.sessionId)).toEqual([1]);
    frame(2, btoa('two'));
    frame(3, btoa('three'));
    frame(4, btoa('other'), 'S-other');
    expect(socket.calls('Page.screencastFrameAck').map((call) => call.params.sessionId)).toEqual([1, 2, 3]);
    expect(view.decodes.map((decode) => new TextDecoder().decode(decode.bytes))).toEqual(['one']);
    expect(screencast.hasFrame()).toBe(false);
    view.decodes[0]!.resolve({ width: 800, height: 600 });
    await vi.advanceTimersByTimeAsync(0);
    expect(view.decodes.map((decode) => new TextDecoder().decode(decode.bytes))).toEqual(['one', 'three']);
    view.decodes[1]!.resolve({ width: 800, height: 600 });
    await vi.advanceTimersByTimeAsync(0);
    expect(screencast.framesDrawn).toBe(2);
    expect(view.drawn.at(-1)).toEqual([0, 0, 800, 600]);

    // Hidden, the stream stops and a frame still in flight is acknowledged but not drawn.
    screencast.setVisible(false);
    expect(socket.calls('Page.stopScreencast').length).toBeGreaterThan(0);
    frame(5, btoa('late'));
    expect(socket.calls('Page.screencastFrameAck').map((call) => call.params.sessionId)).toEqual([1, 2, 3, 5]);
    expect(view.decodes).toHaveLength(2);
  });

  it('a_picture_decoded_for_a_session_no_longer_streamed_is_dropped_and_acknowledgement_answers_stay_with_the_frames', async () => {
    const sent: string[] = [];
    const decodes: ((picture: Picture) => void)[] = [];
    const pump = new FramePump((text) => sent.push(text), () => new Promise((resolve) => decodes.push(resolve)));
    const shown: number[] = [];
    const closed: number[] = [];
    pump.onPicture = (picture) => shown.push(picture.width);
    const frame = (number: number, sessionId: string) => pump.take({ method: 'Page.screencastFrame', sessionId, params: { data: btoa('p'), sessionId: number } });
    pump.stream('A', true);
    expect(frame(7, 'A')).toBe(true);
    const ack = JSON.parse(sent[0]!) as { id: number };
    expect(ack).toEqual({ id: ACK_ID_BASE, method: 'Page.screencastFrameAck', params: { sessionId: 7 }, sessionId: 'A' });
    // The answer to an acknowledgement is the frames'; the connection's answers and events are not.
    const answer = (id: number): CdpMessage => ({ id, result: {} }) as CdpMessage;
    expect([pump.take(answer(ack.id)), pump.take(answer(1)), pump.take({ method: 'Page.frameNavigated', sessionId: 'A' })]).toEqual([true, false, false]);
    pump.stream('B', true);
    decodes[0]!({ width: 1, height: 1, close: () => closed.push(1) });
    await vi.advanceTimersByTimeAsync(0);
    expect([shown, closed]).toEqual([[], [1]]);
    frame(8, 'B');
    decodes[1]!({ width: 2, height: 2 });
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([2]);
  });

  it('a_click_on_the_letterbox_maps_to_the_nearest_page_edge', async () => {
    const { socket, screencast, view } = await streaming();
    // A page twice as wide as tall, fitted into the 800 × 600 canvas: 800 × 400 with 100 px above
    // and below.
    socket.event('Page.screencastFrame', { data: btoa('p'), sessionId: 1, metadata: { deviceWidth: 1600, deviceHeight: 800 } }, PAGE_SESSION);
    view.decodes[0]!.resolve({ width: 1600, height: 800 });
    await vi.advanceTimersByTimeAsync(0);
    expect(view.drawn.at(-1)).toEqual([0, 100, 800, 400]);
    const at = (x: number, y: number) => screencast.toPageCoords({ clientX: 10 + x, clientY: 20 + y });
    expect(at(400, 300)).toEqual({ x: 800, y: 400 });
    expect(at(0, 5)).toEqual({ x: 0, y: 0 });
    expect(at(799, 595).y).toBe(800);
  });
});

// A canvas that is an event target, and input calls recorded as the page session would get them.
function inputBench() {
  const canvas = Object.assign(new EventTarget(), { focus: vi.fn() });
  const sent: { method: string; params: Record<string, unknown> }[] = [];
  const actions = { focusUrl: vi.fn(), back: vi.fn(), forward: vi.fn(), reload: vi.fn(), stopLoading: vi.fn() };
  let failSelectAll = false;
  const target: InputTarget = {
    send: async (method, params) => {
      sent.push({ method, params });
      if (failSelectAll && Array.isArray(params.commands)) throw new Error('refused');
      if (method === 'Runtime.evaluate' && params.returnByValue) return { result: { value: 'chosen text' } };
      return {};
    },
    toPageCoords: (event) => ({ x: event.clientX * 2, y: event.clientY * 2 }),
    copyText: vi.fn(async () => true),
    readClipboard: async () => 'pasted',
    ...actions,
  };
  const unbind = bindBrowserInput(canvas, target);
  const dispatch = (type: string, fields: Record<string, unknown>) => {
    const event = Object.assign(new Event(type, { cancelable: true }), { altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, repeat: false, code: '', ...fields });
    canvas.dispatchEvent(event);
    return event;
  };
  return { canvas, sent, actions, target, unbind, dispatch, refuseSelectAll: () => (failSelectAll = true) };
}

describe('the input of the canvas', () => {
  it('key_codes_modifiers_and_buttons_follow_the_windows_table', () => {
    const codes = { Backspace: 8, Tab: 9, Enter: 13, Escape: 27, ' ': 32, PageUp: 33, End: 35, ArrowLeft: 37, ArrowDown: 40, Delete: 46, F1: 112, F12: 123, a: 65, Z: 90, '1': 49, ',': 44, Shift: 0, Unidentified: 0 };
    expect(Object.fromEntries(Object.keys(codes).map((key) => [key, keyCodeOf(key)]))).toEqual(codes);
    expect(modifierBits({ altKey: true, ctrlKey: false, metaKey: true, shiftKey: true })).toBe(13);
    expect([0, 1, 2, 3].map(buttonName)).toEqual(['left', 'middle', 'right', 'none']);
  });

  it('typing_a_letter_sends_raw_key_down_and_char_and_enter_carries_a_carriage_return', () => {
    const { sent, dispatch } = inputBench();
    const a = dispatch('keydown', { key: 'a', code: 'KeyA' });
    dispatch('keyup', { key: 'a', code: 'KeyA' });
    dispatch('keydown', { key: 'Enter', code: 'Enter' });
    dispatch('keydown', { key: 'ArrowLeft', code: 'ArrowLeft', shiftKey: true });
    expect(a.defaultPrevented).toBe(true);
    expect(sent.map(({ params }) => [params.type, params.key, params.keyCode ?? null, params.text ?? null, params.modifiers])).toEqual([
      ['rawKeyDown', 'a', 65, null, 0],
      ['char', 'a', 0, 'a', 0],
      ['keyUp', 'a', 65, null, 0],
      ['keyDown', 'Enter', 13, '\r', 0],
      ['keyDown', 'ArrowLeft', 37, null, 8],
    ]);
  });

  it.each([
    { keys: 'Ctrl+T', fields: { key: 't', code: 'KeyT', ctrlKey: true } },
    { keys: 'Ctrl+W', fields: { key: 'w', code: 'KeyW', ctrlKey: true } },
    { keys: 'Ctrl+0', fields: { key: '0', code: 'Digit0', ctrlKey: true } },
    { keys: 'Ctrl+Shift+B', fields: { key: 'B', code: 'KeyB', ctrlKey: true, shiftKey: true } },
    { keys: 'Ctrl+Shift+[', fields: { key: '{', code: 'BracketLeft', ctrlKey: true, shiftKey: true } },
    { keys: 'Meta+K', fields: { key: 'k', code: 'KeyK', metaKey: true } },
  ])('the_application_keeps_$keys', ({ fields }) => {
    const { sent, dispatch } = inputBench();
    const down = dispatch('keydown', fields);
    const up = dispatch('keyup', fields);
    expect([down.defaultPrevented, up.defaultPrevented, sent]).toEqual([false, false, []]);
  });

  it('the_browser_shortcuts_act_and_send_no_key', async () => {
    const { sent, actions, target, dispatch } = inputBench();
    const shortcuts: [Record<string, unknown>, () => unknown][] = [
      [{ key: 'l', code: 'KeyL', ctrlKey: true }, () => actions.focusUrl.mock.calls.length],
      [{ key: 'R', code: 'KeyR', ctrlKey: true, shiftKey: true }, () => actions.reload.mock.calls],
      [{ key: '[', code: 'BracketLeft', metaKey: true }, () => actions.back.mock.calls.length],
      [{ key: ']', code: 'BracketRight', ctrlKey: true }, () => actions.forward.mock.calls.length],
    ];
    for (const [fields] of shortcuts) expect(dispatch('keydown', fields).defaultPrevented).toBe(true);
    expect(shortcuts.map(([, result]) => result())).toEqual([1, [[true]], 1, 1]);
    expect(sent).toEqual([]);

    dispatch('keydown', { key: 'c', code: 'KeyC', ctrlKey: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(target.copyText).toHaveBeenCalledWith('chosen text');
    dispatch('keydown', { key: 'v', code: 'KeyV', ctrlKey: true });
    await vi.advanceTimersByTimeAsync(0);
    dispatch('keydown', { key: 'a', code: 'KeyA', ctrlKey: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.slice(1).map(({ method, params }) => [method, params.type ?? params.text, params.commands ?? null])).toEqual([
      ['Input.insertText', 'pasted', null],
      ['Input.dispatchKeyEvent', 'keyDown', ['selectAll']],
      ['Input.dispatchKeyEvent', 'keyUp', null],
    ]);
    // Escape stops the page's loading and still reaches it.
    dispatch('keydown', { key: 'Escape', code: 'Escape' });
    expect(actions.stopLoading).toHaveBeenCalledTimes(1);
    expect(sent.at(-1)?.params).toMatchObject({ type: 'keyDown', key: 'Escape', keyCode: 27 });
  });

  it('select_all_falls_back_to_the_page_command_when_the_key_is_refused', async () => {
    const { sent, dispatch, refuseSelectAll } = inputBench();
    refuseSelectAll();
    dispatch('keydown', { key: 'a', code: 'KeyA', ctrlKey: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.at(-1)).toEqual({ method: 'Runtime.evaluate', params: { expression: "document.execCommand('selectAll')", userGesture: true } });
  });

  it('mouse_moves_go_at_most_one_per_16_ms_and_the_last_one_is_not_lost', async () => {
    const { sent, dispatch, unbind } = inputBench();
    const move = (x: number) => dispatch('mousemove', { clientX: x, clientY: 1, buttons: 0, button: 0, detail: 0 });
    const moves = () => sent.filter(({ params }) => params.type === 'mouseMoved').map(({ params }) => params.x);
    move(1);
    await vi.advanceTimersByTimeAsync(5);
    move(2);
    await vi.advanceTimersByTimeAsync(5);
    move(3);
    expect(moves()).toEqual([2]);
    await vi.advanceTimersByTimeAsync(5);
    expect(moves()).toEqual([2]);
    await vi.advanceTimersByTimeAsync(1);
    expect(moves()).toEqual([2, 6]);
    await vi.advanceTimersByTimeAsync(20);
    move(4);
    expect(moves()).toEqual([2, 6, 8]);
    dispatch('mousedown', { clientX: 5, clientY: 5, button: 0, buttons: 1, detail: 5 });
    const wheel = dispatch('wheel', { clientX: 5, clientY: 5, button: 0, buttons: 0, detail: 0, deltaX: 0, deltaY: 120 });
    const menu = dispatch('contextmenu', {});
    expect(sent.slice(-2).map(({ params }) => [params.type, params.button, params.clickCount ?? params.deltaY])).toEqual([
      ['mousePressed', 'left', 3],
      ['mouseWheel', 'none', 120],
    ]);
    expect([wheel.defaultPrevented, menu.defaultPrevented]).toEqual([true, true]);
    unbind();
    move(9);
    await vi.advanceTimersByTimeAsync(20);
    expect(moves()).toEqual([2, 6, 8]);
  });
});
