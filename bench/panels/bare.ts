// The bare peers of the files column: CodeMirror with the editor's own extensions and nothing of
// the tabs around it, a plain list of rows, a plain input, marked with DOMPurify, and the sheet
// reader on the page's thread drawing a plain table. The document graph's peer: `d3-force` alone,
// stepping a copy of the graph's bodies with the graph's forces written out here, and the same
// drawing the bodies on a canvas after each step.
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { javascript } from '@codemirror/lang-javascript';
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { read, utils } from '@e965/xlsx';
import { forceCollide, forceLink, forceManyBody, forceSimulation, forceX, forceY, type SimulationNodeDatum } from 'd3-force';
import { features, themeFor } from '../../frontend/terminais/editor/codeEditor';
import '../../frontend/styles/desktop.css';
import '../../frontend/styles/terminais.css';

const stage = document.getElementById('stage')!;
const nonce = document.querySelector<HTMLStyleElement>('style[nonce]')!.nonce;
let view: EditorView | null = null;

// The first page of a sheet's rows as a plain table.
function table(rows: unknown[][]): void {
  const element = document.createElement('table');
  for (const row of rows.slice(0, 250)) {
    const line = element.insertRow();
    for (const cell of row) line.insertCell().textContent = String(cell);
  }
  stage.append(element);
}

interface Body extends SimulationNodeDatum {
  R: number;
  depth: number;
}

// The graph's bodies as its measuring hook copies them: links are indexes into the bodies.
interface Bodies {
  alpha: number;
  nodes: Body[];
  links: [number, number][];
}

const ALPHA_MIN = 0.001;
const gapFor = (depth: number) => (depth <= 1 ? 56 : 40);

// A canvas over the whole page that draws the bodies, fitted to the window, as a page showing
// its layout does: a disc per body and a line per link.
function bodyPainter(nodes: Body[], links: { source: Body; target: Body }[]) {
  const canvas = document.createElement('canvas');
  const ratio = Math.min(2, devicePixelRatio || 1);
  canvas.width = Math.round(innerWidth * ratio);
  canvas.height = Math.round(innerHeight * ratio);
  canvas.style.cssText = 'position:fixed;inset:0;width:100%;height:100%';
  document.body.append(canvas);
  const context = canvas.getContext('2d')!;
  return {
    paint() {
      let minX = Infinity;
      let minY = Infinity;
      let maxX = -Infinity;
      let maxY = -Infinity;
      for (const node of nodes) {
        minX = Math.min(minX, node.x! - node.R);
        minY = Math.min(minY, node.y! - node.R);
        maxX = Math.max(maxX, node.x! + node.R);
        maxY = Math.max(maxY, node.y! + node.R);
      }
      const scale = Math.min(canvas.width / (maxX - minX), canvas.height / (maxY - minY));
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.clearRect(0, 0, canvas.width, canvas.height);
      context.setTransform(scale, 0, 0, scale, -minX * scale, -minY * scale);
      context.strokeStyle = 'rgba(8,145,178,0.38)';
      context.lineWidth = 1 / scale;
      for (const { source, target } of links) {
        context.beginPath();
        context.moveTo(source.x!, source.y!);
        context.lineTo(target.x!, target.y!);
        context.stroke();
      }
      for (const node of nodes) {
        context.fillStyle = 'rgba(8,145,178,0.06)';
        context.beginPath();
        context.arc(node.x!, node.y!, node.R, 0, 2 * Math.PI);
        context.fill();
        context.fillStyle = '#0891b2';
        context.beginPath();
        context.arc(node.x!, node.y!, Math.min(8, node.R), 0, 2 * Math.PI);
        context.fill();
      }
    },
    remove: () => canvas.remove(),
  };
}

// One step a frame from the copy's alpha until it cools down; answers each step's time. With
// `draw`, every frame also draws the bodies after its step.
function settle(bodies: Bodies, { draw = false }: { draw?: boolean } = {}): Promise<number[]> {
  const nodes = bodies.nodes.map((node) => ({ ...node }));
  const links = bodies.links.map(([source, target]) => ({ source: nodes[source]!, target: nodes[target]! }));
  const simulation = forceSimulation<Body, { source: Body; target: Body }>(nodes)
    .stop()
    .alpha(bodies.alpha)
    .alphaMin(ALPHA_MIN)
    .alphaDecay(1 - Math.pow(ALPHA_MIN, 1 / 180))
    .velocityDecay(0.45)
    .force('link', forceLink<Body, { source: Body; target: Body }>(links).distance((link) => link.source.R + link.target.R + gapFor(link.target.depth)).strength(0.7).iterations(2))
    .force('charge', forceManyBody<Body>().strength((node) => -(30 + 1.2 * node.R)).theta(0.9).distanceMax(900))
    .force('collide', forceCollide<Body>((node) => node.R + 10).strength(0.9).iterations(2))
    .force('x', forceX<Body>(0).strength(0.015))
    .force('y', forceY<Body>(0).strength(0.015));
  const times: number[] = [];
  const painter = draw ? bodyPainter(nodes, links) : null;
  return new Promise((resolve) => {
    const frame = () => {
      const startedAt = performance.now();
      simulation.tick(1);
      times.push(performance.now() - startedAt);
      painter?.paint();
      if (simulation.alpha() < ALPHA_MIN) {
        painter?.remove();
        resolve(times);
      } else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

Object.assign(window, {
  __bare: {
    settle,
    clear() {
      view?.destroy();
      view = null;
      stage.replaceChildren();
    },
    editor(text: string) {
      view = new EditorView({
        parent: stage,
        state: EditorState.create({ doc: text, extensions: [features(), themeFor(false), javascript({ typescript: true }), EditorView.cspNonce.of(nonce)] }),
      });
      view.focus();
    },
    list(names: string[]) {
      const list = document.createElement('div');
      for (const name of names) {
        const row = document.createElement('div');
        row.className = 'terminais-row';
        row.textContent = name;
        list.append(row);
      }
      stage.append(list);
    },
    input() {
      const field = document.createElement('input');
      stage.append(field);
      field.focus();
    },
    markdown(text: string) {
      const holder = document.createElement('div');
      holder.className = 'terminais-md';
      holder.innerHTML = DOMPurify.sanitize(marked.parse(text, { async: false, gfm: true, breaks: false }) as string);
      stage.append(holder);
    },
    workbook(base64: string) {
      const bytes = Uint8Array.from(atob(base64), (char) => char.charCodeAt(0));
      const book = read(bytes, { type: 'array', dense: true, sheetRows: 2001 });
      table(utils.sheet_to_json<unknown[]>(book.Sheets[book.SheetNames[0]!]!, { header: 1, raw: false, defval: '' }));
    },
    csv(text: string) {
      const book = read(text, { type: 'string', dense: true, sheetRows: 2001 });
      table(utils.sheet_to_json<unknown[]>(book.Sheets[book.SheetNames[0]!]!, { header: 1, raw: false, defval: '' }));
    },
  },
});
