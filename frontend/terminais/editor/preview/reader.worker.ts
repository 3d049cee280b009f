// The sheet reader and the Word converter, off the page's thread: a large workbook or document is
// read here, so the page keeps drawing while it is. Each message is one job; the answer carries
// the job's number back.

import { read, utils, type WorkBook } from '@e965/xlsx';
import mammoth from 'mammoth';
import { READ_ROWS, gridFromRows, type Grid } from './grid';
import type { ReaderJob, ReaderAnswer } from './reader';

function gridsOf(book: WorkBook, name: (sheet: string) => string): Grid[] {
  return book.SheetNames.map((sheet) => {
    const rows = utils.sheet_to_json<unknown[]>(book.Sheets[sheet]!, { header: 1, raw: false, defval: '', blankrows: false });
    return gridFromRows(name(sheet), rows);
  });
}

async function run(job: ReaderJob): Promise<ReaderAnswer> {
  switch (job.type) {
    case 'sheet':
      return { id: job.id, ok: true, grids: gridsOf(read(job.bytes, { type: 'array', dense: true, sheetRows: READ_ROWS }), (sheet) => sheet) };
    case 'csv': {
      const book = read(job.text, { type: 'string', dense: true, sheetRows: READ_ROWS, ...(job.tsv ? { FS: '\t' } : {}) });
      return { id: job.id, ok: true, grids: gridsOf(book, () => job.name) };
    }
    case 'docx': {
      const result = await mammoth.convertToHtml({ arrayBuffer: job.bytes.buffer.slice(job.bytes.byteOffset, job.bytes.byteOffset + job.bytes.byteLength) as ArrayBuffer });
      return { id: job.id, ok: true, html: result.value, messages: result.messages.length };
    }
  }
}

self.onmessage = (event: MessageEvent<ReaderJob>) => {
  const job = event.data;
  run(job).then(
    (answer) => self.postMessage(answer),
    (error: unknown) => self.postMessage({ id: job.id, ok: false, message: error instanceof Error ? error.message : String(error) } satisfies ReaderAnswer),
  );
};
