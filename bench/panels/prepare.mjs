// The real window's run of bench/panels gets its files from here: `node prepare.mjs <project>
// <bare>` writes the project folder the window opens (the inputs, three 2,500-entry folders and
// 100,000 files below "many") and builds the bare page into <bare>.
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
for (let run = 0; run < 3; run++) {
  for (const name of folderNames) await write(join(project, `folder${run}`, name), '');
}
for (const path of manyFiles) await write(join(project, path), '');
await buildBare(bare);
