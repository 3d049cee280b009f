// The body of a session's document graph tab. It loads the graph engine on first use, hosts the
// engine's canvas and owns the camera over it, and adds what is drawn as page elements: the
// toolbar with the search box, the state overlays, the details card, the colour legend, the
// partial-read popover, the hover tip, the node menu and a hidden tree for screen readers.
//
// The engine keeps a session's graph between mounts; a mount lends it a canvas and input, and an
// unmount takes them back. A failed import of the engine is forgotten so the next mount tries again.

import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type MutableRefObject } from 'react';
import { useLocaleState } from '../shared/locale/react';
import { isNativeWindow } from '../shared/native';
import { useToast } from '../shared/ui';
import { FilesApi, isDemoPage, messageOf, type StatRecord } from '../terminais/workspace';
import type { TerminalRuntime, TerminalSession } from '../terminais/runtime';
import { ContextMenu, type MenuAnchor, type MenuItem } from '../terminais/view/ContextMenu';
import { copyText } from '../terminais/view/clipboard';
import { accessWindow } from './access';
import { countText } from './format';
import { prefersReducedMotion } from './motion';
import { GraphCard, GraphLegend, IssuesPopover, GraphTip, StateOverlay } from './panel-parts';
import { GraphToolbar } from './panel-toolbar';

type Engine = typeof import('./index');
type Controller = import('./controller').DocGraphController;
type Renderer = import('./renderer').DocGraphRenderer;
type Camera = import('./camera').GraphCameraControl;

const FLIGHT_MS = 420;
const ZOOM_REFRESH_MS = 90;
const DOC_FOCUS_SCALE = 1.3;
const DIR_FOCUS_SCALE = 0.6;
const INDEXING_TICK_MS = 1000;
const ZOOM_STEP = 1.35;

let engineImport: Promise<Engine> | null = null;

// One import per page; a failure is forgotten so that the next mount tries again.
function loadEngine(): Promise<Engine> {
  engineImport ??= import('./index').then(
    (engine) => {
      exposeMeasuring(engine);
      return engine;
    },
    (error: unknown) => {
      engineImport = null;
      throw error;
    },
  );
  return engineImport;
}

// Tests and benchmarks measure the engine from outside, in the demo page and in the real window
// alike: its counters and timings, a session's graph as shown, and the bodies its simulation
// steps. Nothing in the page reads this.
function exposeMeasuring(engine: Engine): void {
  (window as unknown as Record<string, unknown>).__quendaDocgraph = {
    snapshot: engine.snapshot,
    resetSamples: engine.resetSamples,
    recentSamples: engine.recentSamples,
    counts: () => engine.api.debugCounts(),
    graph: (id: string) => {
      const shown = engine.api.peekController(id);
      return shown && { status: shown.status, dirs: shown.scene.dirs.length, docs: shown.scene.docs.length, view: shown.view, selected: shown.selected, looping: shown.looping, tones: shown.tones };
    },
    bodies: (id: string) => {
      const simulation = engine.api.peekController(id)?.layout.sim;
      return simulation ? engine.copyBodies(simulation) : null;
    },
  };
}

export interface DocGraphActions {
  openPath(path: string): void;
  previewPath(path: string): void;
  revealInExplorer(path: string): void;
}

export interface DocGraphPanelProps {
  runtime: TerminalRuntime;
  session: TerminalSession;
  actions: DocGraphActions;
}

function useGraphChanges(runtime: TerminalRuntime, id: string): void {
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  useEffect(() => runtime.subscribe((event) => (event.type === 'docgraph' || event.type === 'explorer') && event.id === id && redraw()), [runtime, id]);
}

export function DocGraphPanel({ runtime, session, actions }: DocGraphPanelProps) {
  const { t } = useLocaleState();
  useGraphChanges(runtime, session.id);
  const [engine, setEngine] = useState<Engine | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    loadEngine().then(
      (loaded) => live && setEngine(loaded),
      (error: unknown) => live && setFailure(messageOf(error)),
    );
    return () => {
      live = false;
    };
  }, []);

  if (!engine) {
    return (
      <div className="terminais-docgraph">
        <div className="terminais-docgraph__overlay" role={failure ? 'alert' : 'status'}>
          <p className="terminais-docgraph__title">{t(failure ? 'terminal.docgraph.error' : 'terminal.docgraph.indexing')}</p>
          {failure && <p className="terminais-docgraph__hint">{failure}</p>}
          {!failure && <span className="terminais-docgraph__progress is-running" aria-hidden="true" />}
        </div>
      </div>
    );
  }
  // A new explorer root is a new graph view.
  return <GraphView key={session.explorer.root} engine={engine} runtime={runtime} session={session} actions={actions} />;
}

interface Mounted {
  controller: Controller;
  renderer: Renderer;
  camera: Camera;
}

interface MenuState {
  anchor: MenuAnchor;
  items: MenuItem[];
}

const rootNameOf = (root: string, fallback: string) => root.replace(/\/+$/, '').split('/').at(-1) || fallback;

// Flies the camera so that a node sits in the middle of the canvas, close enough to read.
function focusNodeWith(mounted: Mounted, id: string): void {
  const { renderer, camera, controller } = mounted;
  const place = renderer.locate(id);
  if (!place) return;
  const kind = controller.tree?.nodes.get(id)?.kind;
  const view = camera.view();
  const s = Math.min(3.2, Math.max(view.s, kind === 'doc' ? DOC_FOCUS_SCALE : DIR_FOCUS_SCALE));
  const { width, height } = renderer.size();
  camera.flyTo({ x: width / 2 - place.x * s, y: height / 2 - place.y * s, s }, FLIGHT_MS);
}

function useDemoSwitches(controller: Controller, ready: boolean): void {
  const done = useRef(false);
  useEffect(() => {
    if (!ready || done.current || !isDemoPage()) return;
    done.current = true;
    const search = new URLSearchParams(location.search);
    const query = search.get('docgraph_q');
    const selected = search.get('docgraph_sel');
    if (query !== null) controller.setQuery(query);
    if (selected !== null) controller.reveal(selected);
  }, [controller, ready]);
}

function GraphView({ engine, runtime, session, actions }: { engine: Engine; runtime: TerminalRuntime; session: TerminalSession; actions: DocGraphActions }) {
  const { t } = useLocaleState();
  const toast = useToast();
  const host = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const mounted = useRef<Mounted | null>(null) as MutableRefObject<Mounted | null>;
  const byUser = useRef(false);
  const [zoom, setZoom] = useState(100);
  const [tip, setTip] = useState<{ id: string; x: number; y: number } | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [issuesOpen, setIssuesOpen] = useState(false);
  const [stat, setStat] = useState<StatRecord | null>(null);
  const [, tick] = useReducer((count: number) => count + 1, 0);

  const controller = engine.api.getController(session.id);
  const root = session.explorer.root;
  const rootName = rootNameOf(root, session.name);
  const native = isNativeWindow() || isDemoPage();
  const status = controller.status;
  const ready = status === 'ready';
  const tree = controller.tree;
  const absolute = (id: string) => engine.absPath(controller.root ?? root, id);
  const warn = (error: unknown) => toast(messageOf(error), 'warning');

  const latest = useRef({ actions, menuFor: (_id: string, _point: { x: number; y: number }) => {} });

  // Mounting the graph view: camera, renderer, the controller's callbacks, input and theme.
  useEffect(() => {
    const element = host.current;
    const surface = canvas.current;
    if (!element || !surface) return undefined;
    let zoomTimer: ReturnType<typeof setTimeout> | null = null;
    let zoomShown = 100;
    const showZoom = (s: number) => {
      zoomShown = Math.round(s * 100);
      zoomTimer ??= setTimeout(() => {
        zoomTimer = null;
        setZoom(zoomShown);
      }, ZOOM_REFRESH_MS);
    };
    const renderer: Renderer = new engine.DocGraphRenderer(engine.browserPage(), () => {
      if (controller.needsFit || controller.autoFit) controller.fitToArea({ animate: false });
    });
    const camera: Camera = new engine.GraphCameraControl(
      {
        requestFrame: (callback) => requestAnimationFrame(() => callback()),
        cancelFrame: (handle) => cancelAnimationFrame(handle as number),
        clock: () => performance.now(),
        instant: prefersReducedMotion,
      },
      () => renderer.size(),
      (view) => {
        renderer.setView(view);
        controller.setView(view, { byUser: byUser.current });
        byUser.current = false;
        showZoom(view.s);
      },
      controller.view ?? undefined,
    );
    const parts: Mounted = { controller, renderer, camera };
    mounted.current = parts;
    renderer.setTheme(engine.readGraphTheme());
    renderer.setView(camera.view());
    renderer.attach(surface, element);
    setZoom(Math.round(camera.view().s * 100));

    engine.api.attach(session.id, {
      onScene: (scene) => renderer.setScene(scene),
      onFrame: () => renderer.requestDraw(),
      applyView: (view, { animate }) => (animate ? camera.flyTo(view, FLIGHT_MS) : camera.setView(view)),
      focusNode: (id) => focusNodeWith(parts, id),
      getSize: () => renderer.size(),
    });
    renderer.setScene(controller.scene);
    if (controller.needsFit) controller.fitToArea({ animate: false });

    const unbind = engine.bindInteraction(element, {
      camera,
      renderer,
      controller,
      actions: {
        byUser: () => {
          byUser.current = true;
        },
        onHover: setTip,
        open: (id) => {
          if (controller.tree?.nodes.get(id)?.kind === 'doc') latest.current.actions.openPath(absolute(id));
        },
        preview: (id) => {
          if (controller.tree?.nodes.get(id)?.kind === 'doc') latest.current.actions.previewPath(absolute(id));
        },
        menu: (id, point) => latest.current.menuFor(id, point),
        fit: () => {
          controller.autoFit = true;
          controller.fitToArea({ animate: true });
        },
        center: () => focusNodeWith(parts, controller.selected ?? engine.ROOT_ID),
        focusSearch: () => search.current?.focus(),
        escape: () => (controller.query !== '' ? controller.setQuery('') : controller.select(null)),
      },
    });

    const themeWatch = new MutationObserver(() => {
      renderer.setTheme(engine.readGraphTheme());
      tick();
    });
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });

    return () => {
      themeWatch.disconnect();
      if (zoomTimer !== null) clearTimeout(zoomTimer);
      unbind();
      engine.api.detach(session.id);
      camera.dispose();
      renderer.detach();
      mounted.current = null;
    };
    // The view is built once per mount; a new root remounts the whole view (the key above).
  }, [engine, controller]);

  // What the drawing shows of the controller's state, after every revision.
  useEffect(() => {
    const selected = controller.selected;
    mounted.current?.renderer.setState({
      selected,
      matches: controller.matches,
      keyboard: controller.keyboard,
      path: selected === null ? null : controller.pathToRoot(selected),
    });
  });

  // The panel's parts hide part of the canvas; labels keep out from under them.
  useLayoutEffect(() => {
    const element = host.current;
    const renderer = mounted.current?.renderer;
    if (!element || !renderer) return;
    const origin = element.getBoundingClientRect();
    const rects = ['card', 'legend', 'counts']
      .map((part) => element.parentElement?.querySelector(`.terminais-docgraph__${part}`)?.getBoundingClientRect())
      .filter((rect): rect is DOMRect => rect !== undefined && rect.width > 0 && rect.height > 0)
      .map((rect) => ({ x: rect.left - origin.left, y: rect.top - origin.top, w: rect.width, h: rect.height }));
    renderer.setOccluded(rects);
  });

  // The indexing overlay counts the seconds.
  const indexing = status === 'indexing' || status === 'idle';
  useEffect(() => {
    if (!indexing) return undefined;
    const timer = setInterval(tick, INDEXING_TICK_MS);
    return () => clearInterval(timer);
  }, [indexing]);

  // The selected document's size and time, from a stat made when it is selected.
  const selectedId = ready ? controller.selected : null;
  const selectedNode = selectedId === null ? null : (tree?.nodes.get(selectedId) ?? null);
  const selectedDoc = selectedNode?.kind === 'doc' ? absolute(selectedNode.id) : null;
  useEffect(() => {
    setStat(null);
    if (selectedDoc === null) return undefined;
    let current = true;
    FilesApi.stat(selectedDoc).then(
      (record) => current && setStat(record),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [selectedDoc]);

  useDemoSwitches(controller, ready);

  const copyPath = (text: string) =>
    void copyText(text).then((copied) => toast(t(copied ? 'terminal.docgraph.pathCopied' : 'terminal.docgraph.copyFailed'), copied ? 'success' : 'warning'));

  const nodeMenu = (id: string): MenuItem[] => {
    const node = controller.tree?.nodes.get(id);
    if (!node) return [];
    const path = absolute(id);
    const items: (MenuItem | null)[] = [
      node.kind === 'doc' ? { id: 'open', label: t('terminal.docgraph.openInEditor'), run: () => actions.openPath(path) } : null,
      node.kind === 'doc' ? { id: 'preview', label: t('terminal.docgraph.preview'), run: () => actions.previewPath(path) } : null,
      node.kind === 'dir'
        ? { id: 'toggle', label: t(controller.expanded.has(id) ? 'terminal.docgraph.collapse' : 'terminal.docgraph.expand'), run: () => controller.toggle(id) }
        : null,
      { id: 'reveal', label: t('terminal.docgraph.revealInExplorer'), run: () => actions.revealInExplorer(path) },
      { id: 'finder', label: t('terminal.docgraph.revealInFinder'), command: 'fs_reveal', run: () => void FilesApi.reveal(path).catch(warn) },
      { separator: true },
      { id: 'copy', label: t('terminal.docgraph.copyPath'), run: () => copyPath(path) },
      node.kind === 'root' ? null : { id: 'copy-rel', label: t('terminal.docgraph.copyRelativePath'), run: () => copyPath(id) },
    ];
    return items.filter((item): item is MenuItem => item !== null);
  };
  latest.current = {
    actions,
    menuFor: (id, point) => {
      const origin = host.current?.getBoundingClientRect();
      setTip(null);
      setMenu({ anchor: { x: (origin?.left ?? 0) + point.x, y: (origin?.top ?? 0) + point.y, align: 'left', flipOffset: 0 }, items: nodeMenu(id) });
    },
  };

  const createReadme = async () => {
    try {
      await FilesApi.createFile(engine.absPath(root, 'README.md'));
    } catch (error) {
      if ((error as { code?: unknown }).code !== 'exists') {
        warn(error);
        return;
      }
    }
    actions.openPath(engine.absPath(root, 'README.md'));
    engine.api.refresh(session.id);
  };

  const order = controller.scene.order;
  const access = useMemo(
    () => (ready && tree ? accessWindow(tree, order, controller.selected, controller.expanded, session.id) : []),
    // The window follows every revision of the controller.
    [ready, tree, order, controller.revision, session.id],
  );
  const activeItem = access.find((item) => item.selected)?.domId;
  const meta = controller.meta;
  const counts = tree ? [countText('docs', tree.docCount), countText('folders', Math.max(0, tree.dirCount))].join(' · ') : '';
  const spoken =
    ready && tree
      ? t('terminal.docgraph.sayCounts', { docs: countText('docs', tree.docCount), folders: countText('folders', tree.dirCount) }) +
        (meta?.partial ? `. ${t('terminal.docgraph.partialTitle')}` : '')
      : '';

  const reveal = (id: string) => {
    controller.reveal(id);
    host.current?.focus({ preventScroll: true });
  };

  return (
    <div className={`terminais-docgraph is-${status}`} data-status={status}>
      <GraphToolbar
        engine={engine}
        controller={controller}
        native={native}
        zoom={zoom}
        searchInput={search}
        issuesOpen={issuesOpen}
        onToggleIssues={() => setIssuesOpen((open) => !open)}
        onZoom={(factor) => {
          byUser.current = true;
          mounted.current?.camera.zoomBy(factor);
        }}
        onFit={() => {
          controller.autoFit = true;
          controller.fitToArea({ animate: true });
        }}
        onCenter={() => mounted.current && focusNodeWith(mounted.current, controller.selected ?? engine.ROOT_ID)}
        onPick={reveal}
        onLeaveSearch={() => host.current?.focus({ preventScroll: true })}
        zoomStep={ZOOM_STEP}
      />
      <div className="terminais-docgraph__body">
        <div
          ref={host}
          className="terminais-docgraph__stage"
          tabIndex={0}
          role="tree"
          aria-label={t('terminal.docgraph.treeLabel')}
          aria-activedescendant={ready ? activeItem : undefined}
        >
          <canvas ref={canvas} className="terminais-docgraph__canvas" aria-hidden="true" />
          <div className="terminais-docgraph__tree">
            {access.map((item) => (
              <div
                key={item.id}
                id={item.domId}
                role="treeitem"
                aria-level={item.level}
                aria-posinset={item.position}
                aria-setsize={item.siblings}
                aria-selected={item.selected}
                aria-expanded={item.expanded ?? undefined}
              >
                {item.text}
              </div>
            ))}
          </div>
        </div>
        <div className="terminais-docgraph__live" aria-live="polite">
          {spoken}
        </div>
        {ready && tree && (
          <div className="terminais-docgraph__counts" title={root}>
            {counts}
          </div>
        )}
        {ready && tree && selectedNode && (
          <GraphCard
            node={selectedNode}
            rootName={rootName}
            stat={stat}
            expanded={controller.expanded.has(selectedNode.id)}
            onClose={() => controller.select(null)}
            onOpen={() => actions.openPath(absolute(selectedNode.id))}
            onPreview={() => actions.previewPath(absolute(selectedNode.id))}
            onToggle={() => controller.toggle(selectedNode.id)}
            onReveal={() => actions.revealInExplorer(absolute(selectedNode.id))}
          />
        )}
        {ready && controller.groups.length > 0 && <GraphLegend controller={controller} session={session} onReveal={reveal} />}
        {ready && issuesOpen && meta?.partial && <IssuesPopover meta={meta} onClose={() => setIssuesOpen(false)} />}
        {ready && tip && !menu && tree?.nodes.has(tip.id) && <GraphTip node={tree.nodes.get(tip.id)!} rootName={rootName} x={tip.x} y={tip.y} />}
        {!ready && (
          <StateOverlay
            controller={controller}
            native={native}
            now={Date.now()}
            onConfirmBroad={() => engine.api.confirmBroad(session.id)}
            onRetry={() => engine.api.refresh(session.id)}
            onChangeFolder={() => runtime.changeDirectory(session.id).catch(warn)}
            onCreateReadme={() => void createReadme()}
          />
        )}
      </div>
      <ContextMenu anchor={menu?.anchor ?? null} items={menu?.items ?? []} label={t('terminal.docgraph.name')} onClose={() => setMenu(null)} />
    </div>
  );
}
