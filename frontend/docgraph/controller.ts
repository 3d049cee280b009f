// The document graph of one terminal session: it scans the session's explorer root, turns each
// accepted answer into a tree, decides which folders are open, colours the largest branches,
// lays the visible folders out, keeps the scan fresh while a panel shows it, and remembers the
// user's view per project folder.
//
// A scan answer is used only when it is the answer of the scan still wanted (the scheduler checks
// its token) for the root still current. An answer with the fingerprint already shown changes
// nothing; a scan that stopped early never replaces a complete graph, which is marked out of date
// instead.

import { isBroadRoot } from './broad';
import { track } from './diagnostics';
import { openFolders, pathToRoot, visibleGraph, type Bulk, type Overrides } from './expand';
import type { DocGraphHost, GraphSession } from './host';
import { emptyScene, fitView, GraphLayout, PRERUN_MAX_NODES, PRERUN_STEPS, replaceBodies, runBounded, settled, createSimulation, type Scene, type SimNode, type View } from './layout';
import { readRootState, readView, writeRootState } from './persist';
import { ScanScheduler, type ScanTicket } from './scheduler';
import { matchSet } from './search';
import { assignTones, type ToneGroup } from './tones';
import { absPath, buildDocTree, diffTrees, readIssues, ROOT_ID, stoppedOf, type DocTree, type ScanExcluded, type ScanIssue, type ScanResult } from './tree';
import { isRecord } from '../shared/values';

export type GraphStatus = 'idle' | 'broad' | 'indexing' | 'ready' | 'empty' | 'error';

export interface ScanMeta {
  docs: number;
  dirs: number;
  visited: number;
  elapsedMs: number;
  ipcMs: number;
  partial: boolean;
  stopped: string | null;
  issues: ScanIssue[];
  issuesTotal: number;
  excluded: ScanExcluded;
  fingerprint: string;
  scannedAt: number;
}

export interface ViewCallbacks {
  onScene(scene: Scene): void;
  onFrame(): void;
  applyView(view: View, options: { animate: boolean }): void;
  focusNode(id: string): void;
  getSize(): { width: number; height: number };
}

export const MAX_WATCHES = 32;
export const REFRESH_MIN_MS = 15000;
export const REFRESH_FACTOR = 25;
const PERSIST_DELAY_MS = 400;
const REHEAT_CHANGED = 0.15;
const REHEAT_OPEN = 0.3;
const REHEAT_CLOSE = 0.15;

const number = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0);
const EXCLUDED_FIELDS = ['symlinkDirs', 'outsideRoot', 'brokenLinks', 'invalidNames', 'vanished', 'cacheDirs'] as const;

function readExcluded(value: unknown): ScanExcluded {
  const record = isRecord(value) ? value : {};
  return Object.fromEntries(EXCLUDED_FIELDS.map((field) => [field, number(record[field])])) as unknown as ScanExcluded;
}

function baseNameOf(root: string): string {
  const trimmed = root.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}

const moveKey = (id: string, from: string, to: string) => (id === from ? to : id.startsWith(`${from}/`) ? to + id.slice(from.length) : id);

export class DocGraphController {
  root: string | null = null;
  rootKey: string | null = null;
  status: GraphStatus = 'idle';
  error: { code: string; message: string } | null = null;
  refreshing = false;
  stale = false;
  meta: ScanMeta | null = null;
  tree: DocTree | null = null;
  decided = new Map<string, boolean>();
  bulk: Bulk = null;
  overrides: Overrides = { expanded: new Set(), collapsed: new Set() };
  expanded = new Set<string>();
  tones: Record<string, string> = {};
  groups: ToneGroup[] = [];
  otherDocs = 0;
  selected: string | null = null;
  keyboard = false;
  query = '';
  matches: Set<string> | null = null;
  view: View | null = null;
  needsFit = true;
  autoFit = true;
  interacted = false;
  uiLoaded = false;
  layout = new GraphLayout();
  scene: Scene = emptyScene();
  attached = false;
  watched = new Set<string>();
  dragging: SimNode | null = null;
  scanStartedAt = 0;
  indexingSince = 0;
  revision = 0;
  readonly indexer: ScanScheduler;

  private callbacks: ViewCallbacks | null = null;
  private listeners: (() => void)[] = [];
  private netTimer: unknown = null;
  private persistTimer: unknown = null;
  private loop: unknown = null;

  constructor(
    readonly sessionId: string,
    private readonly host: DocGraphHost,
    bootId: string,
  ) {
    this.indexer = new ScanScheduler({
      key: sessionId,
      bootId,
      scan: (key, token, root) => host.scan(key, token, root),
      cancel: (key, token) => host.cancel(key, token),
      onStart: (ticket) => this.scanStarted(ticket),
      onResult: (result) => this.accept(result as ScanResult),
      onError: (error) => this.failed(error),
      timers: { setTimeout: (callback, ms) => host.setTimeout(callback, ms), clearTimeout: (handle) => host.clearTimeout(handle), now: () => host.clock() },
    });
  }

  get simNodes(): Map<string, SimNode> {
    return this.layout.simNodes;
  }

  get owner(): string {
    return `docgraph:${this.sessionId}`;
  }

  private session(): GraphSession | null {
    return this.host.getSession(this.sessionId);
  }

  private changed(): void {
    this.revision++;
    this.host.emitDocgraphEvent(this.sessionId);
  }

  // Scanning.

  scanNow(): void {
    if (this.root && this.status !== 'broad') this.indexer.request(this.root, { immediate: true });
  }

  private scanIfShown(): void {
    if (this.tree && this.status !== 'broad') this.scanNow();
  }

  confirmBroad(): void {
    if (!this.root) return;
    this.status = 'indexing';
    this.indexingSince = this.host.now();
    this.indexer.request(this.root, { immediate: true });
    this.changed();
  }

  private scanStarted(_ticket: ScanTicket): void {
    this.scanStartedAt = this.host.clock();
    if (!this.tree && (this.status === 'idle' || this.status === 'error')) {
      this.status = 'indexing';
      this.indexingSince = this.host.now();
    } else if (this.tree) this.refreshing = true;
    this.changed();
  }

  private accept(result: ScanResult): void {
    track.mark('scanAnswered');
    const ipcMs = this.host.clock() - this.scanStartedAt;
    this.refreshing = false;
    track.sample('scanIpcMs', ipcMs);
    track.sample('scanNativeMs', number(result.elapsedMs));
    if (this.rootKey === null) {
      this.rootKey = typeof result.canonicalRoot === 'string' && result.canonicalRoot !== '' ? result.canonicalRoot : this.root;
      this.loadStored();
    }
    const issues = readIssues(result.issues);
    const meta: ScanMeta = {
      docs: Array.isArray(result.docs) ? result.docs.length : 0,
      dirs: number(result.dirs),
      visited: number(result.visited),
      elapsedMs: number(result.elapsedMs),
      ipcMs,
      partial: result.partial === true,
      stopped: stoppedOf(result),
      issues,
      issuesTotal: Math.max(number(result.issuesTotal), issues.length),
      excluded: readExcluded(result.excluded),
      fingerprint: typeof result.fingerprint === 'string' ? result.fingerprint : '',
      scannedAt: this.host.now(),
    };
    if (this.tree && this.meta && meta.fingerprint !== '' && meta.fingerprint === this.tree.fingerprint) {
      Object.assign(this.meta, { scannedAt: meta.scannedAt, elapsedMs: meta.elapsedMs, ipcMs });
      this.stale = false;
      this.armRefresh();
      this.changed();
      return;
    }
    if (this.tree && this.meta && this.meta.stopped === null && meta.stopped !== null) {
      this.stale = true;
      this.armRefresh();
      this.changed();
      return;
    }
    const builtAt = this.host.clock();
    const name = baseNameOf(this.root ?? '') || this.session()?.name || '';
    const tree = buildDocTree(result, name);
    track.sample('buildMs', this.host.clock() - builtAt);
    const diff = diffTrees(this.tree, tree);
    for (const rename of diff.renames) this.carryRename(rename.from, rename.to, rename.kind);
    this.tree = tree;
    this.meta = meta;
    this.status = tree.docCount > 0 ? 'ready' : 'empty';
    this.error = null;
    this.stale = false;
    if (this.selected !== null && !tree.nodes.has(this.selected)) this.selected = null;
    this.applyTones(false);
    if (this.query) this.matches = matchSet(tree, this.query);
    this.recomputeOpen();
    this.rebuildScene(diff.changed ? REHEAT_CHANGED : 0);
    this.serveFocusRequest();
    this.armRefresh();
    this.changed();
  }

  private failed(error: unknown): void {
    this.refreshing = false;
    if (this.tree) this.stale = true;
    else {
      const record = isRecord(error) ? error : {};
      this.status = 'error';
      this.error = {
        code: typeof record.code === 'string' && record.code !== '' ? record.code : 'io',
        message: typeof record.message === 'string' ? record.message : String(error),
      };
    }
    this.changed();
  }

  private carryRename(from: string, to: string, kind: 'dir' | 'doc'): void {
    this.layout.rename(from, to, kind);
    if (kind === 'dir') {
      const move = (id: string) => moveKey(id, from, to);
      this.decided = new Map([...this.decided].map(([id, open]) => [move(id), open]));
      this.overrides = { expanded: new Set([...this.overrides.expanded].map(move)), collapsed: new Set([...this.overrides.collapsed].map(move)) };
      if (this.selected !== null) this.selected = move(this.selected);
    } else if (this.selected === from) this.selected = to;
  }

  private applyTones(regroup: boolean): void {
    const assignment = assignTones(this.tree, this.tones, { regroup });
    this.tones = assignment.tones;
    this.groups = assignment.groups;
    this.otherDocs = assignment.otherDocs;
  }

  private recomputeOpen(): void {
    this.expanded = this.tree ? openFolders(this.tree, this.bulk, this.overrides, this.decided) : new Set();
  }

  // Layout and scene.

  rebuildScene(reheat: number): void {
    const startedAt = this.host.clock();
    const tree = this.tree;
    if (!tree || tree.docCount === 0) {
      this.stopLoop();
      this.scene = emptyScene(this.scene.revision + 1);
      this.callbacks?.onScene(this.scene);
      this.updateWatches();
      return;
    }
    const visible = visibleGraph(tree, this.expanded);
    const input = { tree, open: this.expanded, visible, tones: this.tones, rootLabel: tree.nodes.get(ROOT_ID)!.name };
    const { radiusChanged, links } = this.layout.sync(input);
    const nodes = [...this.layout.simNodes.values()];
    let created = false;
    if (!this.layout.sim) {
      this.layout.sim = createSimulation(nodes, links);
      created = true;
      const reduced = this.host.reducedMotion();
      if (nodes.length <= PRERUN_MAX_NODES || reduced) runBounded(this.layout.sim, PRERUN_STEPS, reduced ? 400 : 60, () => this.host.clock());
    } else {
      const sim = this.layout.sim;
      replaceBodies(sim, nodes, links);
      if (radiusChanged) sim.alpha(Math.max(sim.alpha(), Math.max(reheat, 0.3)));
      else if (reheat > 0) sim.alpha(Math.max(sim.alpha(), reheat));
    }
    this.scene = this.layout.scene(input, this.scene.revision + 1);
    track.sample('sceneMs', this.host.clock() - startedAt);
    this.callbacks?.onScene(this.scene);
    if (created) {
      if (this.needsFit) this.fitToArea({ animate: false });
      else if (this.view) this.callbacks?.applyView(this.view, { animate: false });
    }
    if (!settled(this.layout.sim)) this.startLoop();
    this.updateWatches();
  }

  startLoop(): void {
    const sim = this.layout.sim;
    if (settled(sim) || !this.attached || !sim || this.loop !== null) return;
    if (this.host.reducedMotion() || !this.host.documentVisible()) {
      runBounded(sim, 400, 400, () => this.host.clock());
      this.callbacks?.onFrame();
      this.autoFitAfterSettling();
      return;
    }
    track.on('loop');
    const frame = () => {
      this.loop = null;
      const startedAt = this.host.clock();
      sim.tick(1);
      track.sample('tickMs', this.host.clock() - startedAt);
      this.callbacks?.onFrame();
      if (!settled(sim) || this.dragging) {
        this.loop = this.host.requestFrame(frame);
        track.count('rafRequested');
      } else {
        track.off('loop');
        this.autoFitAfterSettling();
      }
    };
    this.loop = this.host.requestFrame(frame);
    track.count('rafRequested');
  }

  stopLoop(): void {
    if (this.loop === null) return;
    this.host.cancelFrame(this.loop);
    this.loop = null;
    track.off('loop');
  }

  get looping(): boolean {
    return this.loop !== null;
  }

  private autoFitAfterSettling(): void {
    if (this.attached && this.autoFit && !this.dragging) this.fitToArea({ animate: true });
  }

  fitToArea({ animate = true }: { animate?: boolean } = {}): void {
    const size = this.callbacks?.getSize();
    const view = size ? fitView([...this.layout.simNodes.values()], size) : null;
    if (!view) return;
    this.needsFit = false;
    this.callbacks?.applyView(view, { animate });
  }

  // Watches: the shallowest and fullest visible folders, at most 32, only while a panel shows
  // the graph.

  private updateWatches(): void {
    const wanted = new Set<string>();
    if (this.attached && this.root) {
      const tree = this.tree;
      if (!tree || tree.docCount === 0) wanted.add(absPath(this.root, ROOT_ID));
      else {
        const folders = this.scene.dirs
          .map((dir) => tree.nodes.get(dir.id)!)
          .sort((a, b) => a.depth - b.depth || b.docCount - a.docCount || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
        for (const folder of folders.slice(0, MAX_WATCHES)) wanted.add(absPath(this.root, folder.id));
      }
    }
    for (const path of this.watched) if (!wanted.has(path)) this.host.unwatch(this.owner, path);
    for (const path of wanted) if (!this.watched.has(path)) this.host.watch(this.owner, path);
    this.watched = wanted;
  }

  private releaseWatches(): void {
    for (const path of this.watched) this.host.unwatch(this.owner, path);
    this.watched = new Set();
  }

  private fileChanged(path: string, kind: string): void {
    const root = this.root?.replace(/\/+$/, '');
    if (root === undefined || this.status === 'broad') return;
    const inside = root === '' ? path.startsWith('/') : path === root || path.startsWith(`${root}/`);
    if (!inside) return;
    if (kind === 'removed' && this.watched.has(path)) {
      this.watched.delete(path);
      this.host.unwatch(this.owner, path);
    }
    this.indexer.request(this.root!);
  }

  // Periodic rescans: slower for slow scans, only while attached and the page is shown.

  private armRefresh(): void {
    if (this.netTimer !== null) this.host.clearTimeout(this.netTimer);
    this.netTimer = null;
    if (!this.attached) return;
    const last = this.meta ? Math.max(this.meta.elapsedMs, this.meta.ipcMs) : 0;
    this.netTimer = this.host.setTimeout(() => {
      this.netTimer = null;
      if (!this.attached) return;
      if (this.host.documentVisible() && this.root && this.status !== 'broad') this.scanNow();
      else this.armRefresh();
    }, Math.max(REFRESH_MIN_MS, REFRESH_FACTOR * last));
  }

  get refreshPending(): boolean {
    return this.netTimer !== null;
  }

  // Following the session's explorer root.

  syncRoot(): void {
    const root = this.session()?.explorer.root ?? '';
    if (root && root !== this.root) {
      this.persistNow();
      this.indexer.reset();
      this.releaseWatches();
      this.stopLoop();
      this.resetForRoot(root);
      this.callbacks?.onScene(this.scene);
      if (isBroadRoot(root)) this.status = 'broad';
      this.changed();
    }
    if (this.status === 'idle' && this.attached && !this.indexer.state().inFlight) this.scanNow();
  }

  private resetForRoot(root: string): void {
    if (this.persistTimer !== null) this.host.clearTimeout(this.persistTimer);
    this.persistTimer = null;
    Object.assign(this, {
      root,
      rootKey: null,
      status: 'idle',
      error: null,
      refreshing: false,
      stale: false,
      meta: null,
      tree: null,
      decided: new Map(),
      bulk: null,
      overrides: { expanded: new Set(), collapsed: new Set() },
      expanded: new Set(),
      tones: {},
      groups: [],
      otherDocs: 0,
      selected: null,
      keyboard: false,
      query: '',
      matches: null,
      view: null,
      needsFit: true,
      autoFit: true,
      interacted: false,
      uiLoaded: false,
      layout: new GraphLayout(),
      scene: emptyScene(),
      dragging: null,
      scanStartedAt: 0,
      indexingSince: 0,
    });
  }

  // Focus requests left on the session by the tab opener.

  serveFocusRequest(): void {
    const session = this.session();
    const request = session?.docgraph.focusRequest;
    if (!this.tree || !this.attached || !request || !this.root) return;
    session.docgraph.focusRequest = null;
    const root = this.root.replace(/\/+$/, '');
    const path = String(request.path).replace(/\/+$/, '');
    let relative: string;
    if (path === root) relative = ROOT_ID;
    else if (path.startsWith(`${root}/`)) relative = path.slice(root.length + 1);
    else return;
    while (relative !== ROOT_ID && !this.tree.nodes.has(relative)) relative = relative.includes('/') ? relative.slice(0, relative.lastIndexOf('/')) : ROOT_ID;
    this.reveal(relative);
  }

  // Attaching a panel.

  attach(callbacks: ViewCallbacks): void {
    if (this.attached) this.detach();
    this.attached = true;
    this.callbacks = callbacks;
    const { host } = this;
    this.listen(host.onWindowFocus(() => this.scanIfShown()));
    this.listen(
      host.onVisibilityChange((visible) => {
        if (visible) {
          this.scanIfShown();
          this.startLoop();
        } else this.stopLoop();
      }),
    );
    this.listen(host.subscribeChanges((change) => this.fileChanged(change.path, change.kind)));
    this.listen(
      host.subscribe((event) => {
        if (event.id !== this.sessionId) return;
        if (event.type === 'explorer') this.syncRoot();
        else if (event.type === 'docgraph') this.serveFocusRequest();
      }),
    );
    track.count('attached');
    this.syncRoot();
    if (this.tree) {
      this.rebuildScene(0);
      this.scanIfShown();
    } else if (this.status === 'idle' && !this.indexer.state().inFlight) this.scanNow();
    this.serveFocusRequest();
    this.armRefresh();
  }

  private listen(unlisten: () => void): void {
    this.listeners.push(unlisten);
    track.on('listener');
  }

  detach(): void {
    if (!this.attached) return;
    this.attached = false;
    this.indexer.cancel();
    this.refreshing = false;
    if (this.status === 'indexing') this.status = 'idle';
    this.stopLoop();
    if (this.layout.sim && !settled(this.layout.sim)) runBounded(this.layout.sim, 200, 12, () => this.host.clock());
    if (this.dragging) {
      this.dragging.fx = this.dragging.id === ROOT_ID ? 0 : null;
      this.dragging.fy = this.dragging.id === ROOT_ID ? 0 : null;
      this.layout.sim?.alphaTarget(0);
      this.dragging = null;
    }
    for (const unlisten of this.listeners.splice(0)) {
      try {
        unlisten();
      } catch {
        // A listener that cannot be removed is gone with the page anyway.
      }
      track.off('listener');
    }
    if (this.netTimer !== null) this.host.clearTimeout(this.netTimer);
    this.netTimer = null;
    this.releaseWatches();
    this.persistNow();
    this.callbacks = null;
    track.count('detached');
  }

  dispose(): void {
    this.detach();
    this.indexer.dispose();
    if (this.persistTimer !== null) this.host.clearTimeout(this.persistTimer);
    this.persistTimer = null;
  }

  // User operations.

  toggle(id: string): void {
    const node = this.tree?.nodes.get(id);
    if (!node || node.kind !== 'dir') return;
    const { expanded, collapsed } = this.overrides;
    const closing = this.expanded.has(id);
    expanded.delete(id);
    collapsed.delete(id);
    (closing ? collapsed : expanded).add(id);
    if (closing && this.selected !== null && this.selected.startsWith(`${id}/`)) this.selected = id;
    this.recomputeOpen();
    this.rebuildScene(closing ? REHEAT_CLOSE : REHEAT_OPEN);
    this.userAction();
    this.changed();
  }

  select(id: string | null, { keyboard = false }: { keyboard?: boolean } = {}): void {
    const wanted = id !== null && this.tree?.nodes.has(id) ? id : null;
    if (wanted === this.selected && keyboard === this.keyboard) return;
    this.selected = wanted;
    this.keyboard = keyboard;
    this.userAction();
    this.changed();
  }

  reveal(id: string, { focus = true }: { focus?: boolean } = {}): boolean {
    const tree = this.tree;
    const node = tree?.nodes.get(id);
    if (!tree || !node) return false;
    let opened = false;
    for (let parent = node.parent; parent !== null; parent = tree.nodes.get(parent)!.parent) {
      if (this.expanded.has(parent)) continue;
      this.overrides.collapsed.delete(parent);
      this.overrides.expanded.add(parent);
      opened = true;
    }
    if (opened) {
      this.recomputeOpen();
      this.rebuildScene(REHEAT_OPEN);
    }
    this.selected = id;
    this.keyboard = false;
    if (focus) this.callbacks?.focusNode(id);
    this.userAction();
    this.changed();
    return true;
  }

  expandAll(): void {
    this.setBulk('all', REHEAT_OPEN);
  }

  collapseAll(): void {
    this.setBulk('none', REHEAT_CLOSE);
    if (this.selected !== null && !this.scene.index.has(this.selected)) this.selected = null;
    this.changed();
  }

  private setBulk(bulk: Bulk, reheat: number): void {
    this.bulk = bulk;
    this.overrides = { expanded: new Set(), collapsed: new Set() };
    this.recomputeOpen();
    this.rebuildScene(reheat);
    this.fitToArea({ animate: true });
    this.userAction();
    this.changed();
  }

  regroupColors(): void {
    this.applyTones(true);
    this.rebuildScene(0);
    this.userAction();
    this.changed();
  }

  setQuery(text: string): void {
    this.query = String(text ?? '');
    this.matches = matchSet(this.tree, this.query);
    this.changed();
  }

  setView(view: View, { byUser = false }: { byUser?: boolean } = {}): void {
    const clean = readView(view);
    if (!clean) return;
    this.view = clean;
    if (byUser) {
      this.needsFit = false;
      this.autoFit = false;
      this.userAction();
    } else if (this.interacted) this.schedulePersist();
  }

  pathToRoot(id: string): Set<string> | null {
    return pathToRoot(this.tree, id);
  }

  // Dragging a folder (or the folder of a document); the root stays where it is.

  dragStart(id: string): boolean {
    const kind = this.tree?.nodes.get(id)?.kind;
    const folder = kind === 'doc' ? this.tree!.nodes.get(id)!.parent : id;
    const node = folder === null || folder === ROOT_ID ? undefined : this.layout.simNodes.get(folder);
    const sim = this.layout.sim;
    if (!node || !sim) return false;
    node.fx = node.x;
    node.fy = node.y;
    this.dragging = node;
    sim.alphaTarget(0.2);
    sim.alpha(Math.max(sim.alpha(), 0.2));
    this.startLoop();
    return true;
  }

  dragMove(dx: number, dy: number): void {
    const node = this.dragging;
    if (!node) return;
    const scale = this.view?.s ?? 1;
    node.fx = (node.fx ?? node.x) + dx / scale;
    node.fy = (node.fy ?? node.y) + dy / scale;
    if (this.loop === null) {
      node.x = node.fx;
      node.y = node.fy;
      this.callbacks?.onFrame();
    }
  }

  dragEnd(): void {
    const node = this.dragging;
    if (!node) return;
    node.fx = null;
    node.fy = null;
    this.dragging = null;
    this.layout.sim?.alphaTarget(0);
    this.userAction();
    this.startLoop();
  }

  // Per-root state.

  private canStore(): boolean {
    return this.host.storage !== null && !this.host.demo && this.rootKey !== null && this.interacted;
  }

  private userAction(): void {
    this.interacted = true;
    this.schedulePersist();
  }

  private schedulePersist(): void {
    if (!this.canStore() || this.persistTimer !== null) return;
    this.persistTimer = this.host.setTimeout(() => {
      this.persistTimer = null;
      this.persistNow();
    }, PERSIST_DELAY_MS);
  }

  persistNow(): void {
    if (this.persistTimer !== null) this.host.clearTimeout(this.persistTimer);
    this.persistTimer = null;
    if (!this.canStore()) return;
    writeRootState(this.host.storage, this.rootKey!, {
      bulk: this.bulk,
      expanded: [...this.overrides.expanded],
      collapsed: [...this.overrides.collapsed],
      view: this.view,
      selected: this.selected,
      tones: this.tones,
      updatedAt: this.host.now(),
    });
  }

  private loadStored(): void {
    if (this.host.demo || this.rootKey === null) return;
    const stored = readRootState(this.host.storage, this.rootKey);
    if (!stored) return;
    this.bulk = stored.bulk;
    this.overrides = { expanded: new Set(stored.expanded), collapsed: new Set(stored.collapsed) };
    this.tones = { ...stored.tones };
    this.selected = stored.selected;
    if (stored.view) {
      this.view = stored.view;
      this.needsFit = false;
      this.autoFit = false;
    }
    this.interacted = true;
    this.uiLoaded = true;
  }
}
