import { create, type CreateOptions, type Segment } from 'qrcode';
import toSJIS from 'qrcode/helper/to-sjis.js';
import { describe, expect, it } from 'vitest';
import { decodeQrImage, type QrImage, type QrLevel } from '../../checks/qr';

type Modules = { size: number; data: Uint8Array };

interface Drawing {
  // Pixels per module across and down; the pairing dialog's own drawing is `width`.
  scaleX?: number;
  scaleY?: number;
  // The whole image's width in pixels, margin included, so that modules fall on uneven pixel
  // counts as they do on the screen.
  width?: number;
  margin?: number;
  dark?: readonly [number, number, number, number];
  light?: readonly [number, number, number, number];
}

// Paints a module matrix the way a canvas holds it: RGBA rows, a quiet zone around the symbol.
function draw(modules: Modules, { scaleX = 3, scaleY = scaleX, width, margin = 2, dark = [0x24, 0x13, 0x21, 255], light = [255, 255, 255, 255] }: Drawing = {}): QrImage {
  const span = modules.size + 2 * margin;
  const pixelsX = width ?? span * scaleX;
  const pixelsY = width ?? span * scaleY;
  const data = new Uint8ClampedArray(pixelsX * pixelsY * 4);
  for (let y = 0; y < pixelsY; y++) {
    for (let x = 0; x < pixelsX; x++) {
      const row = Math.floor((y * span) / pixelsY) - margin;
      const column = Math.floor((x * span) / pixelsX) - margin;
      const inside = row >= 0 && column >= 0 && row < modules.size && column < modules.size;
      data.set(inside && modules.data[row * modules.size + column] ? dark : light, (y * pixelsX + x) * 4);
    }
  }
  return { width: pixelsX, height: pixelsY, data };
}

const LEVELS: QrLevel[] = ['L', 'M', 'Q', 'H'];
const FILLER = 'Conexão direta 4740, reserva pronta; QUENDA 0123456789 ';

// The longest prefix of the filler (repeated) that the version holds at the level, so that
// every block, long and short, carries data.
function fullText(version: number, level: QrLevel, maskPattern: number): string {
  let low = 1;
  let high = 3000;
  while (low < high) {
    const length = Math.ceil((low + high) / 2);
    try {
      create(FILLER.repeat(60).slice(0, length), { version, errorCorrectionLevel: level, maskPattern });
      low = length;
    } catch {
      high = length - 1;
    }
  }
  return FILLER.repeat(60).slice(0, low);
}

function base64url(text: string): string {
  const bytes = new TextEncoder().encode(text);
  return Buffer.from(bytes).toString('base64').replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

// A pairing code as the tunnel program builds it: "QUENDA2." and the base64url JSON of the
// desktop, its onion address, its direct candidates, the session secret, expiry and pairing id.
const PAIRING_CODE = `QUENDA2.${base64url(
  JSON.stringify({
    v: 2,
    d: { id: 'd_Xk3vQ9mLw2Rt7YpZc1HbNa', n: 'Estação de trabalho', k: 'q8Zr3kVn0xW2pL7sYc4mT9bHf1dJg6aE5uQiRoNtKwM' },
    o: 'vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd.onion:443',
    c: [
      { t: 'lan', a: '192.168.1.20:4740' },
      { t: 'ipv6', a: '[fd12:3456:789a::20]:4740' },
      { t: 'mapped', a: '203.0.113.7:4740' },
      { t: 'stun', a: '203.0.113.7:51820' },
    ],
    s: 'H4sIAAAAAAAAA8tIzcnJBwCGphA2BQAAAA_Zx1y2q3w',
    e: 1797500000,
    pid: 'p_f3Kd92LmQa0',
  }),
)}`;

describe('decodeQrImage', () => {
  const symbols: { name: string; content: string | Segment[]; options: CreateOptions; drawing?: Drawing; text: string; level: QrLevel }[] = [
    ...Array.from({ length: 40 }, (_, index) => index + 1).flatMap((version) =>
      LEVELS.map((level, levelIndex) => {
        const maskPattern = (version + levelIndex) % 8;
        const text = fullText(version, level, maskPattern);
        return { name: `version ${version} at ${level}, mask ${maskPattern}, full`, content: text, options: { version, errorCorrectionLevel: level, maskPattern }, drawing: { scaleX: 2 }, text, level };
      }),
    ),
    ...Array.from({ length: 8 }, (_, maskPattern) => ({
      name: `mask ${maskPattern}`,
      content: 'Conexão de reserva',
      options: { version: 3, errorCorrectionLevel: 'Q' as const, maskPattern },
      text: 'Conexão de reserva',
      level: 'Q' as const,
    })),
    {
      name: 'numeric, alphanumeric and UTF-8 byte segments in one symbol',
      content: [
        { data: '0123456789', mode: 'numeric' },
        { data: '12', mode: 'numeric' },
        { data: '7', mode: 'numeric' },
        { data: 'QUENDA 2 $%*+-./:', mode: 'alphanumeric' },
        { data: 'X', mode: 'alphanumeric' },
        { data: 'Conexão', mode: 'byte' },
      ],
      options: { errorCorrectionLevel: 'M' },
      text: '0123456789127QUENDA 2 $%*+-./:XConexão',
      level: 'M',
    },
    { name: 'segments the generator picks by itself', content: 'Conexão 31415926535 PRONTA', options: { errorCorrectionLevel: 'H' }, text: 'Conexão 31415926535 PRONTA', level: 'H' },
    {
      name: 'a pairing code as the dialog draws it',
      content: PAIRING_CODE,
      options: { errorCorrectionLevel: 'M' },
      drawing: { width: 560 },
      text: PAIRING_CODE,
      level: 'M',
    },
    {
      name: 'dark modules over a transparent canvas',
      content: 'Pronto para parear',
      options: { errorCorrectionLevel: 'L' },
      drawing: { light: [0, 0, 0, 0], dark: [0, 0, 0, 255] },
      text: 'Pronto para parear',
      level: 'L',
    },
    { name: 'one pixel per module without a quiet zone', content: 'Acessível', options: { version: 2 }, drawing: { scaleX: 1, margin: 0 }, text: 'Acessível', level: 'M' },
  ];

  it.each(symbols)('reads $name', ({ content, options, drawing, text, level }) => {
    const symbol = create(content, options);
    expect(decodeQrImage(draw(symbol.modules, drawing))).toEqual({ text, version: symbol.version, level });
  });

  // At one device pixel per CSS pixel the dialog's few hundred pixels give larger versions a
  // fraction of a pixel per module, so the finder's edge measures a pixel off seven modules.
  // The sweep draws and reads 234 symbols: seconds alone, several times that on a busy machine.
  it('reads pairing codes of every length drawn a few hundred pixels wide', () => {
    const misread: string[] = [];
    for (let length = 200; length <= 700; length += 13) {
      const text = PAIRING_CODE.repeat(2).slice(0, length);
      const symbol = create(text, { errorCorrectionLevel: 'M' });
      for (const width of [240, 256, 280, 294, 300, 320]) {
        try {
          if (decodeQrImage(draw(symbol.modules, { width })).text !== text) misread.push(`${length} at ${width} px`);
        } catch (error) {
          misread.push(`${length} at ${width} px: ${(error as Error).message}`);
        }
      }
    }
    expect(misread).toEqual([]);
  }, 60_000);

  it('holds the pairing code in the version the dialog draws it in', () => {
    expect(PAIRING_CODE.length).toBeGreaterThan(500);
    expect(create(PAIRING_CODE, { errorCorrectionLevel: 'M' }).version).toBeGreaterThanOrEqual(15);
  });
});

// Where the fifteen format bits sit: beside the top-left finder, and split between the
// top-right and bottom-left finders.
function formatPlaces(size: number, bit: number): [number, number][] {
  const nearTopLeft: [number, number] = bit < 6 ? [bit, 8] : bit === 6 ? [7, 8] : bit === 7 ? [8, 8] : bit === 8 ? [8, 7] : [8, 14 - bit];
  const split: [number, number] = bit < 8 ? [8, size - 1 - bit] : [size - 15 + bit, 8];
  return [nearTopLeft, split];
}

function withFlippedFormatBits(modules: Modules, bits: number[]): Modules {
  const data = modules.data.slice();
  for (const bit of bits) {
    for (const [row, column] of formatPlaces(modules.size, bit)) data[row * modules.size + column] ^= 1;
  }
  return { size: modules.size, data };
}

describe('decodeQrImage on damaged or foreign images', () => {
  const symbol = create('Conexão direta', { version: 2, errorCorrectionLevel: 'Q', maskPattern: 5 });
  const blank: QrImage = { width: 40, height: 40, data: new Uint8ClampedArray(40 * 40 * 4).fill(255) };

  it.each([
    { name: 'three flipped format bits', bits: [0, 7, 14] },
    { name: 'three other flipped format bits', bits: [3, 4, 10] },
  ])('still reads $name', ({ bits }) => {
    expect(decodeQrImage(draw(withFlippedFormatBits(symbol.modules, bits)))).toEqual({ text: 'Conexão direta', version: 2, level: 'Q' });
  });

  it.each([
    { name: 'four flipped format bits', image: () => draw(withFlippedFormatBits(symbol.modules, [0, 1, 2, 3])), error: 'o formato do QR não pôde ser lido' },
    { name: 'a blank canvas', image: () => blank, error: 'o canvas não tem módulos escuros' },
    { name: 'an empty canvas', image: () => ({ width: 0, height: 0, data: new Uint8ClampedArray(0) }), error: 'o canvas não tem módulos escuros' },
    { name: 'a stretched box', image: () => draw(symbol.modules, { scaleX: 4, scaleY: 6 }), error: 'o canvas não parece um QR reto' },
    {
      name: 'a Kanji segment',
      image: () => draw(create([{ data: '漢字', mode: 'kanji' }], { toSJISFunc: toSJIS }).modules),
      error: 'modo 8 do QR não é suportado',
    },
    {
      name: 'bytes that are not UTF-8',
      image: () => draw(create([{ data: new Uint8Array([0x43, 0xc3, 0x28]), mode: 'byte' }]).modules),
      error: 'o texto do QR não é UTF-8 válido',
    },
  ])('refuses $name', ({ image, error }) => {
    expect(() => decodeQrImage(image())).toThrow(new Error(error));
  });
});
