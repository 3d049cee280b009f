// Address switches that hand the page, once it is drawn, to an unattended driver: the self-test
// runner (`quenda_selftest` with any value) or the in-page network check (`network-check=1`).

import { loader, type NetworkCheck } from './modules';

export interface SwitchLoaders {
  selftestRunner?: () => Promise<unknown>;
  networkCheck?: () => Promise<NetworkCheck>;
}

export interface SwitchReport {
  error(tag: string, error: unknown): void;
  setTitle(title: string): void;
}

const pageReport: SwitchReport = {
  error: (tag, error) => console.error(tag, error),
  setTitle: (title) => {
    document.title = title;
  },
};

const messageOf = (error: unknown): string => (error instanceof Error ? error.message : String(error));

// Answers when whichever driver the address asks for has loaded (and, for the network check,
// finished); the page itself never waits on this.
export async function startPageSwitches(search: string, loaders: SwitchLoaders, report: SwitchReport = pageReport): Promise<void> {
  const params = new URLSearchParams(search);
  const runs: Promise<void>[] = [];
  if ((params.get('quenda_selftest') ?? '') !== '') {
    runs.push(
      loader(loaders.selftestRunner, 'the self-test runner')().then(
        () => undefined,
        (error: unknown) => report.error('[autoteste]', error),
      ),
    );
  }
  if (params.get('network-check') === '1') {
    runs.push(
      loader(loaders.networkCheck, 'the network check')()
        .then((check) => check.runNetworkCheck())
        .then(
          () => undefined,
          (error: unknown) => {
            // The driver outside reads the verdict from the title.
            report.setTitle(`FAIL: ${messageOf(error)}`);
            report.error('[network-check]', error);
          },
        ),
    );
  }
  await Promise.all(runs);
}
