// The text a terminal shows, as the self-test reads it: the active buffer from its first line to
// the cursor's, a wrapped continuation joined to the row before it, each line without its trailing
// blanks, in NFC so that typed and printed accents compare equal.

// The part of an emulator's buffer this reads (xterm's IBuffer has this shape).
export interface BufferLines {
  readonly baseY: number;
  readonly cursorY: number;
  getLine(index: number): { readonly isWrapped: boolean; translateToString(trimRight?: boolean): string } | undefined;
}

export function terminalText(buffer: BufferLines): string {
  const last = buffer.baseY + buffer.cursorY;
  let text = '';
  for (let index = 0; index <= last; index++) {
    const line = buffer.getLine(index);
    if (!line) break;
    if (index > 0 && !line.isWrapped) text += '\n';
    // A row that wraps keeps its blanks: a space at the wrap is part of the text ("com espaço").
    // Blanks a program wrote count as blanks too, not only cells it never touched.
    const wraps = index < last && buffer.getLine(index + 1)?.isWrapped === true;
    const row = line.translateToString(!wraps);
    text += wraps ? row : row.replace(/ +$/, '');
  }
  return text.normalize('NFC');
}
