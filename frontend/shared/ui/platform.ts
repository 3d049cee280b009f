// The phone page sets data-platform "macos" too, so it counts as macOS here.
export function isMacPlatform(): boolean {
  return typeof document !== 'undefined' && document.documentElement.dataset.platform === 'macos';
}
