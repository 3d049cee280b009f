// Views whose module loads on first use, with a loading state until it has and an error state if
// it cannot load.

import { useEffect, useReducer, type ComponentType } from 'react';
import { t } from '../locale';
import { StateView } from './StateView';

export interface ViewHostProps {
  ViewComponent: ComponentType; // usually one made by viewOnDemand
  viewId: string;
}

export function ViewLoading() {
  return (
    <div className="view active">
      <StateView type="loading" message={t('shared.state.loading')} />
    </div>
  );
}

function ViewFailed() {
  return (
    <div className="view active">
      <StateView
        type="error"
        message={t('shared.state.loadFailed')}
        action={
          <button type="button" className="btn btn-secondary" onClick={() => location.reload()}>
            {t('shared.state.reload')}
          </button>
        }
      />
    </div>
  );
}

type ViewModule = { default: ComponentType };

// The view of the module `load` fetches, fetched once, when the view is first drawn. React.lazy
// would fetch it as well, but its Suspense boundary holds the view back for up to 300 ms after its
// loading state showed: on every first opening of a view, and on the first screen, where a slow
// phone lost a third of its time to it. A module that failed is fetched again at the next drawing.
export function viewOnDemand(load: () => Promise<ViewModule>): ComponentType {
  let fetching: Promise<ViewModule> | null = null;
  let loaded: ComponentType | null = null;
  const fetch = () =>
    (fetching ??= load().then(
      (module) => {
        loaded = module.default;
        return module;
      },
      (error: unknown) => {
        fetching = null;
        throw error;
      },
    ));
  return function OnDemandView() {
    const [state, update] = useReducer((_: 'loading' | 'failed' | 'loaded', next: 'failed' | 'loaded') => next, loaded ? 'loaded' : 'loading');
    useEffect(() => {
      if (loaded) return;
      let current = true;
      fetch().then(
        () => current && update('loaded'),
        (error: unknown) => {
          console.error('[view] its module did not load', error);
          if (current) update('failed');
        },
      );
      return () => {
        current = false;
      };
    }, []);
    if (loaded) {
      const View = loaded;
      return <View />;
    }
    return state === 'failed' ? <ViewFailed /> : <ViewLoading />;
  };
}

export function ViewHost({ ViewComponent, viewId }: ViewHostProps) {
  return <ViewComponent key={viewId} />;
}
