// The text of one page → native call and the decoding of its answer.

import { decodeBase64, encodeBase64 } from './base64';

export type ByteInput = ArrayBuffer | ArrayBufferView;

export function isByteInput(value: unknown): value is ByteInput {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

// Only the bytes the view covers, not the whole buffer behind it.
export function bytesOf(input: ByteInput): Uint8Array {
  return input instanceof ArrayBuffer
    ? new Uint8Array(input)
    : new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
}

export const TOKEN_PATTERN = /^[0-9a-f]{64}$/i;

// Where the host parks answers on the page's own scheme.
export const PARKED_PREFIX = '/__answer/';

// The value of a parked answer from its fetched response.
export async function parkedValue(
  cmd: string,
  response: Response,
  form: ParkedForm,
  parse: (text: string) => unknown = JSON.parse,
): Promise<unknown> {
  if (!response.ok) throw new Error(`the host's answer to ${cmd} could not be fetched: ${response.status}`);
  if (form === 'bytes') return new Uint8Array(await response.arrayBuffer());
  const text = await response.text();
  try {
    return parse(text);
  } catch (error) {
    throw new Error(`the host's answer to ${cmd} is not JSON: ${(error as Error).message}`);
  }
}

// The envelope is assembled as text rather than stringified as an object: serialising an object
// that held the token would run page-reachable hooks (a toJSON on Object.prototype, a replaced
// JSON.stringify) with the token in view. The token is checked to be hex, so it needs no escaping;
// the command name is a string primitive, which never consults toJSON.
export function encodeCall(
  token: string,
  cmd: string,
  args: unknown,
  stringify: (value: unknown) => string | undefined = JSON.stringify,
): string {
  const head = `{"token":"${token}","cmd":${stringify(cmd)}`;
  if (isByteInput(args)) return `${head},"bytes":"${encodeBase64(bytesOf(args))}"}`;
  const body = stringify(args === undefined ? {} : args);
  if (body === undefined) throw new TypeError(`the arguments of ${cmd} cannot be written as JSON`);
  return `${head},"args":${body}}`;
}

// An answer too large for one IPC message waits on the page's own scheme at `fetch`: the raw bytes
// or the JSON text of the value, as `form` says, to be fetched once.
export type ParkedForm = 'bytes' | 'json';
export type Reply =
  | { ok: true; value: unknown }
  | { ok: false; error: unknown }
  | { ok: boolean; fetch: string; form: ParkedForm };

// The reply comes as its JSON text, or over the return socket as the record itself, parsed with
// the delivery that brought it.
export function decodeReply(
  cmd: string,
  given: unknown,
  parse: (text: string) => unknown = JSON.parse,
): Reply {
  let reply: unknown;
  if (typeof given === 'object' && given !== null) reply = given;
  else if (typeof given !== 'string') throw new Error(`the host answered ${cmd} with no reply`);
  else {
    try {
      reply = parse(given);
    } catch (error) {
      throw new Error(`the host's reply to ${cmd} is not JSON: ${(error as Error).message}`);
    }
  }
  const shown = () => (typeof given === 'string' ? given : JSON.stringify(given)).slice(0, 200);
  if (typeof reply === 'object' && reply !== null) {
    const record = reply as {
      ok?: unknown;
      value?: unknown;
      bytes?: unknown;
      error?: unknown;
      fetch?: unknown;
      form?: unknown;
    };
    if (typeof record.ok === 'boolean' && typeof record.fetch === 'string') {
      if (!record.fetch.startsWith(PARKED_PREFIX) || (record.form !== 'bytes' && record.form !== 'json')) {
        throw new Error(`the host's reply to ${cmd} names no answer to fetch: ${shown()}`);
      }
      return { ok: record.ok, fetch: record.fetch, form: record.form };
    }
    if (record.ok === true && typeof record.bytes === 'string') return { ok: true, value: decodeBase64(record.bytes) };
    if (record.ok === true) return { ok: true, value: record.value };
    if (record.ok === false) return { ok: false, error: record.error };
  }
  throw new Error(`the host's reply to ${cmd} has no boolean "ok": ${shown()}`);
}

// A refused postMessage rejects with an engine error; callers get its message text.
export function refusalMessage(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'object' && reason !== null && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  return String(reason);
}
