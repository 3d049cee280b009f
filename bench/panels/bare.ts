// The bare peers of the files column: CodeMirror with the editor's own extensions and nothing of
// the tabs around it, a plain list of rows, a plain input, marked with DOMPurify, and the sheet
// reader on the page's thread drawing a plain table.
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { javascript } from '@codemirror/lang-javascript';
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { read, utils } from '@e965/xlsx';
import { features, themeFor } from '../../frontend/terminais/editor/codeEditor';
import '../../frontend/styles/desktop.css';
import '../../frontend/styles/terminais.css';

const stage = document.getElementById('stage')!;
const nonce = document.querySelector<HTMLStyleElement>('style[nonce]')!.nonce;
let view: EditorView | null = null;

// The first page of a sheet's rows as a plain table.
function table(rows: unknown[][]): void {
  const element = document.createElement('table');
  for (const row of rows.slice(0, 250)) {
    const line = element.insertRow();
    for (const cell of row) line.insertCell().textContent = String(cell);
  }
  stage.append(element);
}

Object.assign(window, {
  __bare: {
    clear() {
      view?.destroy();
      view = null;
      stage.replaceChildren();
    },
    editor(text: string) {
      view = new EditorView({
        parent: stage,
        state: EditorState.create({ doc: text, extensions: [features(), themeFor(false), javascript({ typescript: true }), EditorView.cspNonce.of(nonce)] }),
      });
      view.focus();
    },
    list(names: string[]) {
      const list = document.createElement('div');
      for (const name of names) {
        const row = document.createElement('div');
        row.className = 'terminais-row';
        row.textContent = name;
        list.append(row);
      }
      stage.append(list);
    },
    input() {
      const field = document.createElement('input');
      stage.append(field);
      field.focus();
    },
    markdown(text: string) {
      const holder = document.createElement('div');
      holder.className = 'terminais-md';
      holder.innerHTML = DOMPurify.sanitize(marked.parse(text, { async: false, gfm: true, breaks: false }) as string);
      stage.append(holder);
    },
    workbook(base64: string) {
      const bytes = Uint8Array.from(atob(base64), (char) => char.charCodeAt(0));
      const book = read(bytes, { type: 'array', dense: true, sheetRows: 2001 });
      table(utils.sheet_to_json<unknown[]>(book.Sheets[book.SheetNames[0]!]!, { header: 1, raw: false, defval: '' }));
    },
    csv(text: string) {
      const book = read(text, { type: 'string', dense: true, sheetRows: 2001 });
      table(utils.sheet_to_json<unknown[]>(book.Sheets[book.SheetNames[0]!]!, { header: 1, raw: false, defval: '' }));
    },
  },
});
