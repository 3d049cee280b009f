// Runs a step another module handed in (a listener, a hook, a clean-up): what it throws goes to
// the console under the caller's tag and stops nothing else.

export function guarded(tag: string, run: () => void): void {
  try {
    run();
  } catch (error) {
    console.error(tag, error);
  }
}
