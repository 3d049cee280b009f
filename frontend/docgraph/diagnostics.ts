// Counters of the graph's own work: live objects (loops, listeners, observers), totals, the last
// samples of timings and the last time of named moments, for measuring the engine from outside.
// Nothing in the page shows them.

const SAMPLE_LIMIT = 240;

const live = new Map<string, number>();
const totals = new Map<string, number>();
const samples = new Map<string, number[]>();
const marks = new Map<string, number>();

export const track = {
  on(name: string): void {
    live.set(name, (live.get(name) ?? 0) + 1);
  },
  off(name: string): void {
    live.set(name, Math.max(0, (live.get(name) ?? 0) - 1));
  },
  count(name: string, by = 1): void {
    totals.set(name, (totals.get(name) ?? 0) + by);
  },
  sample(name: string, value: number): void {
    if (!Number.isFinite(value)) return;
    const list = samples.get(name) ?? [];
    list.push(value);
    if (list.length > SAMPLE_LIMIT) list.splice(0, list.length - SAMPLE_LIMIT);
    samples.set(name, list);
  },
  // The page clock's time of the latest `name`.
  mark(name: string): void {
    marks.set(name, performance.now());
  },
};

export interface Measured {
  n: number;
  avg: number;
  p95: number;
  max: number;
}

function measure(values: readonly number[]): Measured {
  const sorted = [...values].sort((a, b) => a - b);
  const n = sorted.length;
  return {
    n,
    avg: sorted.reduce((sum, value) => sum + value, 0) / n,
    p95: sorted[Math.min(n - 1, Math.floor(0.95 * n))]!,
    max: sorted[n - 1]!,
  };
}

export function liveCounts(): Record<string, number> {
  return Object.fromEntries(live);
}

export function snapshot() {
  const measured: Record<string, Measured> = {};
  for (const [name, values] of samples) if (values.length > 0) measured[name] = measure(values);
  return { live: liveCounts(), totals: Object.fromEntries(totals), measured, marks: Object.fromEntries(marks) };
}

// The kept samples of one timing, oldest first.
export function recentSamples(name: string): number[] {
  return [...(samples.get(name) ?? [])];
}

export function resetSamples(): void {
  samples.clear();
  marks.clear();
}
