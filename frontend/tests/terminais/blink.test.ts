import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BLINK_FOR_MS, CursorBlink, HOLD_FOR_MS } from '../../terminais/surface/blink';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// A blink whose every change of the emulator's option and of the cursor's hold is recorded.
function blinkWith(attended: boolean) {
  const applied: boolean[] = [];
  const held: boolean[] = [];
  const blink = new CursorBlink(
    {
      apply: (blinking) => applied.push(blinking),
      hold: (holding) => held.push(holding),
      now: () => Date.now(),
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
    attended,
  );
  return { blink, applied, held };
}

type Step = ['wait', number] | ['touch'] | ['type'] | ['attended', boolean];

function run(blink: CursorBlink, steps: Step[]): void {
  for (const step of steps) {
    if (step[0] === 'wait') vi.advanceTimersByTime(step[1]);
    else if (step[0] === 'touch') blink.touch();
    else if (step[0] === 'type') blink.typed();
    else blink.setAttended(step[1]);
  }
}

describe('cursor blink', () => {
  it.each<[string, boolean, Step[], boolean[]]>([
    ['it still blinks just before the while ends', true, [['wait', BLINK_FOR_MS - 1]], [true]],
    ['left alone, it comes to rest', true, [['wait', BLINK_FOR_MS]], [true, false]],
    ['a keystroke restarts the while', true, [['wait', BLINK_FOR_MS - 1], ['type'], ['wait', BLINK_FOR_MS - 1]], [true]],
    ['taking the keyboard restarts the while', true, [['wait', BLINK_FOR_MS - 1], ['touch'], ['wait', BLINK_FOR_MS - 1]], [true]],
    ['a restarted while still ends', true, [['wait', BLINK_FOR_MS - 1], ['type'], ['wait', BLINK_FOR_MS]], [true, false]],
    ['a keystroke after rest blinks again', true, [['wait', BLINK_FOR_MS], ['type']], [true, false, true]],
    ['an away window stops it at once', true, [['wait', 10], ['attended', false]], [true, false]],
    ['attention back blinks for a while', true, [['attended', false], ['wait', BLINK_FOR_MS * 3], ['attended', true], ['wait', BLINK_FOR_MS]], [true, false, true, false]],
    ['keystrokes while away do not blink', false, [['type'], ['wait', BLINK_FOR_MS]], [false]],
    ['rest while away changes nothing', false, [['wait', BLINK_FOR_MS * 2]], [false]],
  ])('cursor_blinks_when_it_should_rest: %s', (_case, attended, steps, expected) => {
    const { blink, applied } = blinkWith(attended);
    run(blink, steps);
    expect(applied).toEqual(expected);
    blink.dispose();
  });

  it.each<[string, Step[], boolean[]]>([
    ['taking the keyboard does not hold it', [['touch'], ['wait', 1]], []],
    ['a keystroke holds it', [['type'], ['wait', HOLD_FOR_MS - 1]], [true]],
    ['a pause lets it blink again', [['type'], ['wait', HOLD_FOR_MS]], [true, false]],
    [
      'keys coming faster than the pause hold it throughout',
      [['type'], ['wait', HOLD_FOR_MS - 100], ['type'], ['wait', HOLD_FOR_MS - 100], ['type'], ['wait', HOLD_FOR_MS - 1]],
      [true],
    ],
    ['the pause counts from the last key', [['type'], ['wait', HOLD_FOR_MS - 100], ['type'], ['wait', HOLD_FOR_MS]], [true, false]],
    ['a key after the pause holds it again', [['type'], ['wait', HOLD_FOR_MS], ['type']], [true, false, true]],
  ])('cursor_holds_still_while_keys_come: %s', (_case, steps, expected) => {
    const { blink, held } = blinkWith(true);
    run(blink, steps);
    expect(held).toEqual(expected);
    blink.dispose();
  });

  it('disposed_blink_still_fires', () => {
    const { blink, applied, held } = blinkWith(true);
    blink.typed();
    blink.dispose();
    vi.advanceTimersByTime(BLINK_FOR_MS * 2);
    expect(applied).toEqual([true]);
    expect(held).toEqual([true]);
  });
});
