import { describe, expect, it } from 'vitest';
import { t } from '../../shared/locale';
import { createFacade, type Providers } from '../../shared/native/facade';

type Mode = 'native' | 'remote' | 'none';

// Providers that record what would have been sent, for each of the three environments.
function environment(mode: Mode, answers: { native?: () => Promise<unknown>; remote?: () => Promise<unknown>; authorize?: () => Promise<void> } = {}) {
  const sent: string[] = [];
  const providers: Providers = {
    isNative: () => mode === 'native',
    isRemoteConfigured: () => mode === 'remote',
    authorizeRemote: async (command) => {
      sent.push(`authorize ${command}`);
      return answers.authorize?.();
    },
    invokeRemote: async (command) => {
      sent.push(`remote ${command}`);
      return answers.remote ? answers.remote() : 'remote answer';
    },
    invokeNative: async (command) => {
      sent.push(`native ${command}`);
      return answers.native ? answers.native() : 'native answer';
    },
    listenRemote: (event) => {
      sent.push(`listen remote ${event}`);
      return () => sent.push(`unlisten remote ${event}`);
    },
    listenNative: async (event) => {
      sent.push(`listen native ${event}`);
      return () => sent.push(`unlisten native ${event}`);
    },
    createRemoteChannel: (onmessage) => ({ onmessage }),
    createNativeChannel: (onmessage) => ({ onmessage }),
  };
  return { facade: createFacade(providers), sent };
}

describe('the call facade in each environment', () => {
  it.each([
    ['native', 'native answer', ['native fs_stat']],
    ['remote', 'remote answer', ['authorize fs_stat', 'remote fs_stat']],
    ['none', undefined, []],
  ] as const)('invoke_goes_to_the_wrong_side in %s', async (mode, answer, sent) => {
    const env = environment(mode);
    expect(env.facade.hasBridge()).toBe(mode !== 'none');
    await expect(env.facade.invoke('fs_stat', { path: '/x' })).resolves.toBe(answer);
    expect(env.sent).toEqual(sent);
  });

  it('refused_phone_call_is_sent_anyway', async () => {
    const env = environment('remote', { authorize: () => Promise.reject({ code: 'MOBILE_READ_ONLY', message: 'no' }) });
    const error = await env.facade.invoke('fs_write_text', {}).catch((e: unknown) => e);
    expect(error).toMatchObject({ code: 'MOBILE_READ_ONLY', message: t('shared.bridge.readOnly') });
    expect(env.sent).toEqual(['authorize fs_write_text']);
  });

  it('native_error_record_is_rewritten_or_bridge_code_left_raw', async () => {
    const record = { code: 'not_found', message: 'sem arquivo' };
    const native = environment('native', { native: () => Promise.reject(record) });
    await expect(native.facade.invoke('fs_stat')).rejects.toBe(record);
    const remote = environment('remote', { remote: () => Promise.reject({ code: 'bridge_timeout' }) });
    await expect(remote.facade.invoke('fs_stat')).rejects.toMatchObject({ code: 'bridge_timeout', message: t('shared.bridge.timeout') });
  });

  it('plain_browser_registers_listeners_or_channels', async () => {
    const env = environment('none');
    const stop = await env.facade.listen('pty://exit', () => {});
    stop();
    expect(await env.facade.createChannel(() => {})).toBeNull();
    expect(env.sent).toEqual([]);
  });

  it.each([['native'], ['remote']] as const)('listen_in_%s_cannot_be_undone', async (mode) => {
    const env = environment(mode);
    const stop = await env.facade.listen('fs://change', () => {});
    stop();
    expect(env.sent).toEqual([`listen ${mode} fs://change`, `unlisten ${mode} fs://change`]);
    expect(await env.facade.createChannel(() => {})).not.toBeNull();
  });
});
