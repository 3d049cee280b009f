import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { easeInOutCubic, GraphCameraControl, MAX_SCALE, MIN_SCALE } from '../../docgraph/camera';
import type { GraphCamera } from '../../docgraph/interaction';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function camera(instant = false, size: { width: number; height: number } | null = { width: 1000, height: 600 }) {
  const views: { x: number; y: number; s: number }[] = [];
  const control = new GraphCameraControl(
    {
      requestFrame: (callback) => setTimeout(callback, 16),
      cancelFrame: (handle) => clearTimeout(handle as never),
      clock: () => Date.now(),
      instant: () => instant,
    },
    () => size,
    (view) => views.push(view),
    { x: 0, y: 0, s: 1 },
  );
  return { control, views };
}

describe('the camera', () => {
  it('zooming_about_a_point_keeps_that_point_fixed_and_the_scale_in_range', () => {
    const { control } = camera();
    control.zoomAt(2, { x: 100, y: 50 });
    const view = control.view();
    expect([(100 - view.x) / view.s, (50 - view.y) / view.s]).toEqual([100, 50]);
    control.zoomAt(1000, { x: 0, y: 0 });
    expect(control.view().s).toBe(MAX_SCALE);
    control.setView({ s: 0 });
    expect(control.view().s).toBe(MIN_SCALE);
    control.setView({ x: Number.NaN, y: 7 });
    expect(control.view()).toMatchObject({ y: 7 });
    expect(Number.isFinite(control.view().x)).toBe(true);
  });

  it('a_flight_eases_to_its_target_and_lands_exactly', async () => {
    const { control, views } = camera();
    control.centerWorld({ x: 100, y: 100 });
    await vi.advanceTimersByTimeAsync(250);
    const halfway = control.view();
    expect(halfway.x).toBeGreaterThan(0);
    expect(halfway.x).toBeLessThan(400);
    expect(control.moving).toBe(true);
    await vi.advanceTimersByTimeAsync(300);
    expect(views.at(-1)).toEqual({ x: 400, y: 200, s: 1 });
    expect(control.moving).toBe(false);
  });

  it('easing_is_cubic_in_and_out', () => {
    expect([easeInOutCubic(0), easeInOutCubic(0.25), easeInOutCubic(0.5), easeInOutCubic(1)]).toEqual([0, 0.0625, 0.5, 1]);
  });

  it.each([
    ['reduced motion', true, 500],
    ['a zero duration', false, 0],
  ])('flights_land_at_once: %s', (_case, instant, ms) => {
    const { control, views } = camera(instant);
    control.centerWorld({ x: 100, y: 100 }, ms);
    expect(views).toEqual([{ x: 400, y: 200, s: 1 }]);
  });

  it('a_released_pan_glides_and_slows_down_unless_motion_is_reduced', async () => {
    for (const instant of [false, true]) {
      const { control } = camera(instant);
      control.panBy(10, 0);
      control.panBy(20, 0);
      control.endPan();
      await vi.advanceTimersByTimeAsync(5000);
      const glided = control.view().x - 30;
      if (instant) expect(glided).toBe(0);
      else {
        // The sum of 20 × 0.92^n for every frame above 0.4 px.
        expect(glided).toBeGreaterThan(150);
        expect(glided).toBeLessThan(20 * 0.92 / (1 - 0.92));
      }
      expect(control.moving).toBe(false);
    }
  });

  it('zoom_by_and_fit_use_the_panel_size_or_a_fallback', async () => {
    const { control } = camera(true, null);
    control.zoomBy(2);
    expect(control.view()).toEqual({ x: -600, y: -350, s: 2 });
    const sized = camera(true).control;
    sized.fitRect({ x: -100, y: -50, w: 200, h: 100 });
    expect(sized.view()).toEqual({ x: 500, y: 300, s: MAX_SCALE });
    sized.fitRect({ x: 0, y: 0, w: 8200, h: 100 });
    expect(sized.view().s).toBeCloseTo(0.1, 9);
    const binding: GraphCamera = sized;
    expect(typeof binding.panBy).toBe('function');
  });
});
