import { describe, expect, it } from 'vitest';
import { normalizeLocale } from '../../shared/locale/catalogue';
import { catalogueFromFiles } from '../../shared/locale/files';
import { initialLocaleTag } from '../../shared/locale/initial';
import { createLocaleStore } from '../../shared/locale/store';
import { translateIn } from '../../shared/locale/translate';

// A small catalogue in the data files' own layout.
const fixture = catalogueFromFiles({
  '/i18n/locales/pt-BR/connection.json': { 'connection.connected': 'Conectado' },
  '/i18n/locales/en/connection.json': { 'connection.connected': 'Connected' },
  '/i18n/locales/es/connection.json': {},
  '/i18n/locales/pt-BR/desktop.json': {
    'desktop.tunnel.reservePreparing': 'Conexão de reserva preparando {progress}%',
    'desktop.devices.authorizedOne': '{count} celular autorizado',
    'desktop.devices.authorizedMany': '{count} celulares autorizados',
    'desktop.braces': 'chaves {1x} { name } {} {a-b} ficam',
    'desktop.twice': '{name} e {name}',
  },
  '/i18n/locales/en/desktop.json': { 'desktop.tunnel.reservePreparing': 'Backup connection preparing {progress}%' },
});

describe('t fills the text of a key', () => {
  it.each([
    ['en', 'connection.connected', undefined, 'Connected'],
    ['pt-BR', 'connection.connected', undefined, 'Conectado'],
    ['es', 'connection.connected', undefined, 'Conectado'], // falls back to pt-BR
    ['pt-BR', 'desktop.tunnel.reservePreparing', { progress: 0 }, 'Conexão de reserva preparando 0%'],
    ['en', 'desktop.tunnel.reservePreparing', { progress: 42, unused: 'x' }, 'Backup connection preparing 42%'],
    ['pt-BR', 'desktop.braces', {}, 'chaves {1x} { name } {} {a-b} ficam'],
    ['pt-BR', 'desktop.twice', { name: '{name}' }, '{name} e {name}'], // inserted text is not scanned again
    ['fr-FR', 'connection.connected', undefined, 'Conectado'],
  ])('text_is_wrong_in %s for %s', (locale, key, values, expected) => {
    expect(translateIn(fixture, locale, key, values)).toBe(expected);
  });

  it.each([
    ['a key in no locale', 'desktop.nothing', undefined, 'Missing i18n key: desktop.nothing'],
    ['a missing value', 'desktop.tunnel.reservePreparing', undefined, 'Missing i18n value: desktop.tunnel.reservePreparing.progress'],
    ['an undefined value', 'desktop.tunnel.reservePreparing', { progress: undefined }, 'Missing i18n value: desktop.tunnel.reservePreparing.progress'],
  ])('missing_parts_do_not_fail_at_the_call_site: %s', (_name, key, values, message) => {
    expect(() => translateIn(fixture, 'pt-BR', key, values)).toThrow(new Error(message));
  });
});

describe('locales', () => {
  it.each([
    ['EN_us', 'en'],
    ['es-419', 'es'],
    ['es', 'es'],
    ['pt', 'pt-BR'],
    ['pt-PT', 'pt-BR'],
    ['fr-FR', 'pt-BR'],
    ['', 'pt-BR'],
    [undefined, 'pt-BR'],
    ['  en  ', 'en'],
    ['english', 'pt-BR'],
  ])('normalizeLocale_maps %s wrong', (tag, expected) => {
    expect(normalizeLocale(tag)).toBe(expected);
  });

  it.each([
    ['the shell locale wins over the stored one', { shellLocale: 'en', stored: 'es', languages: ['de'] }, 'en'],
    ['an empty shell locale is skipped', { shellLocale: '', stored: 'es' }, 'es'],
    ['the stored tag before the browser', { stored: 'es', languages: ['en-US'], language: 'en' }, 'es'],
    ['the first preferred language', { stored: null, languages: ['en-GB', 'es'], language: 'es' }, 'en-GB'],
    ['the browser language', { stored: null, languages: [], language: 'es-MX' }, 'es-MX'],
    ['nothing known', {}, 'pt-BR'],
  ])('initial_locale_is_chosen_in_the_wrong_order: %s', (_name, sources, expected) => {
    expect(initialLocaleTag(sources)).toBe(expected);
  });

  it('a_stored_unknown_language_starts_in_portuguese', () => {
    expect(createLocaleStore(fixture, initialLocaleTag({ stored: 'de' })).getLocale()).toBe('pt-BR');
  });

  it('locale_change_calls_listeners_out_of_order_or_for_no_change', () => {
    const store = createLocaleStore(fixture, 'pt-BR');
    const calls: string[] = [];
    store.subscribe((locale) => calls.push(`a ${locale}`));
    const stop = store.subscribe((locale) => calls.push(`b ${locale}`));
    expect(store.setLocale('pt')).toBe('pt-BR');
    expect(calls).toEqual([]);
    expect(store.setLocale('en_US')).toBe('en');
    stop();
    expect(store.setLocale('es')).toBe('es');
    expect(calls).toEqual(['a en', 'b en', 'a es']);
    expect(store.t('connection.connected')).toBe('Conectado');
  });
});

describe('catalogue files', () => {
  it.each([
    ['a key in two namespaces', { '/locales/pt-BR/shared.json': { 'x.y': 'a' }, '/locales/pt-BR/desktop.json': { 'x.y': 'b' } }, /x\.y is in both shared and desktop/],
    ['an unknown namespace', { '/locales/pt-BR/extra.json': {} }, /not a known namespace/],
    ['an unknown locale', { '/locales/de/shared.json': {} }, /not under a known locale/],
    ['a text that is not a string', { '/locales/en/shared.json': { 'x.y': 3 } }, /text of x\.y is not a string/],
  ])('broken_catalogue_files_load_silently: %s', (_name, files, message) => {
    expect(() => catalogueFromFiles(files)).toThrow(message);
  });
});
