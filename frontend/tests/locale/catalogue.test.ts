/// <reference types="vite/client" />
// The page's real catalogue, as the build bundles it.
import { describe, expect, it } from 'vitest';
import { LOCALES, NAMESPACES } from '../../shared/locale/catalogue';
import { catalogue } from '../../shared/locale/messages';
import { setLocale, t, tCount, tWord } from '../../shared/locale';
import { localizeBridgeError } from '../../shared/native/errors';

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z][A-Za-z0-9]*)\}/g)].map((m) => m[1]).sort();

const catalogueFiles = Object.keys(import.meta.glob('../../shared/i18n/locales/*/*.json'));
// The page's own modules as text; the host script shows no catalogue text.
const pageSources: Record<string, string> = import.meta.glob(
  ['../../{shared,desktop,mobile,terminais}/**/*.{ts,tsx}', '!../../shared/host/**'],
  { query: '?raw', import: 'default', eager: true },
);

describe('the catalogue of the three locales', () => {
  it('catalogue_files_are_missing_a_namespace', () => {
    for (const locale of LOCALES) {
      const files = catalogueFiles.filter((path) => path.includes(`/locales/${locale}/`)).map((path) => path.split('/').pop());
      expect(files.sort(), locale).toEqual(NAMESPACES.map((namespace) => `${namespace}.json`).sort());
    }
  });

  it('locales_differ_in_keys_order_or_placeholders', () => {
    const reference = catalogue['pt-BR'];
    for (const locale of LOCALES) {
      const messages = catalogue[locale];
      expect(Object.keys(messages), locale).toEqual(Object.keys(reference));
      for (const [key, text] of Object.entries(messages)) {
        expect(placeholders(text), `${locale} ${key}`).toEqual(placeholders(reference[key]!));
        expect(text.trim(), `${locale} ${key} is empty`).not.toBe('');
      }
    }
  });

  it('page_code_names_a_key_the_catalogue_lacks', () => {
    const literal = /['"`]((?:connection|language|shared|desktop|mobile|native|terminal|view|action)\.[A-Za-z0-9.-]*[A-Za-z0-9])['"`]/g;
    const missing: string[] = [];
    for (const [file, text] of Object.entries(pageSources)) {
      for (const [, key] of text.matchAll(literal)) {
        if (!Object.hasOwn(catalogue['pt-BR'], key!)) missing.push(`${file}: ${key}`);
      }
    }
    expect(Object.keys(pageSources).length).toBeGreaterThan(0);
    expect(missing).toEqual([]);
  });
});

describe('page lookups over the real catalogue', () => {
  it('telling_rows_read_wrong', () => {
    expect(setLocale('en')).toBe('en');
    expect(t('connection.connected')).toBe('Connected');
    expect(setLocale('es')).toBe('es');
    expect(t('connection.connected')).toBe('Conectado');
    expect(setLocale('pt-BR')).toBe('pt-BR');
    expect(t('desktop.tunnel.reservePreparing', { progress: 0 })).toBe('Conexão de reserva preparando 0%');
  });

  it.each([
    [1, 'desktop.devices.authorizedOne'],
    [0, 'desktop.devices.authorizedMany'],
    [2, 'desktop.devices.authorizedMany'],
  ])('counted_text_picks_the_wrong_key for %i', (count, key) => {
    expect(tCount('desktop.devices.authorized', count)).toBe(t(key, { count }));
  });

  it('native_word_outside_the_catalogue_breaks_the_view', () => {
    expect(tWord('terminal.explorer.status.', 'modified')).toBe(t('terminal.explorer.status.modified'));
    expect(tWord('terminal.explorer.status.', 'ignored')).toBe('ignored');
    expect(tWord('terminal.explorer.status.', 'ignored', '?')).toBe('?');
  });

  it.each([
    ['bridge_disconnected', 'shared.bridge.disconnected'],
    ['bridge_failed', 'shared.bridge.failed'],
    ['bridge_timeout', 'shared.bridge.timeout'],
    ['MOBILE_READ_ONLY', 'shared.bridge.readOnly'],
    ['session_locked', 'shared.bridge.sessionLocked'],
  ])('bridge_failure_%s_reaches_the_page_untranslated', (code, key) => {
    const original = { code, message: 'raw' };
    const error = localizeBridgeError(original) as Error & { code: string };
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe(t(key));
    expect(error.code).toBe(code);
    expect(error.cause).toBe(original);
  });

  it.each([
    ['a native message text', 'pasta não encontrada'],
    ['a CommandError', { code: 'not_found', message: 'sem arquivo' }],
    ['an RpcProblem', { code: 'net_not_ready', message: 'rede', retryable: true }],
    ['an Error without a code', new Error('x')],
    ['nothing', undefined],
  ])('other_failure_is_rewritten: %s', (_name, error) => {
    expect(localizeBridgeError(error)).toBe(error);
  });
});
