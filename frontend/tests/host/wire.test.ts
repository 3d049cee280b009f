import { describe, expect, it } from 'vitest';
import { decodeReply, encodeCall, parkedValue, refusalMessage } from '../../shared/host/wire';

const token = 'ab'.repeat(32);

describe('call texts', () => {
  it.each([
    ['an argument record', { folder: '/tmp', size: { cols: 80 } }, { folder: '/tmp', size: { cols: 80 } }],
    ['no arguments', undefined, {}],
    ['null', null, null],
    ['a channel inside the record', { onOutput: { toJSON: () => ({ __hostChannel__: 3 }) } }, { onOutput: { __hostChannel__: 3 } }],
  ])('call_with_%s_is_not_sent_as_its_json', (_why, args, expected) => {
    expect(JSON.parse(encodeCall(token, 'pty_spawn', args))).toEqual({ token, cmd: 'pty_spawn', args: expected });
  });

  it.each([
    ['an ArrayBuffer', new Uint8Array([0, 1, 2, 255]).buffer, 'AAEC/w=='],
    ['a Uint8Array', new Uint8Array([104, 105]), 'aGk='],
    ['a view into part of a buffer', new Uint8Array([9, 9, 104, 105, 9]).subarray(2, 4), 'aGk='],
    ['a DataView', new DataView(new Uint8Array([7, 104, 105]).buffer, 1), 'aGk='],
    ['an empty array', new Uint8Array(0), ''],
  ])('bytes_given_as_%s_are_sent_wrong', (_why, input, base64) => {
    expect(JSON.parse(encodeCall(token, 'pty_write', input))).toEqual({ token, cmd: 'pty_write', bytes: base64 });
  });

  it('command_name_with_quotes_breaks_the_envelope', () => {
    expect(JSON.parse(encodeCall(token, 'a"b\\c', {})).cmd).toBe('a"b\\c');
  });

  it('arguments_that_are_not_json_are_sent_anyway', () => {
    expect(() => encodeCall(token, 'x', () => 1)).toThrow(/arguments of x cannot be written as JSON/);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(() => encodeCall(token, 'x', cyclic)).toThrow();
  });

  it('page_hooks_see_the_token_while_arguments_are_serialised', () => {
    const seen: unknown[] = [];
    const spy = (value: unknown) => {
      seen.push(value);
      return JSON.stringify(value);
    };
    const text = encodeCall(token, 'x', { a: 1 }, spy);
    expect(JSON.parse(text).token).toBe(token);
    expect(JSON.stringify(seen)).not.toContain(token);
  });
});

describe('replies', () => {
  it.each([
    ['a value', '{"ok":true,"value":{"n":1}}', { ok: true, value: { n: 1 } }],
    ['its record parsed with the delivery', { ok: true, value: { content: 'a\nb' } }, { ok: true, value: { content: 'a\nb' } }],
    ['its parsed record of an error', { ok: false, error: { code: 'conflict', message: 'm' } }, { ok: false, error: { code: 'conflict', message: 'm' } }],
    ['no value', '{"ok":true}', { ok: true, value: undefined }],
    ['a message error', '{"ok":false,"error":"pasta não encontrada"}', { ok: false, error: 'pasta não encontrada' }],
    ['a coded error', '{"ok":false,"error":{"code":"not_found","message":"m"}}', { ok: false, error: { code: 'not_found', message: 'm' } }],
    ['bytes', '{"ok":true,"bytes":"AP8bWw=="}', { ok: true, value: new Uint8Array([0, 255, 27, 91]) }],
    ['no bytes', '{"ok":true,"bytes":""}', { ok: true, value: new Uint8Array([]) }],
    [
      'a parked answer',
      '{"ok":true,"fetch":"/__answer/0f","form":"bytes"}',
      { ok: true, fetch: '/__answer/0f', form: 'bytes' },
    ],
    [
      'a parked error',
      '{"ok":false,"fetch":"/__answer/0f","form":"json"}',
      { ok: false, fetch: '/__answer/0f', form: 'json' },
    ],
  ])('reply_with_%s_is_misread', (_why, text, expected) => {
    expect(decodeReply('c', text)).toEqual(expected);
  });

  it.each([
    ['no reply text', undefined, /answered c with no reply/],
    ['a number for a reply', 7, /answered c with no reply/],
    ['a parsed record with no ok', { value: 1 }, /reply to c has no boolean "ok": \{"value":1\}/],
    ['text that is not JSON', '{ok', /reply to c is not JSON/],
    ['no ok field', '{"value":1}', /reply to c has no boolean "ok"/],
    ['a string ok', '{"ok":"true","value":1}', /reply to c has no boolean "ok"/],
    ['a bare array', '[true]', /reply to c has no boolean "ok"/],
    ['damaged bytes', '{"ok":true,"bytes":"AP8*"}', /invalid base64/],
    ['a parked answer elsewhere', '{"ok":true,"fetch":"https://example.com/x","form":"json"}', /names no answer to fetch/],
    ['a parked answer of no form', '{"ok":true,"fetch":"/__answer/0f","form":"text"}', /names no answer to fetch/],
  ])('malformed_reply_with_%s_counts_as_success', (_why, text, message) => {
    expect(() => decodeReply('c', text)).toThrow(message);
  });

  it('parked_answer_comes_back_changed', async () => {
    const bytes = new Uint8Array([0, 1, 254, 255]);
    await expect(parkedValue('c', new Response(bytes), 'bytes')).resolves.toEqual(bytes);
    const record = { path: '/a/ã.txt', content: 'x'.repeat(70_000), size: 70_000 };
    await expect(parkedValue('c', new Response(JSON.stringify(record)), 'json')).resolves.toEqual(record);
  });

  it.each([
    ['a missing answer', new Response('not found', { status: 404 }), 'json', /could not be fetched: 404/],
    ['damaged JSON', new Response('{"path":'), 'json', /answer to c is not JSON/],
  ] as const)('parked_answer_with_%s_counts_as_success', async (_why, response, form, message) => {
    await expect(parkedValue('c', response, form)).rejects.toThrow(message);
  });

  it.each([
    ['an Error', new Error('refused'), 'refused'],
    ['an error-like record', { message: 'not allowed' }, 'not allowed'],
    ['a string', 'denied', 'denied'],
  ])('refusal_as_%s_loses_its_message', (_why, reason, message) => {
    expect(refusalMessage(reason)).toBe(message);
  });
});
