import { describe, expect, it } from 'vitest';
import { correctDropPosition } from '../../shared/native/drop';

const window1280 = { width: 1280, height: 800 };

describe('drop positions come back in page pixels', () => {
  it.each([
    ['physical pixels on a dense screen', { x: 3000, y: 1200 }, 2, { x: 1500, y: 600 }],
    ['only y beyond the page', { x: 100, y: 1300 }, 2, { x: 50, y: 650 }],
    ['the same drop on a plain screen', { x: 3000, y: 1200 }, 1, { x: 3000, y: 1200 }],
    ['a dense screen, inside the page', { x: 600, y: 400 }, 2, { x: 600, y: 400 }],
    ['an unknown ratio', { x: 3000, y: 1200 }, Number.NaN, { x: 3000, y: 1200 }],
    ['no numeric x', { x: '3', y: 1 }, 2, null],
    ['no position', undefined, 2, null],
  ])('drop_position_is_misplaced: %s', (_name, position, ratio, expected) => {
    expect(correctDropPosition(position, { ...window1280, ratio })).toEqual(expected);
  });
});
