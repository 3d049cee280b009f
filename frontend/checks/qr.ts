// Reads a QR code as this page draws it: an upright, unrotated symbol of crisp square modules on a
// light ground, such as the pairing dialog's canvas. It finds the symbol from its dark pixels,
// reads the format information, unmasks and de-interleaves the data codewords and decodes the
// numeric, alphanumeric and byte segments as UTF-8. It applies no error correction: a code drawn
// on a canvas is read exactly, and a code that needs correcting is not drawn right. No failure
// text quotes what the symbol holds, since a pairing code is a secret.

export type QrLevel = 'L' | 'M' | 'Q' | 'H';

export interface QrReading {
  text: string;
  version: number;
  level: QrLevel;
}

// Pixels as a canvas gives them: rows of RGBA bytes.
export interface QrImage {
  width: number;
  height: number;
  data: ArrayLike<number>;
}

// A symbol read into modules: `dark(row, column)` for 0 <= row, column < size.
interface QrMatrix {
  size: number;
  dark(row: number, column: number): boolean;
}

export function decodeCanvasQr(canvas: HTMLCanvasElement): QrReading {
  if (canvas.width === 0 || canvas.height === 0) throw new Error(NO_DARK_MODULES);
  const context = canvas.getContext('2d');
  if (context === null) throw new Error('o canvas do QR não pôde ser lido');
  return decodeQrImage(context.getImageData(0, 0, canvas.width, canvas.height));
}

export function decodeQrImage(image: QrImage): QrReading {
  return decodeQrMatrix(locateSymbol(image));
}

function decodeQrMatrix(matrix: QrMatrix): QrReading {
  const { size } = matrix;
  const format = readFormat(matrix);
  const version = (size - 17) / 4;
  if (!Number.isInteger(version) || version < 1 || version > 40) throw new Error(`tamanho de QR inválido: ${size}`);
  const codewords = readCodewords(matrix, version, format.mask);
  const data = deinterleave(codewords, version, format.level);
  return { text: decodeSegments(data, version), version, level: format.level };
}

const NO_DARK_MODULES = 'o canvas não tem módulos escuros';
const NOT_UPRIGHT = 'o canvas não parece um QR reto';
const ENDED_EARLY = 'o fluxo do QR terminou antes do esperado';

// Locating -------------------------------------------------------------------------------------

// Dark below the middle of the luminance scale, with a translucent pixel seen over white.
function isDark(image: QrImage, x: number, y: number): boolean {
  const at = (y * image.width + x) * 4;
  const { data } = image;
  const luminance = 0.299 * data[at] + 0.587 * data[at + 1] + 0.114 * data[at + 2];
  const alpha = data[at + 3] / 255;
  return luminance * alpha + 255 * (1 - alpha) < 128;
}

function locateSymbol(image: QrImage): QrMatrix {
  let left = image.width;
  let right = -1;
  let top = image.height;
  let bottom = -1;
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      if (!isDark(image, x, y)) continue;
      left = Math.min(left, x);
      right = Math.max(right, x);
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
  }
  if (right < 0) throw new Error(NO_DARK_MODULES);
  const width = right - left + 1;
  const height = bottom - top + 1;
  // The top-left finder's top edge is seven dark modules long. Drawn at a scale that is not a whole
  // number of pixels, that edge is a pixel longer or shorter than seven modules, which near larger
  // versions makes the estimate one version off; the timing lines settle between the neighbours.
  let run = 0;
  while (left + run <= right && isDark(image, left + run, top)) run++;
  const versionFor = (edge: number) => (width / (edge / 7) - 17) / 4;
  const version = Math.round(versionFor(run));
  if (!(version >= 1 && version <= 40) || Math.abs(height - width) > run / 7) throw new Error(NOT_UPRIGHT);
  const highest = Math.min(40, Math.ceil(versionFor(Math.max(1, run - 1))));
  const lowest = Math.max(1, Math.floor(versionFor(run + 1)));
  let best = sampleModules(image, left, top, width, height, 17 + 4 * version);
  let bestMisses = timingMisses(best);
  for (const candidate of neighbours(version, lowest, highest)) {
    if (bestMisses === 0) break;
    const matrix = sampleModules(image, left, top, width, height, 17 + 4 * candidate);
    const misses = timingMisses(matrix);
    if (misses < bestMisses) {
      best = matrix;
      bestMisses = misses;
    }
  }
  return best;
}

// The versions from `lowest` to `highest` other than `estimate`, outwards from it, so that a tie
// keeps the one nearest the estimate.
function neighbours(estimate: number, lowest: number, highest: number): number[] {
  const found: number[] = [];
  for (let step = 1; estimate - step >= lowest || estimate + step <= highest; step++) {
    if (estimate - step >= lowest) found.push(estimate - step);
    if (estimate + step <= highest) found.push(estimate + step);
  }
  return found;
}

function sampleModules(image: QrImage, left: number, top: number, width: number, height: number, size: number): QrMatrix {
  const pixel = (start: number, extent: number, index: number) =>
    Math.min(start + extent - 1, Math.max(start, Math.floor(start + ((index + 0.5) * extent) / size)));
  const modules = new Uint8Array(size * size);
  for (let row = 0; row < size; row++) {
    for (let column = 0; column < size; column++) {
      modules[row * size + column] = isDark(image, pixel(left, width, column), pixel(top, height, row)) ? 1 : 0;
    }
  }
  return { size, dark: (row, column) => modules[row * size + column] === 1 };
}

// Modules of the timing row and column between the finders that do not alternate dark and light as
// they must: none when the symbol was sampled at its true size.
function timingMisses(matrix: QrMatrix): number {
  let misses = 0;
  for (let index = 8; index < matrix.size - 8; index++) {
    const expected = index % 2 === 0;
    if (matrix.dark(6, index) !== expected) misses++;
    if (matrix.dark(index, 6) !== expected) misses++;
  }
  return misses;
}

// Format information ---------------------------------------------------------------------------

interface Format {
  level: QrLevel;
  mask: number;
}

// The two-bit codes of the levels, in the order ties are settled.
const LEVEL_BITS: ReadonlyArray<readonly [QrLevel, number]> = [
  ['L', 0b01],
  ['M', 0b00],
  ['Q', 0b11],
  ['H', 0b10],
];
const LEVEL_INDEX: Record<QrLevel, number> = { L: 0, M: 1, Q: 2, H: 3 };

function formatWord(levelBits: number, mask: number): number {
  const data = (levelBits << 3) | mask;
  let remainder = data << 10;
  for (let bit = 14; bit >= 10; bit--) {
    if (remainder & (1 << bit)) remainder ^= 0x537 << (bit - 10);
  }
  return ((data << 10) | remainder) ^ 0x5412;
}

const FORMAT_WORDS: ReadonlyArray<Format & { word: number }> = LEVEL_BITS.flatMap(([level, bits]) =>
  Array.from({ length: 8 }, (_, mask) => ({ level, mask, word: formatWord(bits, mask) })),
);

function hammingDistance(a: number, b: number): number {
  let bits = a ^ b;
  let count = 0;
  for (; bits !== 0; bits &= bits - 1) count++;
  return count;
}

// Both copies of the fifteen format bits, least significant bit first in each list of places.
function readFormat(matrix: QrMatrix): Format {
  const { size } = matrix;
  let nearTopLeft = 0;
  let split = 0;
  for (let bit = 0; bit < 15; bit++) {
    const [row, column] = bit < 6 ? [bit, 8] : bit === 6 ? [7, 8] : bit === 7 ? [8, 8] : bit === 8 ? [8, 7] : [8, 14 - bit];
    if (matrix.dark(row, column)) nearTopLeft |= 1 << bit;
    const [splitRow, splitColumn] = bit < 8 ? [8, size - 1 - bit] : [size - 15 + bit, 8];
    if (matrix.dark(splitRow, splitColumn)) split |= 1 << bit;
  }
  let best = FORMAT_WORDS[0];
  let bestDistance = Infinity;
  for (const candidate of FORMAT_WORDS) {
    const distance = Math.min(hammingDistance(candidate.word, nearTopLeft), hammingDistance(candidate.word, split));
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  if (bestDistance > 3) throw new Error('o formato do QR não pôde ser lido');
  return { level: best.level, mask: best.mask };
}

// Function patterns ----------------------------------------------------------------------------

function alignmentCentres(version: number): number[] {
  if (version === 1) return [];
  const count = Math.floor(version / 7) + 2;
  const last = 17 + 4 * version - 7;
  const step = version === 32 ? 26 : Math.ceil((last - 6) / (2 * (count - 1))) * 2;
  const centres = [6];
  for (let index = count - 2; index >= 0; index--) centres.push(last - index * step);
  return centres;
}

// The modules that carry no data: finders with their separators and the format areas, the
// timing lines, the alignment patterns and, from version 7 on, the two version areas.
function functionModules(version: number): Uint8Array {
  const size = 17 + 4 * version;
  const taken = new Uint8Array(size * size);
  const mark = (top: number, left: number, rows: number, columns: number) => {
    for (let row = top; row < top + rows; row++) {
      for (let column = left; column < left + columns; column++) taken[row * size + column] = 1;
    }
  };
  mark(0, 0, 9, 9);
  mark(0, size - 8, 9, 8);
  mark(size - 8, 0, 8, 9);
  mark(6, 0, 1, size);
  mark(0, 6, size, 1);
  const centres = alignmentCentres(version);
  const last = centres.length - 1;
  centres.forEach((row, i) =>
    centres.forEach((column, j) => {
      const onFinder = (i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0);
      if (!onFinder) mark(row - 2, column - 2, 5, 5);
    }),
  );
  if (version >= 7) {
    mark(0, size - 11, 6, 3);
    mark(size - 11, 0, 3, 6);
  }
  return taken;
}

// Data modules ---------------------------------------------------------------------------------

const MASKS: ReadonlyArray<(row: number, column: number) => boolean> = [
  (r, c) => (r + c) % 2 === 0,
  (r) => r % 2 === 0,
  (_r, c) => c % 3 === 0,
  (r, c) => (r + c) % 3 === 0,
  (r, c) => (Math.floor(r / 2) + Math.floor(c / 3)) % 2 === 0,
  (r, c) => ((r * c) % 2) + ((r * c) % 3) === 0,
  (r, c) => (((r * c) % 2) + ((r * c) % 3)) % 2 === 0,
  (r, c) => (((r + c) % 2) + ((r * c) % 3)) % 2 === 0,
];

// The data modules in reading order: two-column strips from the right edge, alternately upwards
// and downwards, stepping over the vertical timing line; every eight bits make a codeword.
function readCodewords(matrix: QrMatrix, version: number, mask: number): Uint8Array {
  const { size } = matrix;
  const taken = functionModules(version);
  const flip = MASKS[mask];
  const codewords = new Uint8Array(Math.floor(dataModuleCount(version) / 8));
  let bit = 0;
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    const upwards = ((right + 1) & 2) === 0;
    for (let step = 0; step < size; step++) {
      const row = upwards ? size - 1 - step : step;
      for (let column = right; column > right - 2; column--) {
        if (taken[row * size + column]) continue;
        const index = bit >> 3;
        if (index < codewords.length && matrix.dark(row, column) !== flip(row, column)) codewords[index] |= 0x80 >> (bit & 7);
        bit++;
      }
    }
  }
  return codewords;
}

function dataModuleCount(version: number): number {
  let modules = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const count = Math.floor(version / 7) + 2;
    modules -= (25 * count - 10) * count - 55;
    if (version >= 7) modules -= 36;
  }
  return modules;
}

// Per level (L, M, Q, H) and version (from 1): error-correction codewords in each block, and
// the number of blocks.
const EC_PER_BLOCK: ReadonlyArray<readonly number[]> = [
  [7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28, 28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30],
  [10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26, 26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28],
  [13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30, 28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30],
  [17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28, 30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30],
];
const BLOCKS: ReadonlyArray<readonly number[]> = [
  [1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8, 8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25],
  [1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16, 17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49],
  [1, 1, 2, 2, 4, 4, 6, 6, 8, 8, 8, 10, 12, 16, 12, 17, 16, 18, 21, 20, 23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68],
  [1, 1, 2, 4, 4, 4, 5, 6, 8, 8, 11, 11, 16, 16, 18, 16, 19, 21, 25, 25, 25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81],
];

// The codewords interleave the blocks' data one codeword at a time; the first blocks are one
// data codeword shorter than the rest when the total does not divide evenly.
function deinterleave(codewords: Uint8Array, version: number, level: QrLevel): Uint8Array {
  const blocks = BLOCKS[LEVEL_INDEX[level]][version - 1];
  const ecPerBlock = EC_PER_BLOCK[LEVEL_INDEX[level]][version - 1];
  const shortBlocks = blocks - (codewords.length % blocks);
  const shortData = Math.floor(codewords.length / blocks) - ecPerBlock;
  const lengths = Array.from({ length: blocks }, (_, block) => shortData + (block < shortBlocks ? 0 : 1));
  const starts = lengths.map((_, block) => lengths.slice(0, block).reduce((sum, length) => sum + length, 0));
  const data = new Uint8Array(lengths.reduce((sum, length) => sum + length, 0));
  let next = 0;
  for (let index = 0; index <= shortData; index++) {
    for (let block = 0; block < blocks; block++) {
      if (index < lengths[block]) data[starts[block] + index] = codewords[next++];
    }
  }
  return data;
}

// Segments -------------------------------------------------------------------------------------

const ALPHANUMERIC = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:';
const NUMERIC_MODE = 0b0001;
const ALPHANUMERIC_MODE = 0b0010;
const BYTE_MODE = 0b0100;

function countBits(mode: number, version: number): number {
  const band = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  if (mode === NUMERIC_MODE) return [10, 12, 14][band];
  if (mode === ALPHANUMERIC_MODE) return [9, 11, 13][band];
  return [8, 16, 16][band];
}

class BitReader {
  private position = 0;
  constructor(private readonly bytes: Uint8Array) {}

  get remaining(): number {
    return this.bytes.length * 8 - this.position;
  }

  read(count: number): number {
    if (count > this.remaining) throw new Error(ENDED_EARLY);
    let value = 0;
    for (let i = 0; i < count; i++, this.position++) {
      value = (value << 1) | ((this.bytes[this.position >> 3] >> (7 - (this.position & 7))) & 1);
    }
    return value;
  }
}

// All segments become one byte sequence first, so that a character split across two byte
// segments still decodes.
function decodeSegments(data: Uint8Array, version: number): string {
  const reader = new BitReader(data);
  const bytes: number[] = [];
  const ascii = (text: string) => {
    for (const character of text) bytes.push(character.charCodeAt(0));
  };
  // Fewer than four bits left is a terminator cut short by the end of the symbol.
  while (reader.remaining >= 4) {
    const mode = reader.read(4);
    if (mode === 0) break;
    if (mode !== NUMERIC_MODE && mode !== ALPHANUMERIC_MODE && mode !== BYTE_MODE) throw new Error(`modo ${mode} do QR não é suportado`);
    let count = reader.read(countBits(mode, version));
    if (mode === NUMERIC_MODE) {
      for (; count > 0; count -= 3) {
        const digits = Math.min(3, count);
        const value = reader.read([0, 4, 7, 10][digits]);
        if (value >= 10 ** digits) throw new Error('o QR traz um grupo numérico inválido');
        ascii(String(value).padStart(digits, '0'));
      }
    } else if (mode === ALPHANUMERIC_MODE) {
      for (; count > 0; count -= 2) {
        const pair = count >= 2;
        const value = reader.read(pair ? 11 : 6);
        const first = pair ? Math.floor(value / 45) : value;
        if (first >= 45) throw new Error('o QR traz um par alfanumérico inválido');
        ascii(ALPHANUMERIC[first] + (pair ? ALPHANUMERIC[value % 45] : ''));
      }
    } else {
      for (; count > 0; count--) bytes.push(reader.read(8));
    }
  }
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(new Uint8Array(bytes));
  } catch {
    throw new Error('o texto do QR não é UTF-8 válido');
  }
}
