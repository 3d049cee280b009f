// Failures of the phone's bridge arrive as codes; the page shows them in its own words. Every other
// failure (a native message text, a CommandError, an RpcProblem) is already in the user's
// language and passes unchanged.

import { t } from '../locale';

const BRIDGE_MESSAGE_KEYS: Readonly<Record<string, string>> = {
  bridge_disconnected: 'shared.bridge.disconnected',
  bridge_failed: 'shared.bridge.failed',
  bridge_timeout: 'shared.bridge.timeout',
  MOBILE_READ_ONLY: 'shared.bridge.readOnly',
  session_locked: 'shared.bridge.sessionLocked',
};

export class BridgeError extends Error {
  override readonly name = 'BridgeError';
  constructor(
    message: string,
    readonly code: string,
    options: { cause: unknown },
  ) {
    super(message, options);
  }
}

export function errorCode(error: unknown): string | undefined {
  if (typeof error !== 'object' || error === null) return undefined;
  const code = (error as { code?: unknown }).code;
  return typeof code === 'string' ? code : undefined;
}

export function localizeBridgeError(error: unknown): unknown {
  const code = errorCode(error);
  if (code === undefined || !Object.hasOwn(BRIDGE_MESSAGE_KEYS, code)) return error;
  return new BridgeError(t(BRIDGE_MESSAGE_KEYS[code]!), code, { cause: error });
}
