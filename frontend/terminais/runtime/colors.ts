// Session colours and ids.

export interface SessionColor {
  id: string;
  light: string;
  dark: string;
}

export const SESSION_COLORS: readonly SessionColor[] = [
  { id: 'azul', light: '#1a4fa0', dark: '#4a8ae6' },
  { id: 'verde', light: '#1f9d5b', dark: '#3ccf76' },
  { id: 'ciano', light: '#0891b2', dark: '#22d3ee' },
  { id: 'roxo', light: '#7c3aed', dark: '#a78bfa' },
  { id: 'rosa', light: '#db2777', dark: '#f472b6' },
  { id: 'laranja', light: '#ea580c', dark: '#fb923c' },
  { id: 'amarelo', light: '#b7791f', dark: '#facc15' },
  { id: 'vermelho', light: '#dc2626', dark: '#f87171' },
  { id: 'cinza', light: '#6b7280', dark: '#9ca3af' },
  { id: 'indigo', light: '#4338ca', dark: '#818cf8' },
  { id: 'marinho', light: '#1e3a8a', dark: '#8da2fb' },
  { id: 'turquesa', light: '#0f766e', dark: '#2dd4bf' },
  { id: 'menta', light: '#059669', dark: '#6ee7b7' },
  { id: 'lima', light: '#4d7c0f', dark: '#a3e635' },
  { id: 'ambar', light: '#b45309', dark: '#fbbf24' },
  { id: 'coral', light: '#e11d48', dark: '#fb7185' },
  { id: 'magenta', light: '#a21caf', dark: '#e879f9' },
  { id: 'lavanda', light: '#7c6fcd', dark: '#c7bfff' },
];

export function sessionColor(id: unknown): string | null {
  return typeof id === 'string' && SESSION_COLORS.some((color) => color.id === id) ? id : null;
}

export function colorAccent(id: string | null): { light: string; dark: string } | null {
  const color = SESSION_COLORS.find((entry) => entry.id === id);
  return color ? { light: color.light, dark: color.dark } : null;
}

// "s_", the time in base 36, then up to six base-36 characters of a random fraction.
export function newSessionId(now: number = Date.now(), random: number = Math.random()): string {
  const fraction = random.toString(36).split('.')[1] ?? '';
  return `s_${now.toString(36)}${fraction.slice(0, 6)}`;
}
