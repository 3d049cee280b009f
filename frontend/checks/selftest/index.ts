// The self-test runner, loaded by the desktop page when its address carries `quenda_selftest`:
// loading it starts the run, which ends the program when it is done. A second load in the same
// window finds the run started and does nothing.

import { StatusObserver } from './network';
import { SelftestRecord, type SelftestWindow } from './record';
import { runSelftest } from './script';

const page = window as SelftestWindow;
if (!page.__QUENDA_SELFTEST_RUNNING__) {
  const record = new SelftestRecord(Date.now());
  const network = new StatusObserver('.mac-tunnel-status', record.diagnostics.network.states, record.startedAtMs);
  page.__QUENDA_SELFTEST_PROGRESS__ = record.progress;
  network.start();
  void runSelftest(record, network);
}
