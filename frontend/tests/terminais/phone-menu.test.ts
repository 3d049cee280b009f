import { describe, expect, it } from 'vitest';
import type { Activity } from '../../terminais/runtime/metrics';
import { phoneMenuEntries, type CanMoveSession, type PhoneMenuSession } from '../../terminais/view/phoneMenu';

const session = (fields: Partial<PhoneMenuSession> = {}): PhoneMenuSession => ({ id: 's1', name: 'api', subtitle: '', pinned: false, status: 'running', activity: null, ...fields });
const busy = { foreground: { pid: 1, name: 'node', command: 'node', agent: null, stopped: false, cwd: '/', profile: null, profileName: null, configDir: null } } as unknown as Activity;
const disabledKinds = (target: PhoneMenuSession, canMove: CanMoveSession) =>
  phoneMenuEntries(target, canMove)
    .filter((entry) => entry.disabled)
    .map((entry) => entry.kind);

describe('phone session menu', () => {
  it('entries_come_out_of_order', () => {
    expect(phoneMenuEntries(session(), () => true).map((entry) => entry.kind)).toEqual([
      'rename', 'subtitle', 'color', 'pin', 'up', 'down', 'clone', 'launch', 'directory', 'copy', 'restart', 'close',
    ]);
  });

  it.each<[string, PhoneMenuSession, CanMoveSession, string[]]>([
    ['first pinned session', session({ pinned: true }), (_id: string, delta: number) => delta > 0, ['up']],
    ['exited session', session({ status: 'exited' }), () => true, ['launch', 'directory']],
    ['a program runs', session({ activity: busy }), () => true, ['launch']],
    ['starting session', session({ status: 'starting' }), () => false, ['up', 'down', 'launch', 'directory']],
  ])('menu_offers_what_the_session_cannot_do: %s', (_case, target, canMove, expected) => {
    expect(disabledKinds(target, canMove)).toEqual(expected);
  });

  it('labels_miss_the_session_state', () => {
    const labels = (target: PhoneMenuSession) => phoneMenuEntries(target, () => true).map((entry) => entry.label);
    expect(labels(session({ pinned: true, subtitle: 'dev' }))).toEqual(expect.arrayContaining(['Desafixar do topo', 'Editar subtítulo']));
    expect(labels(session())).toEqual(expect.arrayContaining(['Fixar no topo', 'Adicionar subtítulo']));
    const launch = phoneMenuEntries(session({ activity: busy }), () => true).find((entry) => entry.kind === 'launch');
    expect(launch?.hint).toBe('Espere o processo atual terminar para abrir o agente');
    expect(phoneMenuEntries(session(), () => true).find((entry) => entry.kind === 'close')?.danger).toBe(true);
  });
});
