// The self-test's steps, in the order the script runs them. Each answers its success summary or
// throws what failed; the record keeps either as the step's detail. The network's steps are in
// networkSteps.ts.

import { browserRuntime, stateOfSession } from '../../browser';
import { invoke, joinPath } from '../../shared/native';
import { editorDocuments } from '../../terminais/editor';
import type { TerminalSession } from '../../terminais/runtime';
import { FilesApi } from '../../terminais/workspace';
import { readListing, readText } from '../../terminais/workspace/answers';
import { DISK_WAIT_MS, MARKER_TRIES, MARKER_WAIT_MS, TERMINAL_MARKER, TERMINAL_WAIT_MS, clutterNames, markerCommand } from './constants';
import { simulateDrag } from './drag';
import { checkDroppedPath } from './droppedPath';
import { ROW_MARKER, screenElement, treeRow } from './elements';
import { automaticNetwork, devicesPanel, pairingQr } from './networkSteps';
import { fail, isRecord, type Json, type SelftestRun } from './run';
import { terminalText } from './terminalText';
import { sleep, waitFor } from './wait';

const sessionOf = (run: SelftestRun): TerminalSession | null => run.runtime.getSession(run.sessionId);
const textOf = (run: SelftestRun): string => terminalText(run.emulator.buffer.active);
const inRoot = (run: SelftestRun, name: string): string => joinPath(run.root, name);
const exists = async (path: string): Promise<boolean> => (await FilesApi.stat(path)).exists === true;
const listedNames = async (folder: string): Promise<string[]> => readListing(await FilesApi.listDir(folder)).entries.map((entry) => entry.name);
const readContent = async (path: string): Promise<string> => readText(await FilesApi.readText(path)).content;

async function ptyReal(run: SelftestRun): Promise<string> {
  await waitFor('o prompt do shell', () => textOf(run).trim() !== '', TERMINAL_WAIT_MS);
  for (let attempt = 1; ; attempt++) {
    await run.runtime.insertText(run.sessionId, markerCommand(run.flavor));
    try {
      await waitFor('a saída do PTY', () => textOf(run).includes(TERMINAL_MARKER), MARKER_WAIT_MS);
      return `shell ${run.flavor} respondeu no PTY${attempt > 1 ? ` na tentativa ${attempt}` : ''}`;
    } catch (error) {
      if (attempt >= MARKER_TRIES) throw error;
    }
  }
}

// The restarted shell's terminal draws the old history again; an emulator that answered the
// cursor queries in it would type the answers into the new shell.
async function replayMakesNoInput(run: SelftestRun): Promise<string> {
  await run.runtime.restart(run.sessionId);
  await waitFor('o shell reabrir', () => sessionOf(run)?.status === 'running');
  await waitFor('o terminal montar de novo', () => screenElement(sessionOf(run)), TERMINAL_WAIT_MS);
  const { queries, replies } = run.cursor;
  if (replies > 0) fail(`${replies} respostas de cursor vazaram para o shell`);
  return `nenhuma resposta de cursor vazou em ${queries} consultas vistas`;
}

async function filesThroughNative(run: SelftestRun): Promise<string> {
  const origin = inRoot(run, 'origem.txt');
  if ((await readContent(origin)) !== 'origem\n') fail('a leitura devolveu conteúdo diferente');
  const copy = inRoot(run, 'copia.txt');
  await FilesApi.copy(origin, copy);
  if ((await readContent(copy)) !== 'origem\n') fail('a cópia mudou o conteúdo');
  if (!(await listedNames(run.root)).includes('copia.txt')) fail('a listagem não trouxe a cópia');
  return 'leitura, cópia e listagem passaram pela ponte nativa';
}

async function dragBetweenFolders(run: SelftestRun): Promise<string> {
  const source = await waitFor('a linha origem.txt', () => treeRow('origem.txt'));
  const drag = await simulateDrag(source, () => treeRow('destino'), 'is-drop', ROW_MARKER);
  if (!drag.marker) fail('o gesto não mostrou a marca de arraste');
  if (!drag.highlighted) fail('a pasta não mostrou o destaque de destino');
  await waitFor('o arquivo entrar na pasta', () => exists(inRoot(run, 'destino/origem.txt')), DISK_WAIT_MS);
  if (await exists(inRoot(run, 'origem.txt'))) fail('o arquivo continuou na origem');
  return 'origem.txt foi movido para destino e conferido no disco';
}

async function pathIntoTerminal(run: SelftestRun): Promise<string> {
  await run.runtime.insertText(run.sessionId, '');
  const source = await waitFor('a linha com espaço', () => treeRow('com espaço.txt'));
  const drag = await simulateDrag(source, () => document.querySelector('.terminais-terminal'), 'is-dropping', ROW_MARKER);
  if (!drag.highlighted) fail('o terminal não aceitou o gesto de arraste');
  await waitFor('o caminho no terminal', () => textOf(run).includes('com espaço.txt'));
  checkDroppedPath(textOf(run), inRoot(run, 'com espaço.txt'), run.flavor);
  await run.runtime.insertText(run.sessionId, '');
  return 'caminho absoluto inserido sem executar o arquivo';
}

async function clutterFiltered(run: SelftestRun): Promise<string> {
  const names = clutterNames(run.platform.os);
  for (const name of names) await FilesApi.writeText(inRoot(run, name), 'fixture');
  const listed = await listedNames(run.root);
  const exposed = names.filter((name) => listed.includes(name));
  if (exposed.length > 0) fail(`a listagem expôs ${exposed.join(', ')}`);
  return `${names.join(' e ')} não aparecem na listagem de ${run.platform.os}`;
}

async function csvEditor(run: SelftestRun): Promise<string> {
  const documents = editorDocuments(run.runtime);
  const tab = documents.openFile(run.sessionId, inRoot(run, 'exemplo.csv')) ?? fail('o editor não abriu exemplo.csv');
  await waitFor('o CSV carregar', () => !tab.loading);
  if (tab.error) fail(tab.error);
  documents.setTabMode(tab, 'preview');
  const viewer = await waitFor('a tabela do CSV', () => (tab.viewer?.kind === 'sheet' ? tab.viewer : null));
  if (viewer.sheets[0]?.rows[1]?.[1] !== '1') fail('a tabela trouxe dados diferentes da fixture');
  await waitFor('a tabela aparecer na tela', () => document.querySelector('.terminais-sheet td'));
  documents.closeTab(run.sessionId, tab);
  return 'fixture fictícia abriu como tabela e foi renderizada';
}

async function preferencesAndShell(): Promise<string> {
  const [preferences, shell] = await Promise.all([invoke('get_preferences'), invoke('app_shell')]);
  if (!isRecord(preferences) || !isRecord(preferences.terminal) || !Array.isArray(preferences.projectRoots) || !isRecord(preferences.devBrowser)) {
    fail('snapshot de preferências incompleto');
  }
  if (!isRecord(shell) || typeof shell.path !== 'string' || shell.path === '' || !Array.isArray(shell.args) || typeof shell.flavor !== 'string') {
    fail('shell efetivo incompleto');
  }
  return `snapshot completo e shell ${(shell as Json).path as string}`;
}

// A page of one colour, so the centre of the first frame says whether Chromium drew it.
const PINK_PAGE = 'data:text/html,<html><body style="margin:0;background:%23ff3b84"></body></html>';

async function devBrowser(run: SelftestRun): Promise<string> {
  const browsers = browserRuntime();
  browsers.openBrowserTab(run.sessionId, { start: true });
  const state = () => {
    const session = sessionOf(run);
    return session ? stateOfSession(session) : null;
  };
  const status = await waitFor('o Chromium abrir', () => {
    const current = state()?.status;
    return current === 'ready' || current === 'error' || current === 'stopped' ? current : null;
  }, TERMINAL_WAIT_MS);
  if (status !== 'ready') fail(`Chromium ${status}: ${state()?.error || 'sem detalhe'}`);
  const port = state()?.info?.port;
  await browsers.navigate(run.sessionId, PINK_PAGE);
  const canvas = await waitFor('o canvas do Dev Browser', () => document.querySelector<HTMLCanvasElement>('.terminais-browser__canvas'));
  await waitFor('o primeiro quadro do Dev Browser', () => browsers.hasFrame(run.sessionId));
  await sleep(500);
  const pixel = [...(canvas.getContext('2d')?.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data ?? [0, 0, 0, 0])];
  const [red = 0, green = 0, blue = 0] = pixel;
  if (!(red > 200 && green < 110 && blue > 90)) fail(`pixel central inesperado: ${pixel.join(',')}`);
  browsers.stopBrowser(run.sessionId);
  return `Chromium respondeu na porta ${port} e desenhou o quadro esperado`;
}

export const STEPS: readonly (readonly [name: string, body: (run: SelftestRun) => Promise<string>])[] = [
  ['PTY real', ptyReal],
  ['replay não gera entrada', replayMakesNoInput],
  ['arquivos pelo nativo', filesThroughNative],
  ['arraste entre pastas', dragBetweenFolders],
  ['caminho no terminal', pathIntoTerminal],
  ['sujeira do sistema filtrada', clutterFiltered],
  ['editor de CSV', csvEditor],
  ['preferências e shell', preferencesAndShell],
  ['Dev Browser', devBrowser],
  ['rede automática', automaticNetwork],
  ['QR de pareamento', pairingQr],
  ['painel de dispositivos', devicesPanel],
];
