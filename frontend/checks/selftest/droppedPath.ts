// Whether a path dropped on a terminal arrived the way a person needs it: absolute, quoted for the
// terminal's shell, and typed on the command line without being run.

import type { ShellFlavor } from '../../shared/native';
import { quoteShellArg } from '../../terminais/workspace';

// What shells print when a line ran a word that is no command.
const RAN_AS_COMMAND = /command not found|not found|is not recognized|não é reconhecido/i;

// Throws what is wrong with the terminal's text after the drop of `path`.
export function checkDroppedPath(text: string, path: string, flavor: ShellFlavor): void {
  const quoted = quoteShellArg(path, flavor);
  // From the last "/" on: the file name with the closing quote; the front of a long path may have
  // wrapped or scrolled away.
  const tail = quoted.slice(quoted.lastIndexOf('/'));
  if (!text.includes(tail)) throw new Error(`o caminho não veio absoluto e protegido por aspas de ${flavor}`);
  if (RAN_AS_COMMAND.test(text)) throw new Error('o caminho foi executado sem confirmação');
}
