import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SensitiveGate } from '../../shared/phone/gate';
import { ShellLink } from '../../shared/phone/shell';

// The phone app as the page sees it: a message port that keeps what the page posts, answered by
// the test through the receiver the page installs.
function phoneApp({ inShell = true, confirm = () => false }: { inShell?: boolean; confirm?: (text: string) => boolean } = {}) {
  const posted: Record<string, unknown>[] = [];
  const window: Record<string, unknown> = { confirm };
  if (inShell) window.__QUENDA_SHELL_PORT__ = { postMessage: (text: string) => posted.push(JSON.parse(text)) };
  const link = new ShellLink({ window, isDesktopWindow: () => false });
  link.install();
  const gate = new SensitiveGate({ requireSensitive: (level, reason) => link.requireSensitive(level, reason), onLock: (listener) => link.onLock(listener) });
  const receive = (message: unknown) => (window.__quendaShellReceive as (message: unknown) => void)(message);
  const answer = (ok: unknown, index = posted.length - 1) => receive({ type: 'auth', id: posted[index]!.id, ok });
  return { link, gate, posted, receive, answer, auths: () => posted.filter((message) => message.type === 'auth') };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the phone permission gate', () => {
  it('two_writes_before_approval_share_one_request_and_later_writes_ask_nothing', async () => {
    const app = phoneApp();
    const first = app.gate.authorize('pty_write', { id: 7, data: 'a' });
    const second = app.gate.authorize('pty_write', { id: 7, data: 'b' });
    await Promise.resolve();
    expect(app.auths()).toEqual([{ type: 'auth', id: 1, level: 'action', reason: 'Autorizar digitação neste terminal' }]);
    app.answer(true);
    await expect(Promise.all([first, second])).resolves.toEqual([undefined, undefined]);
    await app.gate.authorize('pty_view_claim', { id: 7, cols: 40, rows: 20 });
    expect(app.auths()).toHaveLength(1);
  });

  it('lock_during_an_approval_fails_it_with_session_locked_and_the_next_write_asks_again', async () => {
    const app = phoneApp();
    const write = app.gate.authorize('pty_write', { id: 7 });
    await Promise.resolve();
    app.receive({ type: 'shell', unlocked: false });
    app.answer(true, 0);
    await expect(write).rejects.toMatchObject({ code: 'session_locked' });
    void app.gate.authorize('pty_write', { id: 7 }).catch(() => {});
    await Promise.resolve();
    expect(app.auths()).toHaveLength(2);
  });

  it('closing_a_terminal_asks_every_time_and_forgets_its_input_approval', async () => {
    const app = phoneApp();
    const write = app.gate.authorize('pty_write', { id: 7 });
    await Promise.resolve();
    app.answer(true);
    await write;
    const kill = app.gate.authorize('pty_kill', { id: 7 });
    await Promise.resolve();
    expect(app.auths().at(-1)).toMatchObject({ level: 'action', reason: 'Encerrar este terminal' });
    app.answer(true);
    await kill;
    void app.gate.authorize('pty_write', { id: 7 }).catch(() => {});
    await Promise.resolve();
    expect(app.auths().at(-1)).toMatchObject({ reason: 'Autorizar digitação neste terminal' });
  });

  it.each([
    ['an_answer_that_is_not_exactly_true_refuses', (app: ReturnType<typeof phoneApp>) => app.answer('yes')],
    ['no_answer_within_120_s_refuses', () => vi.advanceTimersByTimeAsync(120_000)],
  ])('%s', async (_name, respond) => {
    const app = phoneApp();
    const spawn = app.gate.authorize('pty_spawn', { cwd: '/p' });
    const refused = expect(spawn).rejects.toThrow('Ação cancelada. Autorize no aparelho para continuar.');
    await Promise.resolve();
    expect(app.auths().at(-1)).toMatchObject({ level: 'session', reason: 'Autorizar alteração no computador' });
    await respond(app);
    await refused;
  });

  it.each([
    ['pty_resize', 'MOBILE_READ_ONLY'],
    ['fs_write_text', 'MOBILE_READ_ONLY'],
    ['toString', 'MOBILE_READ_ONLY'],
  ])('%s_never_leaves_the_phone', async (command, code) => {
    const app = phoneApp();
    await expect(app.gate.authorize(command, { id: 7 })).rejects.toMatchObject({ code });
    expect(app.posted).toEqual([]);
  });

  it('reading_commands_pass_without_asking', async () => {
    const app = phoneApp();
    for (const command of ['pty_list', 'pty_attach', 'pty_ack', 'pty_files_list', 'pty_file_read', 'pty_view_renew']) await app.gate.authorize(command, { id: 7 });
    expect(app.posted).toEqual([]);
  });

  it('plain_browser_asks_with_its_own_dialog', async () => {
    const asked: string[] = [];
    const app = phoneApp({ inShell: false, confirm: (text) => (asked.push(text), true) });
    await app.gate.authorize('list_dirs', {});
    expect(asked).toEqual(['Autorizar alteração no computador']);
  });

  it('shell_messages_reach_their_listeners', () => {
    const app = phoneApp();
    const heard: unknown[] = [];
    app.link.onTheme((theme) => heard.push(theme));
    app.link.onNavigateBack(() => heard.push('back'));
    app.receive({ type: 'shell', theme: 'dark' });
    app.receive({ type: 'shell', theme: 'sepia' });
    app.receive({ type: 'navigate-back' });
    app.receive('not a record');
    app.link.navigateBack();
    expect(heard).toEqual(['dark', 'back']);
    expect(app.posted).toEqual([{ type: 'navigate-back' }]);
  });
});
