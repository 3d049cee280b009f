// Shows a view whose module loads on first use, with a loading state until it has.

import { Suspense, type ComponentType } from 'react';
import { t } from '../locale';
import { StateView } from './StateView';

export interface ViewHostProps {
  ViewComponent: ComponentType; // usually a React.lazy component
  viewId: string;
}

export function ViewLoading() {
  return (
    <div className="view active">
      <StateView type="loading" message={t('shared.state.loading')} />
    </div>
  );
}

export function ViewHost({ ViewComponent, viewId }: ViewHostProps) {
  return (
    <Suspense fallback={<ViewLoading />}>
      <ViewComponent key={viewId} />
    </Suspense>
  );
}
