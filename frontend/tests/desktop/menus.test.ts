import { describe, expect, it } from 'vitest';
import type { ShellActions } from '../../desktop/actions';
import { platformChrome } from '../../desktop/chrome/platform';
import { appMenuTree, createAppMenuInstaller, type AppMenuNode } from '../../desktop/menu/appMenu';
import { toolbarMenuItems, type ToolbarMenuItem } from '../../desktop/menu/items';

const VIEWS = [
  { id: 'terminais', label: 'Terminais' },
  { id: 'dispositivos', label: 'Dispositivos' },
];

// Every action writes its name down, so a menu item shows which one it reaches.
function recordingActions(log: string[]): () => ShellActions {
  const actions = new Proxy({} as ShellActions, {
    get: (_target, name) => (argument?: unknown) => log.push(argument === undefined ? String(name) : `${String(name)} ${String(argument)}`),
  });
  return () => actions;
}

const row = (item: ToolbarMenuItem) => ('separator' in item ? '---' : `${item.id} | ${item.label} | ${item.hint}`);

// One line per node, submenus indented.
function outline(nodes: readonly AppMenuNode[], depth = 0): string[] {
  const pad = '  '.repeat(depth);
  return nodes.flatMap((node) => {
    switch (node.kind) {
      case 'separator':
        return [`${pad}---`];
      case 'predefined':
        return [`${pad}<${node.item}> ${node.text}`];
      case 'item':
        return [`${pad}${node.id} | ${node.text} | ${node.accelerator ?? ''}`];
      case 'submenu':
        return [`${pad}${node.text}`, ...outline(node.items, depth + 1)];
    }
  });
}

function findItem(nodes: readonly AppMenuNode[], id: string): AppMenuNode | undefined {
  for (const node of nodes) {
    if (node.kind === 'item' && node.id === id) return node;
    if (node.kind === 'submenu') {
      const found = findItem(node.items, id);
      if (found) return found;
    }
  }
  return undefined;
}

describe('the toolbar menu', () => {
  it('menu_item_is_missing_or_shows_another_shortcut', () => {
    const items = toolbarMenuItems(recordingActions([]), VIEWS, 'linux');
    expect(items.map(row)).toEqual([
      'new-terminal | Novo terminal | Ctrl Shift T',
      'new-file | Novo arquivo | Ctrl Shift N',
      'close-terminal | Fechar | Ctrl Shift W',
      'reload-data | Recarregar navegador | Ctrl Shift R',
      '---',
      'command-palette | Buscar comandos | Ctrl Shift K',
      'toggle-sidebar | Mostrar ou ocultar barra lateral | ',
      'notch-toggle | Abrir ou recolher barra de IA | Ctrl Shift A',
      'notch-hide | Ocultar barra de IA | ',
      '---',
      'appearance-system | Aparência do sistema | ',
      'appearance-light | Aparência clara | ',
      'appearance-dark | Aparência escura | ',
      '---',
      'view-terminais | Terminais | Ctrl Shift 1',
      'view-dispositivos | Dispositivos | Ctrl Shift 2',
      '---',
      'preferences | Preferências | Ctrl Shift ,',
      'close-window | Fechar janela | ',
      'quit | Sair do Quenda | ',
    ]);
  });

  it('only_nine_views_get_a_menu_item', () => {
    const many = Array.from({ length: 11 }, (_, index) => ({ id: `v${index}`, label: `Vista ${index}` }));
    const views = toolbarMenuItems(recordingActions([]), many, 'windows').filter((item) => !('separator' in item) && item.id.startsWith('view-'));
    expect(views.map(row).at(-1)).toBe('view-v8 | Vista 8 | Ctrl Shift 9');
    expect(views).toHaveLength(9);
  });

  it.each([
    { id: 'close-terminal', expected: 'closeActiveTerminalOrWindow' },
    { id: 'view-dispositivos', expected: 'navigate dispositivos' },
    { id: 'appearance-system', expected: 'setAppearance system' },
    { id: 'quit', expected: 'quitApp' },
  ])('menu_item_runs_another_action: $id', ({ id, expected }) => {
    const log: string[] = [];
    const item = toolbarMenuItems(recordingActions(log), VIEWS, 'linux').find((entry) => !('separator' in entry) && entry.id === id);
    if (item && !('separator' in item)) item.run();
    expect(log).toEqual([expected]);
  });
});

describe('the macOS application menu', () => {
  it('application_menu_is_built_with_another_tree', () => {
    expect(outline(appMenuTree(recordingActions([]), VIEWS))).toEqual([
      'Quenda',
      '  <About> Sobre o Quenda',
      '  ---',
      '  preferences | Preferências | CmdOrCtrl+Comma',
      '  ---',
      '  <Services> Serviços',
      '  ---',
      '  <Hide> Ocultar o Quenda',
      '  <HideOthers> Ocultar outros',
      '  <ShowAll> Mostrar tudo',
      '  ---',
      '  quit | Sair do Quenda | CmdOrCtrl+Q',
      'Arquivo',
      '  new-file | Novo arquivo | CmdOrCtrl+N',
      '  new-terminal | Novo terminal | CmdOrCtrl+T',
      '  close-terminal | Fechar | CmdOrCtrl+W',
      '  ---',
      '  reload-data | Recarregar navegador | CmdOrCtrl+R',
      '  ---',
      '  close-window | Fechar janela | CmdOrCtrl+Shift+W',
      'Editar',
      '  <Undo> Desfazer',
      '  <Redo> Refazer',
      '  ---',
      '  <Cut> Recortar',
      '  <Copy> Copiar',
      '  <Paste> Colar',
      '  <SelectAll> Selecionar tudo',
      'Visualizar',
      '  toggle-sidebar | Mostrar ou ocultar barra lateral | Ctrl+Cmd+S',
      '  command-palette | Buscar comandos | CmdOrCtrl+K',
      '  ---',
      '  notch-toggle | Abrir ou recolher barra de IA | CmdOrCtrl+Shift+N',
      '  notch-hide | Ocultar barra de IA | ',
      '  ---',
      '  Aparência',
      '    appearance-system | Sistema | ',
      '    appearance-light | Claro | ',
      '    appearance-dark | Escuro | ',
      '  ---',
      '  view-terminais | Terminais | CmdOrCtrl+1',
      '  view-dispositivos | Dispositivos | CmdOrCtrl+2',
      '  ---',
      '  <Fullscreen> Tela cheia',
      'Janela',
      '  <Minimize> Minimizar',
      '  <Maximize> Zoom',
    ]);
  });

  it('menu_item_holds_the_actions_of_its_build', () => {
    const log: string[] = [];
    let generation = 'first';
    const actions = () => ({ openPalette: () => log.push(generation) }) as unknown as ShellActions;
    const item = findItem(appMenuTree(actions, VIEWS), 'command-palette');
    generation = 'latest';
    if (item?.kind === 'item') item.run();
    expect(log).toEqual(['latest']);
  });

  it('menu_is_rebuilt_for_the_same_language_or_never_again_after_a_failure', async () => {
    const installed: string[] = [];
    const reported: unknown[] = [];
    let available = false;
    const install = createAppMenuInstaller(
      () => (available ? { setApplicationMenu: async (menu) => installed.push(String(menu.length)) } : null),
      (error) => reported.push(error),
    );
    const build = () => appMenuTree(recordingActions([]), VIEWS);
    await install('pt-BR', build);
    expect(reported).toHaveLength(1);
    available = true;
    await install('pt-BR', build);
    await install('pt-BR', build);
    await install('en', build);
    expect(installed).toEqual(['5', '5']);
  });
});

describe('the chrome of each platform', () => {
  it.each([
    { os: 'macos', chrome: { nativeMenu: true, menuButton: false, windowControls: false, trafficLights: true, escapeGuard: true } },
    { os: 'windows', chrome: { nativeMenu: false, menuButton: true, windowControls: true, trafficLights: false, escapeGuard: false } },
    { os: 'linux', chrome: { nativeMenu: false, menuButton: true, windowControls: false, trafficLights: false, escapeGuard: false } },
    { os: 'unknown', chrome: { nativeMenu: false, menuButton: true, windowControls: false, trafficLights: false, escapeGuard: false } },
  ])('platform_gets_the_chrome_of_another: $os', ({ os, chrome }) => {
    expect(platformChrome(os)).toEqual(chrome);
  });
});
