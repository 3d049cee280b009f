// Calls that go to the program over the page's return socket, through the program's extension in
// the web process, instead of the engine's script messages: the program runs these commands on
// the thread that reads that socket and answers them in the page's delivery ring, so a keystroke
// and its answer never wait for the window's main loop. Only the commands the program names take
// this road, and only while the extension takes them; any other call, or one the extension
// refuses, goes the engine's way.

// The extension's `__quendaHostCall(number, text)`: true once the call is on its way.
export type RoadSend = (number: number, text: string) => unknown;

export class RoadCalls {
  private next = 1;
  private readonly waiting = new Map<number, (reply: unknown) => void>();

  constructor(
    private readonly send: RoadSend | null,
    private readonly commands: ReadonlySet<string>,
  ) {}

  // Sends the call when it takes this road; `settle` gets the reply text. False, sending nothing,
  // when it does not.
  call(cmd: string, text: string, settle: (reply: unknown) => void): boolean {
    if (this.send === null || !this.commands.has(cmd)) return false;
    const number = this.next;
    if (this.send(number, text) !== true) return false;
    this.next++;
    this.waiting.set(number, settle);
    return true;
  }

  // The reply to call `number`; false when no call of that number waits.
  answer(number: unknown, reply: unknown): boolean {
    if (typeof number !== 'number') return false;
    const settle = this.waiting.get(number);
    if (!settle) return false;
    this.waiting.delete(number);
    settle(reply);
    return true;
  }
}
