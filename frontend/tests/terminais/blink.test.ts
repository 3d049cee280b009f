import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BLINK_FOR_MS, CursorBlink } from '../../terminais/surface/blink';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// A blink whose every change of the emulator's option is recorded.
function blinkWith(attended: boolean) {
  const applied: boolean[] = [];
  const blink = new CursorBlink(
    {
      apply: (blinking) => applied.push(blinking),
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
    attended,
  );
  return { blink, applied };
}

type Step = ['wait', number] | ['touch'] | ['attended', boolean];

describe('cursor blink', () => {
  it.each<[string, boolean, Step[], boolean[]]>([
    ['it still blinks just before the while ends', true, [['wait', BLINK_FOR_MS - 1]], [true]],
    ['left alone, it comes to rest', true, [['wait', BLINK_FOR_MS]], [true, false]],
    ['a keystroke restarts the while', true, [['wait', BLINK_FOR_MS - 1], ['touch'], ['wait', BLINK_FOR_MS - 1]], [true]],
    ['a keystroke after rest blinks again', true, [['wait', BLINK_FOR_MS], ['touch']], [true, false, true]],
    ['an away window stops it at once', true, [['wait', 10], ['attended', false]], [true, false]],
    ['attention back blinks for a while', true, [['attended', false], ['wait', BLINK_FOR_MS * 3], ['attended', true], ['wait', BLINK_FOR_MS]], [true, false, true, false]],
    ['keystrokes while away do not blink', false, [['touch'], ['wait', BLINK_FOR_MS]], [false]],
    ['rest while away changes nothing', false, [['wait', BLINK_FOR_MS * 2]], [false]],
  ])('cursor_blinks_when_it_should_rest: %s', (_case, attended, steps, expected) => {
    const { blink, applied } = blinkWith(attended);
    for (const step of steps) {
      if (step[0] === 'wait') vi.advanceTimersByTime(step[1]);
      else if (step[0] === 'touch') blink.touch();
      else blink.setAttended(step[1]);
    }
    expect(applied).toEqual(expected);
    blink.dispose();
  });

  it('disposed_blink_still_fires', () => {
    const { blink, applied } = blinkWith(true);
    blink.dispose();
    vi.advanceTimersByTime(BLINK_FOR_MS * 2);
    expect(applied).toEqual([true]);
  });
});
