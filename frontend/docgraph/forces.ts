// The layout's two quadtree forces, many-body repulsion and collision, written for a simulation
// that is stepped once per animation frame: bodies are read into typed arrays, the quadtree lives
// in typed arrays kept from step to step, and a step allocates nothing once the arrays have grown
// to the graph's size. Both follow `d3-force`'s many-body and collision forces operation by
// operation (the same tree, the same visiting order, the same arithmetic and the same random
// nudges for coincident bodies), so they move the bodies exactly as those forces would.

import type { SimulationNodeDatum } from 'd3-force';

export interface ForceBody extends SimulationNodeDatum {
  x: number;
  y: number;
  vx: number;
  vy: number;
}

type Random = () => number;

// A d3-force force: applied once per step, given the bodies whenever they change.
export interface BodyForce<Body> {
  (alpha: number): void;
  initialize(nodes: Body[], random: Random): void;
}

// One number a body, read once when the bodies are given.
function perBody<Body>(nodes: readonly Body[], of: (body: Body) => number): Float64Array<ArrayBuffer> {
  const values = new Float64Array(nodes.length);
  for (let index = 0; index < nodes.length; index++) values[index] = +of(nodes[index]!);
  return values;
}

const jiggle = (random: Random) => (random() - 0.5) * 1e-6;

const NONE = -1;

// A point quadtree over the bodies, rebuilt each step into the same arrays. Quads are numbered in
// order of creation; a leaf holds a chain of coincident bodies, newest first.
class BodyTree {
  x0 = NaN;
  y0 = NaN;
  x1 = NaN;
  y1 = NaN;
  root = NONE;
  quads = 0;
  // Per quad: its four children (NONE for an empty one) and, for a leaf, its first body.
  child = new Int32Array(0);
  head = new Int32Array(0);
  // Per body: the next coincident body of its leaf.
  next = new Int32Array(0);
  // Where each body was put in the tree.
  px = new Float64Array(0);
  py = new Float64Array(0);
  // A stack for visits and the quads in post-order for bottom-up sums, each quad at most once.
  stack = new Int32Array(0);
  stackX0 = new Float64Array(0);
  stackY0 = new Float64Array(0);
  stackX1 = new Float64Array(0);
  stackY1 = new Float64Array(0);
  order = new Int32Array(0);
  // Called with the new quad capacity, for the per-quad sums the forces keep.
  onGrow: ((size: number) => void) | null = null;

  isLeaf(quad: number): boolean {
    return this.head[quad]! !== NONE;
  }

  // Makes room for the positions of `count` bodies.
  holdBodies(count: number): void {
    if (this.px.length >= count) return;
    this.px = new Float64Array(count);
    this.py = new Float64Array(count);
  }

  private grow(quads: number): void {
    if (quads <= this.head.length) return;
    const size = Math.max(quads, 2 * this.head.length, 64);
    const child = new Int32Array(4 * size);
    child.set(this.child);
    const head = new Int32Array(size);
    head.set(this.head);
    this.child = child;
    this.head = head;
    this.stack = new Int32Array(size);
    this.stackX0 = new Float64Array(size);
    this.stackY0 = new Float64Array(size);
    this.stackX1 = new Float64Array(size);
    this.stackY1 = new Float64Array(size);
    this.order = new Int32Array(size);
    this.onGrow?.(size);
  }

  private quad(body: number): number {
    if (this.quads === this.head.length) this.grow(this.quads + 1);
    const quad = this.quads++;
    this.child.fill(NONE, 4 * quad, 4 * quad + 4);
    this.head[quad] = body;
    if (body !== NONE) this.next[body] = NONE;
    return quad;
  }

  // Rebuilds the tree over the first `count` bodies at (px, py), skipping positions that are not
  // numbers. The extent starts as the unit square at the floored lowest corner and doubles until
  // it covers every body, so quadrant edges are exact.
  build(count: number): void {
    if (this.next.length < count) this.next = new Int32Array(count);
    this.grow(2 * count);
    this.quads = 0;
    this.root = NONE;
    const { px, py } = this;
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    for (let index = 0; index < count; index++) {
      const x = px[index]!;
      const y = py[index]!;
      if (Number.isNaN(x) || Number.isNaN(y)) continue;
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
    }
    this.x0 = this.y0 = this.x1 = this.y1 = NaN;
    if (x0 > x1 || y0 > y1) return;
    const left = Math.floor(x0);
    const top = Math.floor(y0);
    let side = 1;
    while (x1 >= left + side || y1 >= top + side) side *= 2;
    this.x0 = left;
    this.y0 = top;
    this.x1 = left + side;
    this.y1 = top + side;
    for (let index = 0; index < count; index++) this.add(index, px[index]!, py[index]!);
  }

  private add(body: number, x: number, y: number): void {
    if (Number.isNaN(x) || Number.isNaN(y)) return;
    if (this.root === NONE) {
      this.root = this.quad(body);
      return;
    }
    let x0 = this.x0;
    let y0 = this.y0;
    let x1 = this.x1;
    let y1 = this.y1;
    let parent = NONE;
    let node = this.root;
    let slot = 0;
    let xm = 0;
    let ym = 0;
    while (!this.isLeaf(node)) {
      const right = x >= (xm = (x0 + x1) / 2);
      if (right) x0 = xm;
      else x1 = xm;
      const bottom = y >= (ym = (y0 + y1) / 2);
      if (bottom) y0 = ym;
      else y1 = ym;
      parent = node;
      slot = (+bottom << 1) | +right;
      node = this.child[4 * parent + slot]!;
      if (node === NONE) {
        const leaf = this.quad(body);
        this.child[4 * parent + slot] = leaf;
        return;
      }
    }
    const old = this.head[node]!;
    const xp = this.px[old]!;
    const yp = this.py[old]!;
    if (x === xp && y === yp) {
      this.next[body] = old;
      this.head[node] = body;
      return;
    }
    let other = 0;
    do {
      const split = this.quad(NONE);
      if (parent === NONE) this.root = split;
      else this.child[4 * parent + slot] = split;
      parent = split;
      const right = x >= (xm = (x0 + x1) / 2);
      if (right) x0 = xm;
      else x1 = xm;
      const bottom = y >= (ym = (y0 + y1) / 2);
      if (bottom) y0 = ym;
      else y1 = ym;
      slot = (+bottom << 1) | +right;
      other = (+(yp >= ym) << 1) | +(xp >= xm);
    } while (slot === other);
    this.child[4 * parent + other] = node;
    const leaf = this.quad(body);
    this.child[4 * parent + slot] = leaf;
  }

  // Fills `order` with every quad, children before their parent; answers how many.
  postOrder(): number {
    if (this.root === NONE) return 0;
    const { stack, order, child } = this;
    let top = 0;
    let done = 0;
    stack[top++] = this.root;
    while (top > 0) {
      const quad = stack[--top]!;
      if (!this.isLeaf(quad)) {
        for (let slot = 0; slot < 4; slot++) {
          const kid = child[4 * quad + slot]!;
          if (kid !== NONE) stack[top++] = kid;
        }
      }
      order[done++] = quad;
    }
    // Reversed, every quad comes after all of its children.
    for (let low = 0, high = done - 1; low < high; low++, high--) {
      const swap = order[low]!;
      order[low] = order[high]!;
      order[high] = swap;
    }
    return done;
  }
}

// The bodies' state as numbers, read at the start of a force and its velocities written back.
class BodyArrays {
  x = new Float64Array(0);
  y = new Float64Array(0);
  vx = new Float64Array(0);
  vy = new Float64Array(0);

  read(nodes: readonly ForceBody[]): void {
    const count = nodes.length;
    if (this.x.length < count) {
      this.x = new Float64Array(count);
      this.y = new Float64Array(count);
      this.vx = new Float64Array(count);
      this.vy = new Float64Array(count);
    }
    const { x, y, vx, vy } = this;
    for (let index = 0; index < count; index++) {
      const node = nodes[index]!;
      x[index] = node.x;
      y[index] = node.y;
      vx[index] = node.vx;
      vy[index] = node.vy;
    }
  }

  writeVelocities(nodes: ForceBody[]): void {
    const { vx, vy } = this;
    for (let index = 0; index < nodes.length; index++) {
      const node = nodes[index]!;
      node.vx = vx[index]!;
      node.vy = vy[index]!;
    }
  }
}

// Barnes–Hut repulsion (or attraction, by the strength's sign): a quad far enough away for its
// width (width² / θ² below the squared distance) acts as one body at its centre of strength;
// bodies beyond `distanceMax` are ignored and closer ones than 1 act as if at 1.
export function manyBodyForce<Body extends ForceBody>(strengthOf: (body: Body) => number, { theta, distanceMax }: { theta: number; distanceMax: number }): BodyForce<Body> {
  const theta2 = theta * theta;
  const distanceMax2 = distanceMax * distanceMax;
  const distanceMin2 = 1;
  const tree = new BodyTree();
  const bodies = new BodyArrays();
  let nodes: Body[] = [];
  let random: Random = Math.random;
  let strengths = new Float64Array(0);
  let value = new Float64Array(0);
  let centreX = new Float64Array(0);
  let centreY = new Float64Array(0);
  tree.onGrow = (size) => {
    value = new Float64Array(size);
    centreX = new Float64Array(size);
    centreY = new Float64Array(size);
  };

  const force = (alpha: number) => {
    const count = nodes.length;
    bodies.read(nodes);
    const { x: xs, y: ys, vx, vy } = bodies;
    tree.holdBodies(count);
    tree.px.set(xs.subarray(0, count));
    tree.py.set(ys.subarray(0, count));
    tree.build(count);
    const { child, head, next, order, stack, stackX0, stackX1 } = tree;

    const quads = tree.postOrder();
    for (let at = 0; at < quads; at++) {
      const quad = order[at]!;
      let strength = 0;
      const first = head[quad]!;
      if (first === NONE) {
        let weight = 0;
        let x = 0;
        let y = 0;
        for (let slot = 0; slot < 4; slot++) {
          const kid = child[4 * quad + slot]!;
          if (kid === NONE) continue;
          const c = Math.abs(value[kid]!);
          if (!c) continue;
          strength += value[kid]!;
          weight += c;
          x += c * centreX[kid]!;
          y += c * centreY[kid]!;
        }
        centreX[quad] = x / weight;
        centreY[quad] = y / weight;
      } else {
        centreX[quad] = xs[first]!;
        centreY[quad] = ys[first]!;
        for (let body = first; body !== NONE; body = next[body]!) strength += strengths[body]!;
      }
      value[quad] = strength;
    }

    if (tree.root !== NONE) {
      for (let index = 0; index < count; index++) {
        const xi = xs[index]!;
        const yi = ys[index]!;
        let vxi = vx[index]!;
        let vyi = vy[index]!;
        let top = 0;
        stack[top] = tree.root;
        stackX0[top] = tree.x0;
        stackX1[top] = tree.x1;
        top++;
        while (top > 0) {
          top--;
          const quad = stack[top]!;
          const x1 = stackX0[top]!;
          const x2 = stackX1[top]!;
          const strength = value[quad]!;
          if (!strength) continue;
          let x = centreX[quad]! - xi;
          let y = centreY[quad]! - yi;
          let l = x * x + y * y;
          const w = x2 - x1;
          // Far enough: the whole quad at once.
          if ((w * w) / theta2 < l) {
            if (l < distanceMax2) {
              if (x === 0) (x = jiggle(random)), (l += x * x);
              if (y === 0) (y = jiggle(random)), (l += y * y);
              if (l < distanceMin2) l = Math.sqrt(distanceMin2 * l);
              vxi += (x * strength * alpha) / l;
              vyi += (y * strength * alpha) / l;
            }
            continue;
          }
          const first = head[quad]!;
          if (first === NONE) {
            const xm = (x1 + x2) / 2;
            for (let slot = 3; slot >= 0; slot--) {
              const kid = child[4 * quad + slot]!;
              if (kid === NONE) continue;
              stack[top] = kid;
              stackX0[top] = slot & 1 ? xm : x1;
              stackX1[top] = slot & 1 ? x2 : xm;
              top++;
            }
            continue;
          }
          if (l >= distanceMax2) continue;
          // Too close: each body of the leaf on its own.
          if (first !== index || next[first] !== NONE) {
            if (x === 0) (x = jiggle(random)), (l += x * x);
            if (y === 0) (y = jiggle(random)), (l += y * y);
            if (l < distanceMin2) l = Math.sqrt(distanceMin2 * l);
          }
          for (let body = first; body !== NONE; body = next[body]!) {
            if (body === index) continue;
            const pull = (strengths[body]! * alpha) / l;
            vxi += x * pull;
            vyi += y * pull;
          }
        }
        vx[index] = vxi;
        vy[index] = vyi;
      }
    }
    bodies.writeVelocities(nodes);
  };

  force.initialize = (given: Body[], givenRandom: Random) => {
    nodes = given;
    random = givenRandom;
    strengths = perBody(nodes, strengthOf);
  };
  return force;
}

// Collision: bodies closer than the sum of their radii, where they will be after this step's
// velocities, are pushed apart by `strength` of the overlap, the smaller one moving more.
export function collideForce<Body extends ForceBody>(radiusOf: (body: Body) => number, { strength, iterations }: { strength: number; iterations: number }): BodyForce<Body> {
  const tree = new BodyTree();
  const bodies = new BodyArrays();
  let nodes: Body[] = [];
  let random: Random = Math.random;
  let radii = new Float64Array(0);
  let reach = new Float64Array(0);
  tree.onGrow = (size) => {
    reach = new Float64Array(size);
  };

  const force = () => {
    const count = nodes.length;
    bodies.read(nodes);
    const { x: xs, y: ys, vx, vy } = bodies;
    tree.holdBodies(count);
    for (let pass = 0; pass < iterations; pass++) {
      const { px, py } = tree;
      for (let index = 0; index < count; index++) {
        px[index] = xs[index]! + vx[index]!;
        py[index] = ys[index]! + vy[index]!;
      }
      tree.build(count);
      const { child, head, order, stack, stackX0, stackY0, stackX1, stackY1 } = tree;

      // Each quad's reach: the largest radius below it.
      const quads = tree.postOrder();
      for (let at = 0; at < quads; at++) {
        const quad = order[at]!;
        const first = head[quad]!;
        if (first !== NONE) {
          reach[quad] = radii[first]!;
          continue;
        }
        let largest = 0;
        for (let slot = 0; slot < 4; slot++) {
          const kid = child[4 * quad + slot]!;
          if (kid !== NONE && reach[kid]! > largest) largest = reach[kid]!;
        }
        reach[quad] = largest;
      }
      if (tree.root === NONE) continue;

      for (let index = 0; index < count; index++) {
        const ri = radii[index]!;
        const ri2 = ri * ri;
        const xi = xs[index]! + vx[index]!;
        const yi = ys[index]! + vy[index]!;
        let top = 0;
        stack[top] = tree.root;
        stackX0[top] = tree.x0;
        stackY0[top] = tree.y0;
        stackX1[top] = tree.x1;
        stackY1[top] = tree.y1;
        top++;
        while (top > 0) {
          top--;
          const quad = stack[top]!;
          let rj = reach[quad]!;
          let r = ri + rj;
          const data = head[quad]!;
          if (data !== NONE) {
            if (data > index) {
              let x = xi - xs[data]! - vx[data]!;
              let y = yi - ys[data]! - vy[data]!;
              let l = x * x + y * y;
              if (l < r * r) {
                if (x === 0) (x = jiggle(random)), (l += x * x);
                if (y === 0) (y = jiggle(random)), (l += y * y);
                l = ((r - (l = Math.sqrt(l))) / l) * strength;
                vx[index] += (x *= l) * (r = (rj *= rj) / (ri2 + rj));
                vy[index] += (y *= l) * r;
                vx[data] -= x * (r = 1 - r);
                vy[data] -= y * r;
              }
            }
            continue;
          }
          const x0 = stackX0[top]!;
          const y0 = stackY0[top]!;
          const x1 = stackX1[top]!;
          const y1 = stackY1[top]!;
          if (x0 > xi + r || x1 < xi - r || y0 > yi + r || y1 < yi - r) continue;
          const xm = (x0 + x1) / 2;
          const ym = (y0 + y1) / 2;
          for (let slot = 3; slot >= 0; slot--) {
            const kid = child[4 * quad + slot]!;
            if (kid === NONE) continue;
            stack[top] = kid;
            stackX0[top] = slot & 1 ? xm : x0;
            stackX1[top] = slot & 1 ? x1 : xm;
            stackY0[top] = slot & 2 ? ym : y0;
            stackY1[top] = slot & 2 ? y1 : ym;
            top++;
          }
        }
      }
    }
    bodies.writeVelocities(nodes);
  };

  force.initialize = (given: Body[], givenRandom: Random) => {
    nodes = given;
    random = givenRandom;
    radii = perBody(nodes, radiusOf);
  };
  return force;
}
