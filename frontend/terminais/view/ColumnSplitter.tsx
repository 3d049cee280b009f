// The splitter beside a column of the Terminals view: the drag changes only the live width on the
// view's root; the runtime's layout takes the final width once, on release.

import { useRef, type RefObject } from 'react';
import type { TerminalRuntime } from '../runtime';
import { WIDTH_PROPERTY, defaultWidth, draggedWidth, parseWidth, steppedWidth, widthChange, widthOf, type Panel } from './layout';
import { Splitter } from './Splitter';

export interface ColumnSplitterProps {
  panel: Panel;
  runtime: TerminalRuntime;
  root: RefObject<HTMLDivElement | null>;
  label: string;
}

export function ColumnSplitter({ panel, runtime, root, label }: ColumnSplitterProps) {
  const start = useRef<number | null>(null);
  const onDrag = (offset: number | null) => {
    const element = root.current;
    if (offset === null) {
      const live = element ? parseWidth(element.style.getPropertyValue(WIDTH_PROPERTY[panel])) : null;
      start.current = null;
      runtime.updateLayout(widthChange(panel, live ?? widthOf(panel, runtime.getLayout())));
      return;
    }
    start.current ??= widthOf(panel, runtime.getLayout());
    element?.style.setProperty(WIDTH_PROPERTY[panel], `${draggedWidth(panel, start.current, offset)}px`);
  };
  return (
    <Splitter
      orientation="vertical"
      label={label}
      onDrag={onDrag}
      onStep={(delta) => runtime.updateLayout(steppedWidth(panel, runtime.getLayout(), delta))}
      onReset={() => runtime.updateLayout(defaultWidth(panel))}
    />
  );
}
