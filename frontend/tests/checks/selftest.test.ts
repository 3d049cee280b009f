import { Terminal } from '@xterm/xterm';
import { describe, expect, it } from 'vitest';
import { TERMINAL_MARKER, clutterNames, markerCommand } from '../../checks/selftest/constants';
import { checkDroppedPath } from '../../checks/selftest/droppedPath';
import { matchesTemplate, stateWord } from '../../checks/selftest/network';
import { countCursorReports } from '../../checks/selftest/probes';
import { SCRIPT_STEP, SelftestRecord, resultFileText } from '../../checks/selftest/record';
import { terminalText } from '../../checks/selftest/terminalText';

// A real emulator, without a screen, holding what a shell printed.
async function emulator(cols: number, output: string): Promise<Terminal> {
  const term = new Terminal({ cols, rows: 6, allowProposedApi: true });
  await new Promise<void>((done) => term.write(output, done));
  return term;
}

describe('state words of the toolbar status', () => {
  it.each([
    ['Conexão de reserva preparando 42%', 'reserve'],
    ['Conexão de reserva preparando 7%', 'reserve'],
    ['Conexão de reserva preparando 100%', 'reserve'],
    ['Conexão de reserva preparando 4242%', 'other'],
    ['Conexão de reserva preparando %', 'other'],
    ['preparando 42%', 'other'],
    ['preparando 4242%', 'other'],
    ['Conexão de reserva preparando 42% ', 'other'],
    ['Pronto para parear', 'pairable'],
    ['Acessível', 'accessible'],
    ['Rede com problema', 'problem'],
    ['Reconectando', 'reconnecting'],
    ['Preparando acesso', 'starting'],
    ['Rede desligada', 'off'],
    ['Pronto', 'other'],
  ])('%j is %s', (text, word) => {
    expect(stateWord(text)).toBe(word);
  });
});

describe('templates with a number in them', () => {
  // A translation with the characters a pattern would read as its own.
  const translate = (_key: string, values?: Readonly<Record<string, unknown>>) => `Reserva (Tor) a.b ${String(values?.progress)}% [ok]?`;
  it.each([
    ['Reserva (Tor) a.b 42% [ok]?', true],
    ['Reserva (Tor) a.b 0% [ok]?', true],
    ['Reserva (Tor) aXb 42% [ok]?', false],
    ['Reserva Tor a.b 42% [ok]?', false],
    ['Reserva (Tor) a.b 42% [ok]', false],
    ['Reserva (Tor) a.b 1000% [ok]?', false],
    ['Reserva (Tor) a.b x% [ok]?', false],
  ])('%j matches: %s', (text, matches) => {
    expect(matchesTemplate('any.key', text, 'progress', translate)).toBe(matches);
  });
});

describe('terminal text', () => {
  it.each([
    { name: 'joins a wrapped row to the one before it', cols: 10, output: '$ abcdefghijklmn\r\n$ ', text: '$ abcdefghijklmn\n$' },
    { name: 'keeps a space that falls on the wrap', cols: 11, output: '$ /tmp/com espaço.txt\r\n$ ', text: '$ /tmp/com espaço.txt\n$' },
    { name: 'drops trailing blanks of a line', cols: 20, output: 'pronto   \r\n$ ', text: 'pronto\n$' },
    { name: 'stops at the cursor line', cols: 20, output: 'um\r\ndois\r\ntrês\x1b[2;1H', text: 'um\ndois' },
    { name: 'composes accents', cols: 20, output: 'espac\u0327o', text: 'espaço' },
  ])('$name', async ({ cols, output, text }) => {
    const term = await emulator(cols, output);
    expect(terminalText(term.buffer.active)).toBe(text);
    term.dispose();
  });

  it('reads lines scrolled off the screen', async () => {
    const lines = Array.from({ length: 12 }, (_, index) => `linha ${index}`);
    const term = await emulator(20, lines.join('\r\n'));
    expect(term.buffer.active.baseY).toBeGreaterThan(0);
    expect(terminalText(term.buffer.active)).toBe(lines.join('\n'));
    term.dispose();
  });
});

describe('a path dropped on the terminal', () => {
  const path = '/home/ana/.cache/quenda/selftest/run-1-2/com espaço.txt';

  it.each([
    { name: 'quoted for the shell', typed: `'${path}' `, ran: '', detail: null },
    { name: 'unquoted', typed: `${path} `, ran: '', detail: 'o caminho não veio absoluto e protegido por aspas de posix' },
    { name: 'escaped instead of quoted', typed: `${path.replace(' ', '\\ ')} `, ran: '', detail: 'o caminho não veio absoluto e protegido por aspas de posix' },
    { name: 'run as a command', typed: `'${path}'\r\n`, ran: `bash: ${path}: command not found\r\n$ `, detail: 'o caminho foi executado sem confirmação' },
  ])('$name', async ({ typed, ran, detail }) => {
    // Narrow, so the path wraps across rows as it does beside a file column.
    const term = await emulator(24, `$ ${typed}${ran}`);
    const record = new SelftestRecord(0);
    await record.step('caminho no terminal', () => {
      checkDroppedPath(terminalText(term.buffer.active), path, 'posix');
      return 'caminho absoluto inserido sem executar o arquivo';
    });
    const [step] = record.results;
    expect(step?.name).toBe('caminho no terminal');
    expect(step?.ok).toBe(detail === null);
    if (detail !== null) expect(step?.detail).toBe(detail);
    term.dispose();
  });
});

describe('the verdict', () => {
  const fields = { platform: 'linux', shellFlavor: 'posix', startedAt: 'a', finishedAt: 'b' };

  it.each([
    { name: 'no step recorded', steps: [] as boolean[], script: false, ok: false },
    { name: 'every step passed', steps: [true, true], script: false, ok: true },
    { name: 'one step failed', steps: [true, false, true], script: false, ok: false },
    { name: 'the script failed before any step', steps: [], script: true, ok: false },
  ])('$name', async ({ steps, script, ok }) => {
    const record = new SelftestRecord(0);
    for (const [index, passes] of steps.entries()) {
      await record.step(`passo ${index}`, () => {
        if (!passes) throw new Error('falhou');
        return 'passou';
      });
    }
    if (script) record.scriptFailed(new Error('app_selftest_paths devolveu um contrato incompleto'));
    const result = record.result(fields);
    expect(result.ok).toBe(ok);
    for (const step of result.results) expect('ms' in step).toBe(step.name !== SCRIPT_STEP);
  });

  it('is written as two-space JSON ending in a line end', () => {
    const text = resultFileText(new SelftestRecord(0).result(fields));
    expect(text.endsWith('}\n')).toBe(true);
    expect(text.split('\n')[1]).toBe('  "ok": false,');
    expect(JSON.parse(text).ok).toBe(false);
  });
});

describe('the terminal marker', () => {
  it.each(['posix', 'powershell', 'cmd', 'fish', null])('the typed line for %s never holds the marker and ends with a carriage return', (flavor) => {
    const command = markerCommand(flavor);
    expect(command.includes(TERMINAL_MARKER)).toBe(false);
    expect(command.endsWith('\r')).toBe(true);
  });

  it('an unknown flavour types the posix line', () => {
    expect(markerCommand('fish')).toBe("printf 'QUENDA_%s\\n' SELFTEST_PTY\r");
  });
});

describe('clutter names', () => {
  it.each([
    ['linux', ['.DS_Store', '.directory']],
    ['macos', ['.DS_Store', '._oculto.txt']],
    ['windows', ['Thumbs.db', 'desktop.ini']],
    ['unknown', ['.DS_Store', '.directory']],
  ])('%s', (os, names) => {
    expect(clutterNames(os)).toEqual(names);
  });
});

describe('cursor reports', () => {
  it('counts the queries a program sends and the replies the emulator still makes', async () => {
    const term = new Terminal({ cols: 20, rows: 4, allowProposedApi: true });
    const counts = { queries: 0, replies: 0 };
    const stop = countCursorReports(term, counts);
    const typed: string[] = [];
    term.onData((data) => typed.push(data));
    await new Promise<void>((done) => term.write('ab\x1b[6n\x1b[5n\x1b[6n', done));
    expect(counts.queries).toBe(2);
    expect(counts.replies).toBe(2);
    expect(typed.filter((data) => /^\x1b\[\d+;\d+R$/.test(data))).toEqual(['\x1b[1;3R', '\x1b[1;3R']);
    stop();
    await new Promise<void>((done) => term.write('\x1b[6n', done));
    expect(counts).toEqual({ queries: 2, replies: 2 });
    term.dispose();
  });
});
