import { describe, expect, it } from 'vitest';
import { t } from '../../shared/locale';
import {
  createUpdaterController,
  updaterView,
  type AvailableUpdate,
  type UpdaterEvent,
  type UpdaterFacility,
  type UpdaterState,
} from '../../desktop/preferences/updater';

// A facility whose one update sends `events` and then resolves or fails as told.
function fakeUpdater(events: UpdaterEvent[], outcome: 'resolve' | Error = 'resolve') {
  const seen: UpdaterState[] = [];
  let relaunched = 0;
  const update: AvailableUpdate = {
    version: '0.3.0',
    async downloadAndInstall(onEvent) {
      for (const event of events) onEvent(event);
      if (outcome !== 'resolve') throw outcome;
    },
  };
  const facility: UpdaterFacility = {
    version: async () => '0.2.5',
    check: async () => update,
    relaunch: async () => {
      relaunched += 1;
    },
  };
  const controller = createUpdaterController(facility, t, (state) => seen.push(state));
  return { controller, seen, relaunches: () => relaunched };
}

const view = (state: UpdaterState) => updaterView(state, true, t);

describe('the updater panel', () => {
  it('download_without_a_length_shows_an_indeterminate_bar', async () => {
    const { controller, seen } = fakeUpdater([{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 500 } }, { event: 'Finished' }]);
    await controller.check();
    await controller.install();
    const during = seen.find((state) => state.progress && state.progress.received === 500)!;
    expect(view(during).bar).toEqual({ value: 500, max: null, text: t('desktop.updater.downloadingShort') });
  });

  it('received_above_the_total_stays_at_100_percent', async () => {
    const { controller, seen } = fakeUpdater([
      { event: 'Started', data: { contentLength: 100 } },
      { event: 'Progress', data: { chunkLength: 60 } },
      { event: 'Progress', data: { chunkLength: 80 } },
    ]);
    await controller.check();
    await controller.install();
    const texts = seen.filter((state) => state.progress).map((state) => view(state).bar?.text);
    expect(texts).toContain('60%');
    expect(texts.at(-1)).toBe('100%');
  });

  it('after_finished_both_buttons_stay_disabled_and_the_program_relaunches', async () => {
    const { controller, relaunches } = fakeUpdater([{ event: 'Started', data: { contentLength: 10 } }, { event: 'Finished' }]);
    await controller.check();
    await controller.install();
    const shown = view(controller.state());
    expect(controller.state().status.kind).toBe('installed');
    expect(shown.install?.disabled).toBe(true);
    expect(shown.check.disabled).toBe(true);
    expect(relaunches()).toBe(1);
  });

  it('a_refused_install_keeps_the_update_for_another_try', async () => {
    const { controller, relaunches } = fakeUpdater([{ event: 'Started', data: {} }], new Error('assinatura'));
    await controller.check();
    await controller.install();
    const shown = view(controller.state());
    expect(shown.isError).toBe(true);
    expect(shown.statusText).toBe(t('desktop.updater.installError', { error: 'assinatura' }));
    expect(shown.install?.disabled).toBe(false);
    expect(relaunches()).toBe(0);
  });

  it('a_check_that_finds_nothing_removes_the_install_button', async () => {
    let answer: AvailableUpdate | null = { version: '0.3.0', downloadAndInstall: async () => undefined };
    const facility: UpdaterFacility = { version: async () => '0.2.5', check: async () => answer, relaunch: async () => undefined };
    const controller = createUpdaterController(facility, t, () => undefined);
    await controller.check();
    expect(view(controller.state()).install).not.toBeNull();
    answer = null;
    await controller.check();
    expect(view(controller.state()).install).toBeNull();
    expect(view(controller.state()).statusText).toBe(t('desktop.updater.current'));
  });

  it('outside_the_desktop_window_nothing_can_be_checked', () => {
    const controller = createUpdaterController(null, t, () => undefined);
    const shown = updaterView(controller.state(), false, t);
    expect(controller.state().version).toBe(t('desktop.updater.browserPreview'));
    expect(shown.check.disabled).toBe(true);
    expect(shown.statusText).toBe(t('desktop.updater.installedOnly'));
  });
});
