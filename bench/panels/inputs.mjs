// The inputs of bench/panels and its bare page, one making for both of its runs: the page over
// the stand-in native side in Chromium (run.mjs) and the real window (window.cpp, through
// prepare.mjs).
import { join } from 'node:path';

const here = import.meta.dirname;
export const frontend = join(here, '..', '..', 'frontend');

// A 2 MiB TypeScript file of small functions.
export const typescript = (() => {
  const SIZE = 2 * 1024 * 1024;
  const parts = [];
  let length = 0;
  for (let index = 0; length < SIZE; index++) {
    const part = `export function value${index}(input: number): number {\n  // step ${index}\n  return input * ${index} + ${index % 7};\n}\n\n`;
    parts.push(part);
    length += part.length;
  }
  return parts.join('').slice(0, SIZE);
})();

export const markdown = Array.from({ length: 18_000 }, (_, index) => `## Seção ${index}\n\nTexto com **ênfase** e \`código\` número ${index}.\n`)
  .join('\n')
  .slice(0, 1024 * 1024);

export const csv = ['nome,valor,data', ...Array.from({ length: 4999 }, (_, index) => `linha ${index},${index},2026-01-${(index % 28) + 1}`)].join('\n');

// The names of one 2,500-entry folder.
export const folderNames = Array.from({ length: 2500 }, (_, index) => `f${String(index + 1).padStart(5, '0')}.txt`);

// The 100,000 files quick open searches, as paths below its root: 100 folders of 1,000.
export const manyFiles = Array.from({ length: 100_000 }, (_, index) => `many/d${Math.floor(index / 1000)}/file${index}.txt`);

// A workbook of about 20 MiB, stored without compression, written by the same reader package.
export async function workbook() {
  const XLSX = await import(join(frontend, 'node_modules', '@e965', 'xlsx', 'xlsx.mjs'));
  const rows = [];
  for (let row = 0; row < 60_000; row++) rows.push([`linha ${row}`, row, row * 1.5, `texto ${row % 97}`, row % 13, `2026-01-${(row % 28) + 1}`, row * 7, `c${row}`, row % 5, 'fim']);
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(rows), 'Dados');
  return Buffer.from(XLSX.write(book, { type: 'buffer', bookType: 'xlsx', compression: false }));
}

// Builds the bare page (bare.html) into `out`, its packages taken from the page's own.
export async function buildBare(out) {
  const { build } = await import(join(frontend, 'node_modules', 'vite', 'dist', 'node', 'index.js'));
  await build({
    configFile: false,
    root: here,
    base: './',
    publicDir: false,
    logLevel: 'warn',
    resolve: {
      alias: [{ find: /^(@codemirror\/[^/]+|@lezer\/[^/]+|dompurify|marked|@e965\/xlsx|d3-force)$/, replacement: `${join(frontend, 'node_modules')}/$1` }],
    },
    build: { outDir: out, emptyOutDir: true, modulePreload: { polyfill: false }, reportCompressedSize: false, chunkSizeWarningLimit: 8192, rollupOptions: { input: { bare: join(here, 'bare.html') } } },
  });
}
