import { describe, expect, it } from 'vitest';
import { initialView, normalizeViewId } from '../../desktop/router';

describe('the first view of the desktop page', () => {
  it.each([
    ['the hash wins over the stored view', '#dispositivos', 'terminais', 'dispositivos'],
    ['the stored view without a hash', '', 'dispositivos', 'dispositivos'],
    ['an unknown hash', '#nada', 'dispositivos', 'terminais'],
    ['an unknown stored view', '', 'nada', 'terminais'],
    ['nothing at all', '', null, 'terminais'],
    ['a bare hash sign', '#', 'dispositivos', 'dispositivos'],
  ])('initial_view_is_wrong: %s', (_name, hash, stored, expected) => {
    expect(initialView(hash, stored)).toBe(expected);
  });

  it.each([[undefined], [''], ['Dispositivos'], ['toString'], [42]])('unknown_view_id_is_kept: %s', (id) => {
    expect(normalizeViewId(id)).toBe('terminais');
  });
});
