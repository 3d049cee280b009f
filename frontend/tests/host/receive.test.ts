import { describe, expect, it } from 'vitest';
import { ChannelTable } from '../../shared/host/channels';
import { EventTable, type HostEvent } from '../../shared/host/events';
import { receiveBatch } from '../../shared/host/receive';
import { RoadCalls } from '../../shared/host/road';
import { seededBytes } from './random';

const b64 = (bytes: Uint8Array): string => Buffer.from(bytes).toString('base64');

function host() {
  const reported: unknown[] = [];
  const report = (error: unknown) => reported.push(error);
  const channels = new ChannelTable(report);
  const events = new EventTable(report);
  const sent: [number, string][] = [];
  const road = new RoadCalls((number, text) => (sent.push([number, text]), true), new Set(['pty_write']));
  const receive = (batch: unknown, bytes?: Uint8Array) => receiveBatch(batch, { channels, events, road }, report, bytes);
  return { channels, events, road, sent, receive, reported };
}

describe('byte messages are reassembled from their fragments', () => {
  it('fragments_split_across_batches_arrive_as_separate_messages', () => {
    const { channels, receive } = host();
    const got: unknown[] = [];
    const channel = channels.create((m) => got.push(m));
    const whole = seededBytes(3, 100_000);
    const cuts = [0, 1, 30_000, 30_001, 65_536, 100_000];
    const fragments = cuts.slice(1).map((end, i) => ['b', channel.id, b64(whole.subarray(cuts[i], end)), end === 100_000 ? 1 : 0]);

    expect(receive(fragments.slice(0, 2))).toEqual([]);
    expect(receive(fragments.slice(2, 4))).toEqual([]);
    expect(got).toEqual([]);
    receive(fragments.slice(4));

    expect(got).toHaveLength(1);
    const message = got[0] as Uint8Array;
    expect(message).toBeInstanceOf(Uint8Array);
    expect(b64(message)).toBe(b64(whole));
  });

  it('interleaved_channels_mix_their_fragments', () => {
    const { channels, receive } = host();
    const log: string[] = [];
    const text = (m: unknown) => (m instanceof Uint8Array ? `bytes:${new TextDecoder().decode(m)}` : `json:${JSON.stringify(m)}`);
    const one = channels.create((m) => log.push(`1 ${text(m)}`));
    const two = channels.create((m) => log.push(`2 ${text(m)}`));
    const enc = (s: string) => b64(new TextEncoder().encode(s));

    receive([
      ['b', one.id, enc('hel'), 0],
      ['b', two.id, enc('wor'), 0],
      ['j', one.id, { seq: 1 }],
      ['b', one.id, enc('lo'), 1],
      ['b', two.id, enc('ld'), 1],
      ['b', one.id, '', 1],
      ['j', two.id, 'exit'],
    ]);

    expect(log).toEqual(['1 json:{"seq":1}', '1 bytes:hello', '2 bytes:world', '1 bytes:', '2 json:"exit"']);
  });

  it('fragments_cut_from_the_delivery_bytes_lose_their_place', () => {
    const { channels, receive } = host();
    const log: string[] = [];
    const text = (m: unknown) => (m instanceof Uint8Array ? `bytes:${new TextDecoder().decode(m)}` : `json:${JSON.stringify(m)}`);
    const one = channels.create((m) => log.push(`1 ${text(m)}`));
    const two = channels.create((m) => log.push(`2 ${text(m)}`));
    const enc = (s: string) => new TextEncoder().encode(s);

    receive([['t', one.id, 3, 0], ['j', two.id, 'start'], ['t', two.id, 3, 0], ['t', one.id, 0, 0]], enc('helwor'));
    receive([['t', two.id, 2, 1], ['t', one.id, 2, 1], ['t', one.id, 0, 1]], enc('ldlo'));

    expect(log).toEqual(['2 json:"start"', '2 bytes:world', '1 bytes:hello', '1 bytes:']);
  });

  it('short_delivery_passes_cut_bytes_off_as_whole', () => {
    const { channels, receive, reported } = host();
    const got: unknown[] = [];
    const channel = channels.create((m) => got.push(m));

    receive([['t', channel.id, 2, 0], ['t', channel.id, 4, 1], ['t', channel.id, 1, 1]], new Uint8Array([1, 2, 3, 4]));
    receive([['t', channel.id, 1, 1]]);

    // The message that ran past the bytes is dropped whole and said so; the others are left alone.
    expect(got).toEqual([]);
    expect(reported.map(String)).toEqual([
      'Error: [host] byte message on channel 1 dropped: the delivery is too short: 4 bytes wanted at 2, 2 left',
      'Error: [host] byte message on channel 1 dropped: the delivery is too short: 1 bytes wanted at 6, 0 left',
      'Error: [host] byte message on channel 1 dropped: the delivery is too short: 1 bytes wanted at 0, 0 left',
    ]);
  });

  it('damaged_fragment_delivers_corrupt_bytes', () => {
    const { channels, receive, reported } = host();
    const got: unknown[] = [];
    const channel = channels.create((m) => got.push(m));

    receive([
      ['b', channel.id, b64(new Uint8Array([1, 2, 3])), 0],
      ['b', channel.id, 'not*base64', 0],
      ['b', channel.id, b64(new Uint8Array([4])), 1],
      ['b', channel.id, b64(new Uint8Array([9, 9])), 1],
    ]);

    // The damaged message is dropped whole and said so; the next message is intact.
    expect(got).toEqual([new Uint8Array([9, 9])]);
    expect(String(reported[0])).toMatch(/channel 1 dropped: invalid base64/);
  });
});

describe('messages for channels the page does not hold are reported back', () => {
  it('unknown_channel_ids_are_not_reported_for_closing', () => {
    const { channels, receive } = host();
    const got: unknown[] = [];
    const kept = channels.create((m) => got.push(m));
    const disposed = channels.create(() => got.push('disposed channel called'));
    disposed.dispose();

    const unknown = receive([
      ['j', 41, 'from an earlier page load'],
      ['j', kept.id, 'a'],
      ['b', disposed.id, 'AA==', 0],
      ['j', 41, 'again'],
      ['b', disposed.id, 'AA==', 1],
      ['j', kept.id, 'b'],
    ]);

    expect(unknown).toEqual([41, disposed.id]);
    expect(got).toEqual(['a', 'b']);
  });

  it('channel_disposed_by_its_handler_still_receives_the_rest_of_the_batch', () => {
    const { channels, receive } = host();
    const got: unknown[] = [];
    const channel = channels.create((m) => {
      got.push(m);
      channel.dispose();
    });

    expect(receive([['j', channel.id, 1], ['j', channel.id, 2]])).toEqual([channel.id]);
    expect(got).toEqual([1]);
  });

  it('channel_ids_are_reused_after_dispose', () => {
    const { channels } = host();
    const first = channels.create();
    first.dispose();
    const second = channels.create();
    expect([first.id, second.id]).toEqual([1, 2]);
    expect(JSON.stringify({ onOutput: second })).toBe('{"onOutput":{"__hostChannel__":2}}');
  });
});

describe('events reach their listeners by name', () => {
  it('events_are_lost_or_reordered', () => {
    const { events, receive } = host();
    const seen: HostEvent[] = [];
    events.listen('pty://exit', (e) => seen.push(e));
    events.listen('other', () => seen.push({ event: 'wrong', id: -1, payload: null }));

    receive([
      ['e', 'pty://exit', { code: 0 }, 7],
      ['e', 'unheard', null, 8],
      ['e', 'pty://exit', { code: 1 }, 9],
    ]);

    expect(seen).toEqual([
      { event: 'pty://exit', id: 7, payload: { code: 0 } },
      { event: 'pty://exit', id: 9, payload: { code: 1 } },
    ]);
  });

  it('handler_unlistened_mid_dispatch_is_still_called', () => {
    const { events, receive } = host();
    const calls: string[] = [];
    let stopB = () => {};
    const stopA = events.listen('x', () => {
      calls.push('a');
      stopA();
      stopB();
    });
    stopB = events.listen('x', () => calls.push('b'));
    events.listen('x', () => calls.push('c'));

    receive([['e', 'x', null, 1], ['e', 'x', null, 2]]);
    expect(calls).toEqual(['a', 'c', 'c']);
  });

  it('one_unlisten_removes_every_registration_of_a_handler', () => {
    const { events, receive } = host();
    let calls = 0;
    const handler = () => calls++;
    const stop = events.listen('x', handler);
    events.listen('x', handler);
    stop();
    stop();
    receive([['e', 'x', null, 1]]);
    expect(calls).toBe(1);
  });
});

describe('bad deliveries are reported and do not stop the batch', () => {
  it('throwing_handler_stops_delivery_of_the_batch', () => {
    const { channels, events, receive, reported } = host();
    const got: unknown[] = [];
    const channel = channels.create((m) => {
      if (m === 'boom') throw new Error('handler failed');
      got.push(m);
    });
    events.listen('x', () => {
      throw new Error('listener failed');
    });

    receive([['j', channel.id, 'boom'], ['e', 'x', null, 1], ['j', channel.id, 'after']]);

    expect(got).toEqual(['after']);
    expect(reported.map(String)).toEqual(['Error: handler failed', 'Error: listener failed']);
  });

  it.each([
    ['not an array', { e: 1 }],
    ['an item that is not an array', ['e']],
    ['an unknown kind', [['z', 1, 2]]],
    ['a channel id that is not a positive integer', [['j', 0, 'x']]],
    ['a fractional channel id', [['j', 1.5, 'x']]],
    ['a byte fragment without text', [['b', 1, 42, 1]]],
    ['an event without a name', [['e', 5, null, 1]]],
  ])('malformed_delivery_of_%s_crashes_the_receiver', (_why, batch) => {
    const { channels, receive, reported } = host();
    channels.create();
    expect(receive(batch)).toEqual([]);
    expect(String(reported[0])).toMatch(/^Error: \[host\] ignored/);
  });
});

describe('acknowledgements go to the web process for the channels the page holds', () => {
  it.each([
    ['handed over', true, false, [[1, 4096]], true],
    ['refused by the web process', false, false, [[1, 4096]], false],
    ['of a disposed channel', true, true, [], false],
  ])('acknowledge_reaches_the_native_side_wrongly: %s', (_case, answer, dispose, handed, result) => {
    const got: number[][] = [];
    const channels = new ChannelTable(
      () => {},
      (id, bytes) => (got.push([id, bytes]), answer),
    );
    const channel = channels.create(() => {});
    if (dispose) channel.dispose();
    expect(channel.acknowledge(4096)).toBe(result);
    expect(got).toEqual(handed);
  });

  it('acknowledge_claims_success_without_a_web_process_road', () => {
    const channel = new ChannelTable(() => {}).create(() => {});
    expect(channel.acknowledge(10)).toBe(false);
  });
});

describe('calls over the return socket get the replies meant for them', () => {
  it('replies_reach_the_wrong_call_or_arrive_twice', () => {
    const { road, sent, receive, reported } = host();
    const replies: string[] = [];
    for (const text of ['first', 'second', 'third']) {
      expect(road.call('pty_write', text, (reply) => replies.push(`${text}:${typeof reply === 'string' ? reply : JSON.stringify(reply)}`))).toBe(true);
    }
    expect(sent).toEqual([[1, 'first'], [2, 'second'], [3, 'third']]);

    receive([['r', 2, '{"ok":true,"value":null}'], ['r', 1, '{"ok":false,"error":"x"}']]);
    receive([['r', 2, 'again'], ['r', 3, { ok: true, value: 'late' }], ['r', 9, 'never asked']]);

    expect(replies).toEqual(['second:{"ok":true,"value":null}', 'first:{"ok":false,"error":"x"}', 'third:{"ok":true,"value":"late"}']);
    expect(reported.map(String)).toEqual([
      'Error: [host] ignored a reply to call 2, which nothing waits for',
      'Error: [host] ignored a reply to call 9, which nothing waits for',
    ]);
  });

  it.each([
    ['a command that does not take the road', 'get_preferences', true],
    ['a call the extension refuses', 'pty_write', false],
  ])('%s_is_taken_anyway', (_case, cmd, accepts) => {
    const sent: number[] = [];
    const road = new RoadCalls((number) => (sent.push(number), accepts), new Set(['pty_write']));
    expect(road.call(cmd, 'text', () => {})).toBe(false);
    expect(road.answer(1, 'reply')).toBe(false);
    // A refused number is used again by the next call.
    expect(sent).toEqual(accepts ? [] : [1]);
  });

  it('a_page_without_the_road_sends_nothing_over_it', () => {
    expect(new RoadCalls(null, new Set(['pty_write'])).call('pty_write', 'text', () => {})).toBe(false);
  });
});
