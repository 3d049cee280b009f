// What the desktop shell offers a way to. A feature is offered only when its page part is in this
// build and the native side carries the commands it calls; otherwise every button, shortcut label
// and menu entry that leads to it stays away, instead of opening a place that says "not
// available". Features arrive on their own: the page part replaces its stand-in, the native side
// stops listing the commands as missing, and their entry points appear.

import { carriesAll } from '../shared/native';
import { useCarries } from '../shared/ui';
import { pageModules } from './modules';

export type Feature = 'preferences' | 'pairing' | 'devices' | 'onboarding' | 'browserReload' | 'usageBar';

interface FeatureNeeds {
  built: () => boolean;
  commands: readonly string[];
}

const FEATURES: Readonly<Record<Feature, FeatureNeeds>> = {
  preferences: { built: () => true, commands: ['get_preferences', 'set_preferences'] },
  pairing: { built: () => true, commands: ['tunnel_call'] },
  devices: { built: () => true, commands: ['tunnel_call'] },
  onboarding: { built: () => true, commands: ['detect_project_roots', 'shell_probe'] },
  browserReload: { built: () => pageModules.browserPanel !== undefined, commands: ['browser_start'] },
  usageBar: { built: () => true, commands: ['notch_state', 'notch_set_visibility'] },
};

export function offers(feature: Feature): boolean {
  const needs = FEATURES[feature];
  return needs.built() && carriesAll(needs.commands);
}

// `offers`, again whenever a command turns out to be missing.
export function useOffers(feature: Feature): boolean {
  const needs = FEATURES[feature];
  return useCarries(...needs.commands) && needs.built();
}

// The entries of the shell's own lists (the command palette, the toolbar's menu) that lead to a
// feature, by their ids.
const ENTRY_FEATURES: Readonly<Record<string, Feature>> = {
  reload: 'browserReload',
  'reload-data': 'browserReload',
  prefs: 'preferences',
  preferences: 'preferences',
  'notch-toggle': 'usageBar',
  'notch-hide': 'usageBar',
};

// Whether a list entry leads somewhere this build offers.
export function entryOffered(entry: { id: string } | { separator: true }): boolean {
  if (!('id' in entry)) return true;
  const feature = ENTRY_FEATURES[entry.id];
  return feature === undefined || offers(feature);
}
