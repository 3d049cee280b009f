// The document graph engine, loaded by the graph panel on first use: the tree and its search, the
// per-session controllers behind `api`, the layout, and the diagnostics counters.

import { DocGraphEngine } from './engine';
import { pageHost } from './page';

export { ROOT_ID, absPath, foldText, buildDocTree, diffTrees, type DocNode, type DocTree, type ScanResult } from './tree';
export { searchDocs, matchSet, type SearchHit } from './search';
export { groupOf, assignTones, TONE_PALETTE, NEUTRAL_TONE } from './tones';
export { isBroadRoot } from './broad';
export { track, snapshot, liveCounts, recentSamples, resetSamples } from './diagnostics';
export { prefersReducedMotion, type DocGraphHost, type GraphSession } from './host';
export { DocGraphEngine } from './engine';
export { DocGraphController, type GraphStatus, type ScanMeta, type ViewCallbacks } from './controller';
export { copyBodies, emptyScene, fitView, hubRadius, circleRadius, type Scene, type SceneDir, type SceneDoc, type SceneLink, type SimNode, type View, type BodiesCopy } from './layout';

let engine: DocGraphEngine | null = null;
const pageEngine = () => (engine ??= new DocGraphEngine(pageHost()));

// The page's engine, built on its first use.
export const api: DocGraphEngine = new Proxy({} as DocGraphEngine, {
  get(_target, name) {
    const target = pageEngine();
    const value: unknown = Reflect.get(target, name);
    return typeof value === 'function' ? (value as (...args: unknown[]) => unknown).bind(target) : value;
  },
});
export { badgeText, countText, excludedTexts, formatCount, indexingHint, legendCount, modifiedText, popoverIssues, reasonText, sayNode, sizeText } from './format';
export { pick, locate, type Picked } from './picking';
export { LabelPlacer, documentLabelsOn, inkOver, LABEL_BUDGET } from './labels';
export { DocGraphRenderer, browserPage, type RendererPage, type RendererState } from './renderer';
export { readGraphTheme, withAlpha, type GraphTheme } from './theme';
export { bindInteraction, type GraphCamera, type GraphPicker, type InteractionActions } from './interaction';
export { graphKey, type KeyAction } from './keys';
export { GraphCameraControl, easeInOutCubic, MIN_SCALE, MAX_SCALE, type CameraPage } from './camera';
