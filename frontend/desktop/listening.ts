// Unsubscribes a native event listener whose registration may still be on its way.

import type { Unlisten } from '../shared/native';

export function whenListening(registration: Promise<Unlisten>, onFailure: (error: unknown) => void = () => {}): () => void {
  let stopped = false;
  let stop: Unlisten | undefined;
  registration.then(
    (unlisten) => (stopped ? unlisten() : (stop = unlisten)),
    onFailure,
  );
  return () => {
    stopped = true;
    stop?.();
  };
}
