// The engine over a real terminal runtime whose native side is recorded: the scans wait until the
// test answers them, frames and timers run on the fake clock, and the page's visibility and focus
// are switches of the test.

import { vi } from 'vitest';
import { DocGraphEngine } from '../../docgraph/engine';
import type { DocGraphHost } from '../../docgraph/host';
import { runtimeParts } from '../../docgraph/runtime-parts';
import { FakeNative, MemoryStorage, buildRuntime, settle } from '../terminais/harness';

export interface PendingScan {
  key: string;
  token: string;
  root: string;
  resolve(result: unknown): void;
  reject(error: unknown): void;
}

export function docs(...relatives: string[]) {
  return relatives.map((relative) => ({ relative, size: 10, modifiedMs: 1, symlink: false, target: null }));
}

// `count` documents named 0.md, 1.md... in the folder.
export const many = (folder: string, count: number, from = 0) =>
  Array.from({ length: count }, (_, index) => `${folder}/${String(from + index).padStart(4, '0')}.md`);

// A scan answer for the root; the fingerprint follows the paths unless given.
export function answer(root: string, relatives: string[], extra: Record<string, unknown> = {}) {
  return {
    root,
    canonicalRoot: root,
    docs: docs(...relatives),
    dirs: 0,
    visited: relatives.length,
    elapsedMs: 5,
    partial: false,
    stopped: null,
    issues: [],
    issuesTotal: 0,
    excluded: {},
    fingerprint: `fp:${[...relatives].sort().join('|')}:${String(extra.stopped ?? '')}`,
    ...extra,
  };
}

export function buildEngine(options: { storage?: MemoryStorage; demo?: boolean } = {}) {
  const native = new FakeNative({ fs_watch: () => 1, fs_unwatch: () => true });
  const { runtime, storage } = buildRuntime(native, options.storage ?? new MemoryStorage());
  const scans: PendingScan[] = [];
  const cancels: { key: string; token: string }[] = [];
  const focusListeners = new Set<() => void>();
  const visibilityListeners = new Set<(visible: boolean) => void>();
  const page = { visible: true, reduced: false };
  const host: DocGraphHost = {
    ...runtimeParts(runtime),
    demo: options.demo ?? false,
    storage,
    scan: (key, token, root) => new Promise((resolve, reject) => scans.push({ key, token, root, resolve, reject })),
    cancel: async (key, token) => {
      cancels.push({ key, token });
      return true;
    },
    setTimeout: (callback, ms) => setTimeout(callback, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
    clock: () => Date.now(),
    requestFrame: (callback) => setTimeout(callback, 16),
    cancelFrame: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    documentVisible: () => page.visible,
    onWindowFocus: (listener) => {
      focusListeners.add(listener);
      return () => focusListeners.delete(listener);
    },
    onVisibilityChange: (listener) => {
      visibilityListeners.add(listener);
      return () => visibilityListeners.delete(listener);
    },
    reducedMotion: () => page.reduced,
  };
  const engine = new DocGraphEngine(host);
  const views: { view: unknown; animate: boolean }[] = [];
  const focused: string[] = [];
  const callbacks = {
    onScene: () => {},
    onFrame: () => {},
    applyView: (view: unknown, { animate }: { animate: boolean }) => views.push({ view, animate }),
    focusNode: (id: string) => focused.push(id),
    getSize: () => ({ width: 1200, height: 700 }),
  };

  function openSession(root: string) {
    const session = runtime.createSession({ cwd: root });
    runtime.setExplorerRoot(session.id, root);
    return session;
  }

  // Answers the newest scan and lets its promise chain run.
  async function answerLast(result: unknown) {
    await settle();
    const scan = scans.at(-1);
    if (!scan) throw new Error('no scan was asked for');
    scan.resolve(result);
    await settle();
  }

  const setVisible = (visible: boolean) => {
    page.visible = visible;
    for (const listener of [...visibilityListeners]) listener(visible);
  };
  const focusWindow = () => {
    for (const listener of [...focusListeners]) listener();
  };

  return { engine, host, runtime, native, storage, scans, cancels, callbacks, views, focused, page, openSession, answerLast, setVisible, focusWindow };
}

export async function flushEvents() {
  await vi.advanceTimersByTimeAsync(0);
  await settle();
}
