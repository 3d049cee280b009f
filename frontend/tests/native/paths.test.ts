import { describe, expect, it } from 'vitest';
import { baseName, isAbsolutePath, isSameOrInside, joinPath, normalizePath, parentPath, pathRoot } from '../../shared/native/paths';

describe('paths keep their roots and separators', () => {
  it.each([
    ['C:\\Users\\a\\', 'C:/Users/a/'],
    ['\\\\?\\UNC\\srv\\share\\x', '//srv/share/x'],
    ['\\\\?\\C:\\x', 'C:/x'],
    ['/home/a', '/home/a'],
    [null, ''],
    [undefined, ''],
  ])('normalizePath_mangles %s', (input, expected) => {
    expect(normalizePath(input)).toBe(expected);
  });

  it.each([
    ['//srv/share/x', '//srv/share/'],
    ['//srv/share', '//srv/share/'],
    ['//srv', '//srv/'],
    ['C:/a', 'C:/'],
    ['C:', 'C:/'],
    ['C:a', ''],
    ['/a/b', '/'],
    ['a/b', ''],
    ['', ''],
  ])('pathRoot_misses_the_root_of %s', (input, expected) => {
    expect(pathRoot(input)).toBe(expected);
    expect(isAbsolutePath(input)).toBe(expected !== '');
  });

  it.each([
    ['/a/b/', 'b'],
    ['/a/b', 'b'],
    ['name', 'name'],
    ['C:\\x\\y.txt', 'y.txt'],
    ['/', ''],
    ['', ''],
  ])('baseName_takes_the_wrong_part_of %s', (input, expected) => {
    expect(baseName(input)).toBe(expected);
  });

  it.each([
    ['/', null],
    ['C:/', null],
    ['C:', null],
    ['//srv/share', null],
    ['//srv/share/', null],
    ['/a', '/'],
    ['/a/b', '/a'],
    ['/a/b/', '/a'],
    ['C:/a', 'C:/'],
    ['//srv/share/x', '//srv/share/'],
    ['name', '/'],
    ['', '/'],
  ])('parentPath_climbs_wrong_from %s', (input, expected) => {
    expect(parentPath(input)).toBe(expected);
  });

  it.each([
    ['/', 'a', '/a'],
    ['/a/', 'b', '/a/b'],
    ['/a', 'b', '/a/b'],
    ['C:/', 'a', 'C:/a'],
    ['C:', 'a', 'C:/a'],
    ['//srv/share', 'x', '//srv/share/x'],
    ['', 'a', '/a'],
    ['C:\\dir', 'sub\\f', 'C:/dir/sub/f'],
  ])('joinPath_doubles_or_drops_separators %s + %s', (folder, name, expected) => {
    expect(joinPath(folder, name)).toBe(expected);
  });

  it.each([
    ['/a/b', '/a/bc', false],
    ['/a/b/', '/a/b/c', true],
    ['/a/b', '/a/b', true],
    ['/a/b', '/a', false],
    ['C:\\A', 'c:/a/x', false],
  ])('isSameOrInside_confuses_siblings %s %s', (folder, path, expected) => {
    expect(isSameOrInside(folder, path)).toBe(expected);
  });

  it('isSameOrInside_ignores_the_case_key', () => {
    expect(isSameOrInside('C:\\A', 'c:/a/x', (text) => text.toLowerCase())).toBe(true);
  });
});
