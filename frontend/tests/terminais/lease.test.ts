import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ViewLease, type TerminalView } from '../../terminais/runtime/lease';
import { realTimers } from '../../terminais/runtime/events';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// A native side that hands out leases with growing revisions, as the terminal core does. While
// `resting` answers true, the page's renewals wait.
function nativeSide(resting: () => boolean = () => false) {
  const sent: { command: string; args: Record<string, unknown> }[] = [];
  let revision = 0;
  let lease = 0;
  let hold: Promise<void> | null = null;
  const answer = async (command: string, args: Record<string, unknown>) => {
    sent.push({ command, args });
    if (hold) await hold;
    if (command === 'pty_view_claim') return { id: 1, cols: args.cols, rows: args.rows, owner: 'local', leaseId: ++lease, revision: ++revision };
    if (command === 'pty_view_renew') return { id: 1, cols: args.cols, rows: args.rows, owner: 'local', leaseId: args.leaseId, revision: ++revision };
    return null;
  };
  const applied: TerminalView[] = [];
  let changes = 0;
  const lease1 = new ViewLease(1, { send: answer as never, applyView: (view) => applied.push(view), changed: () => changes++, resting }, realTimers);
  return {
    lease: lease1,
    sent,
    applied,
    changes: () => changes,
    commands: () => sent.map((entry) => entry.command),
    holdAnswers(): () => void {
      let release!: () => void;
      hold = new Promise((resolve) => (release = resolve));
      return () => {
        hold = null;
        release();
      };
    },
    nextRevision: () => ++revision,
  };
}

describe('view lease', () => {
  it('same_size_claims_are_sent_again', async () => {
    const side = nativeSide();
    await side.lease.claim({ cols: 80, rows: 24 });
    await side.lease.claim({ cols: 80, rows: 24 });
    expect(side.commands()).toEqual(['pty_view_claim']);
    await side.lease.claim({ cols: 100, rows: 24 });
    expect(side.commands()).toEqual(['pty_view_claim', 'pty_view_renew']);
  });

  it('renewals_of_the_same_view_redraw_the_views', async () => {
    const side = nativeSide();
    await side.lease.claim({ cols: 80, rows: 24 });
    const told = side.changes();
    await vi.advanceTimersByTimeAsync(5000 * 3);
    expect(side.commands().filter((command) => command === 'pty_view_renew')).toHaveLength(3);
    expect(side.changes()).toBe(told);
    // A new size and a lease taken elsewhere are what the views draw.
    await side.lease.resize({ cols: 100, rows: 24 });
    expect(side.changes()).toBe(told + 1);
    side.lease.receive({ id: 1, cols: 100, rows: 24, owner: 'remote', leaseId: 99, revision: side.nextRevision() });
    expect([side.changes(), side.lease.owns]).toEqual([told + 2, false]);
  });

  it('renewal_after_the_desktop_fit_sizes_the_terminal_back', async () => {
    const side = nativeSide();
    await side.lease.claim({ cols: 80, rows: 48 });
    // The window got smaller: the page fitted its terminal and said so with pty_resize.
    side.lease.noteSize({ cols: 80, rows: 36 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(side.sent.at(-1)).toMatchObject({ command: 'pty_view_renew', args: { cols: 80, rows: 36 } });
    // The next keystroke's claim of that size sends nothing.
    await side.lease.claim({ cols: 80, rows: 36 });
    expect(side.commands()).toEqual(['pty_view_claim', 'pty_view_renew']);
  });

  it('foreign_lease_keeps_the_renewal_running', async () => {
    const side = nativeSide();
    await side.lease.claim({ cols: 80, rows: 24 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(side.commands()).toEqual(['pty_view_claim', 'pty_view_renew']);
    side.lease.receive({ id: 1, cols: 40, rows: 20, owner: 'remote', leaseId: 99, revision: side.nextRevision() });
    expect(side.lease.owns).toBe(false);
    expect(side.applied.at(-1)).toMatchObject({ cols: 40, rows: 20 });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(side.commands()).toEqual(['pty_view_claim', 'pty_view_renew']);
    // The next keystroke claims the view again.
    await side.lease.claim({ cols: 80, rows: 24 });
    expect(side.commands().at(-1)).toBe('pty_view_claim');
    expect(side.lease.owns).toBe(true);
  });

  it('renewals_go_on_while_nobody_is_at_the_window_or_wait_once_someone_is_back', async () => {
    let resting = false;
    const side = nativeSide(() => resting);
    const renewals = () => side.commands().filter((command) => command === 'pty_view_renew').length;
    await side.lease.claim({ cols: 80, rows: 24 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(renewals()).toBe(1);

    resting = true;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(renewals()).toBe(1);

    // Back at the window: one renewal at once, then every 5 s again.
    resting = false;
    side.lease.wake();
    await vi.advanceTimersByTimeAsync(0);
    expect(renewals()).toBe(2);
    expect(side.sent.at(-1)!.args).toEqual({ id: 1, leaseId: 1, cols: 80, rows: 24 });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(renewals()).toBe(4);

    // A lease the page no longer holds is not renewed on waking.
    resting = true;
    await vi.advanceTimersByTimeAsync(5000);
    side.lease.receive({ id: 1, cols: 40, rows: 20, owner: 'remote', leaseId: 99, revision: side.nextRevision() });
    resting = false;
    side.lease.wake();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(renewals()).toBe(4);
  });

  it('claim_answered_after_a_release_keeps_the_lease', async () => {
    const side = nativeSide();
    const answer = side.holdAnswers();
    const claim = side.lease.claim({ cols: 80, rows: 24 });
    side.lease.release();
    answer();
    await claim;
    await vi.advanceTimersByTimeAsync(0);
    expect(side.commands()).toEqual(['pty_view_claim', 'pty_view_release']);
    expect(side.sent[1]!.args).toEqual({ id: 1, leaseId: 1 });
    expect(side.lease.owns).toBe(false);
  });

  it('concurrent_claims_send_twice', async () => {
    const side = nativeSide();
    const answer = side.holdAnswers();
    const one = side.lease.claim({ cols: 80, rows: 24 });
    const two = side.lease.claim({ cols: 80, rows: 24 });
    answer();
    await Promise.all([one, two]);
    expect(side.commands()).toEqual(['pty_view_claim']);
  });

  it.each([
    ['an older revision', -1],
    ['the same revision', 0],
  ])('late_view_undoes_a_newer_one: %s', async (_case, shift) => {
    const side = nativeSide();
    await side.lease.claim({ cols: 80, rows: 24 });
    const latest = side.lease.latest!;
    side.lease.receive({ ...latest, cols: 10, revision: latest.revision + shift });
    expect(side.lease.latest).toBe(latest);
  });

  it('invalidated_lease_still_applies_answers', async () => {
    const side = nativeSide();
    const answer = side.holdAnswers();
    const claim = side.lease.claim({ cols: 80, rows: 24 });
    side.lease.invalidate();
    answer();
    expect(await claim).toBeNull();
    expect(side.lease.owns).toBe(false);
    expect(await side.lease.claim({ cols: 80, rows: 24 })).toBeNull();
    expect(side.commands()).toEqual(['pty_view_claim']);
  });

  it('refused_renewal_keeps_the_local_lease', async () => {
    const side = nativeSide();
    await side.lease.claim({ cols: 80, rows: 24 });
    const refusing = new ViewLease(
      1,
      {
        send: (async (command: string) => {
          if (command === 'pty_view_renew') throw new Error('Controle do terminal expirou ou mudou.');
          return { id: 1, cols: 80, rows: 24, owner: 'local', leaseId: 5, revision: 1 };
        }) as never,
        applyView: () => {},
        changed: () => {},
      },
      realTimers,
    );
    await refusing.claim({ cols: 80, rows: 24 });
    await expect(refusing.renew({ cols: 90, rows: 24 })).rejects.toThrow('expirou');
    expect(refusing.leaseId).toBeNull();
  });
});
