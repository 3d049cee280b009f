// Text typed through an input method lands in the terminal's hidden input field first: dead keys,
// accents and predictive keyboards may rewrite what is there (a phone's keyboard turns "teh" into
// "the" on the space bar). Each key press is a record of the field's text before and after it, and
// the terminal is sent what turns the one into the other: one DEL per character taken back, then
// the new characters. Compositions keep the emulator's own path.

const DEL = '\x7f';
// The key code browsers give key presses whose text an input method decides.
export const IME_KEY_CODE = 229;

// What turns `before` into `after` as terminal input.
export function inputChange(before: string, after: string): string {
  const from = before.normalize('NFC');
  const to = after.normalize('NFC');
  if (from === to) return '';
  let prefix = 0;
  while (prefix < from.length && prefix < to.length && from[prefix] === to[prefix]) prefix++;
  // Never split a surrogate pair: step back onto its first half.
  if (prefix > 0 && prefix < from.length && isLowSurrogate(from.charCodeAt(prefix)) && isHighSurrogate(from.charCodeAt(prefix - 1))) prefix--;
  const removed = [...from.slice(prefix)].length;
  return DEL.repeat(removed) + to.slice(prefix);
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

interface InputRecord {
  before: string;
  after: string | null;
  open: boolean;
}

export interface CorrectionLinks {
  // The field's text now.
  read(): string;
  // The change goes to the emulator as user input.
  emit(data: string): void;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export class InputCorrection {
  private records: InputRecord[] = [];
  private composing = false;
  // A key the emulator reads itself is down: the field's changes until it is up are its own.
  private emulatorKey = false;
  private disposed = false;
  private timer: unknown = null;

  constructor(private readonly links: CorrectionLinks) {}

  keyDown(keyCode: number): void {
    if (keyCode === IME_KEY_CODE) {
      this.openRecord();
      return;
    }
    this.flush();
    this.emulatorKey = true;
  }

  // A change of the field that no key press announced (a tapped suggestion) is a record too.
  beforeInput(): void {
    if (!this.emulatorKey && !this.records.some((record) => record.open)) this.openRecord();
  }

  // Whether the change belongs to a record here; when not, the emulator reads it.
  input(): boolean {
    const record = this.records.at(-1);
    if (!record) return false;
    record.after = this.links.read();
    return true;
  }

  keyUp(): void {
    this.emulatorKey = false;
    for (const record of this.records) record.open = false;
  }

  compositionStart(): void {
    this.composing = true;
    this.records.pop();
  }

  compositionUpdate(): void {
    this.composing = true;
  }

  compositionEnd(): void {
    this.composing = false;
  }

  flush(): void {
    if (this.timer !== null) this.links.clearTimeout(this.timer);
    this.timer = null;
    const records = this.records;
    this.records = [];
    const data = records.map((record) => (record.after === null ? '' : inputChange(record.before, record.after))).join('');
    if (data !== '' && !this.composing && !this.disposed) this.links.emit(data);
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) this.links.clearTimeout(this.timer);
    this.timer = null;
    this.records = [];
  }

  private openRecord(): void {
    this.records.push({ before: this.links.read(), after: null, open: true });
    this.timer ??= this.links.setTimeout(() => {
      this.timer = null;
      this.flush();
    }, 0);
  }
}
