// The real window's run of bench/panels gets its files from here: `node prepare.mjs <project>
// <bare>` writes the project folder the window opens (the inputs, three 2,500-entry folders and
// 100,000 files below "many") and builds the bare page into <bare>. The empty files, which take
// most of the time, are written once: a project that already holds them (its mark
// "<project>.prepared", beside it so no listing or search in it sees the mark) keeps them, and
// only the inputs, which a run types into, are written again.
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { buildBare, csv, folderNames, manyFiles, markdown, typescript, workbook } from './inputs.mjs';

const [project, bare] = process.argv.slice(2);
if (!project || !bare) {
  console.error('usage: node prepare.mjs <project folder> <bare page folder>');
  process.exit(2);
}

const write = async (path, content) => {
  await mkdir(dirname(path), { recursive: true });
  await writeFile(path, content);
};

await write(join(project, 'big.ts'), typescript);
await write(join(project, 'doc.md'), markdown);
await write(join(project, 'table.csv'), csv);
await write(join(project, 'book.xlsx'), await workbook());
const mark = `${project.replace(/\/+$/, '')}.prepared`;
if (!existsSync(mark)) {
  const empty = [];
  for (let run = 0; run < 3; run++) empty.push(...folderNames.map((name) => join(project, `folder${run}`, name)));
  empty.push(...manyFiles.map((path) => join(project, path)));
  // A few writes in flight at a time: one after the other, a busy disk takes minutes.
  const AT_ONCE = 64;
  for (let at = 0; at < empty.length; at += AT_ONCE) await Promise.all(empty.slice(at, at + AT_ONCE).map((path) => write(path, '')));
  await writeFile(mark, '');
}
await buildBare(bare);
