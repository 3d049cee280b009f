// Finding sessions by a typed text. Case and accents are folded away on both sides, so "relatorios"
// finds "relatórios"; the folder is matched in its home-shortened form, so "~/Projects" finds the
// sessions under the home folder's Projects.

import { homePath } from '../workspace/paths';

const COMBINING_MARKS = /[\u0300-\u036f]/g;

export function foldText(text: string | null | undefined): string {
  return (text ?? '').normalize('NFD').replace(COMBINING_MARKS, '').toLowerCase();
}

export interface Searchable {
  name: string;
  subtitle: string;
  cwd: string;
}

// The sessions that match, in the order given; every session for a blank query.
export function matchingSessions<T extends Searchable>(sessions: readonly T[], query: string, home?: string): readonly T[] {
  const folded = foldText(query.trim());
  if (folded === '') return sessions;
  return sessions.filter(
    (session) => foldText(session.name).includes(folded) || foldText(session.subtitle).includes(folded) || foldText(homePath(session.cwd, home)).includes(folded),
  );
}
