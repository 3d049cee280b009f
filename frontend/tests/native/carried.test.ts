import { describe, expect, it, vi } from 'vitest';
import { t } from '../../shared/locale';
import {
  carries,
  loadCarried,
  localizeNotCarried,
  markNotCarried,
  notCarriedCommand,
  NotCarriedError,
  onCarriedChange,
  readMissingCommands,
} from '../../shared/native/carried';
import { createFacade, type Providers } from '../../shared/native/facade';

const text = (command: string) => `command \`${command}\` is not available in this build`;

describe('commands this build does not carry', () => {
  it.each([
    ['a plain text', text('fs_watch'), 'fs_watch'],
    ['a command error', { code: 'unsupported', message: text('fs_reveal') }, 'fs_reveal'],
    ['a tunnel problem', { code: 'unsupported', message: text('tunnel_call'), retryable: false }, 'tunnel_call'],
    ['another code with the same text', { code: 'io', message: text('fs_stat') }, null],
    ['another text', 'command `fs_stat` failed: disk', null],
    ['a text that only begins like one', `${text('fs_stat')}!`, null],
    ['nothing', null, null],
  ])('not_available_answer_is_missed_or_another_taken_for_one: %s', (_case, error, command) => {
    expect(notCarriedCommand(error)).toBe(command);
  });

  it('not_available_answer_reaches_the_caller_in_the_native_words', async () => {
    const providers = {
      isNative: () => true,
      isRemoteConfigured: () => false,
      invokeNative: () => Promise.reject({ code: 'unsupported', message: text('fs_open_default') }),
    } as unknown as Providers;
    const heard = vi.fn();
    const stop = onCarriedChange(heard);
    const error = await createFacade(providers)
      .invoke('fs_open_default', { path: '/x' })
      .catch((e: unknown) => e);
    stop();
    expect(error).toBeInstanceOf(NotCarriedError);
    expect(error).toMatchObject({ code: 'unsupported', command: 'fs_open_default', message: t('shared.command.notCarried') });
    expect(carries('fs_open_default')).toBe(false);
    expect(heard).toHaveBeenCalledTimes(1);
    // Any other failure passes as it came.
    const other = { code: 'not_found', message: 'sem arquivo' };
    expect(localizeNotCarried(other)).toBe(other);
  });

  it('missing_list_is_read_from_a_malformed_answer_or_tells_twice', async () => {
    expect(readMissingCommands({ missing: ['git_status', 3, '', 'git_diff'] })).toEqual(['git_status', 'git_diff']);
    expect(readMissingCommands(null)).toEqual([]);
    expect(readMissingCommands({ missing: 'git_status' })).toEqual([]);
    const heard = vi.fn();
    const stop = onCarriedChange(heard);
    markNotCarried(['office_convert', 'office_convert']);
    markNotCarried(['office_convert']);
    stop();
    expect(heard).toHaveBeenCalledTimes(1);
    expect(carries('office_convert')).toBe(false);
    expect(carries('pty_spawn')).toBe(true);
  });

  it('failed_question_hides_what_is_built_or_asks_twice', async () => {
    const ask = vi.fn(() => Promise.reject(new Error('no answer')));
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await loadCarried(ask);
    await loadCarried(ask);
    errors.mockRestore();
    expect(ask).toHaveBeenCalledTimes(1);
    expect(carries('docgraph_scan')).toBe(true);
  });
});
