// The shared UI primitives both pages draw with.

export { AppearanceContext, useAppearance, useAppearanceRoot, type AppearanceMode, type AppearanceState } from './appearance';
export { buildKitTheme, type ResolvedAppearance } from './theme';
export { createStyleCache } from './emotion';
export { ToastProvider, useToast, type ShowToast, type ToastType } from './toast';
export { StateView, type StateViewProps } from './StateView';
export { DialogFrame, type DialogFrameProps } from './DialogFrame';
export { Field, SelectField, type FieldProps, type SelectFieldProps } from './Field';
export { Segmented } from './Segmented';
export { ViewHost, ViewLoading, viewOnDemand } from './ViewHost';
export { shellInterface, registerShellHandlers, type ShellHandlers, type ShellInterface } from './shell';
export { isMacPlatform } from './platform';
export { groupViews, type ViewEntry, type ViewGroup } from './views';
export { shortcutLabel, parseShortcut, terminalVariant, labelPlatform, type Shortcut, type ShortcutPlatform } from './shortcut';
export { useCarries } from './carried';
export { watchWindowAttention, isWindowAttended, onWindowAttention } from './attention';
