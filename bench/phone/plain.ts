// The phone page's peer: one terminal in the phone's emulator with its options and DOM renderer,
// fitted to the screen, over one WebSocket speaking the bridge's frames as the phone does: hello,
// attach with a channel, output acknowledged under the page's rule, keys written, the lease claimed
// and renewed. `?bridge=` names the bridge, `&id=` the terminal.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';

// The page's acknowledgement rule: at 32 KiB consumed, else 100 ms after the first unacknowledged
// chunk; the lease renewed every 5 s.
const ACK_BYTES = 32 * 1024;
const ACK_DELAY_MS = 100;
const RENEW_MS = 5000;
const CHANNEL = 1;

const params = new URLSearchParams(location.search);
const id = Number(params.get('id'));
const term = new Terminal({
  cols: 120,
  rows: 32,
  fontFamily: 'ui-monospace, monospace',
  fontSize: 13,
  lineHeight: 1.15,
  fontWeight: '400',
  fontWeightBold: '600',
  scrollback: 8000,
  allowProposedApi: true,
});
const fit = new FitAddon();
term.loadAddon(fit);
term.open(document.getElementById('terminal')!);
fit.fit();

const socket = new WebSocket(params.get('bridge')!);
socket.binaryType = 'arraybuffer';
let nextCall = 1;
const waiting = new Map<number, { resolve(value: unknown): void; reject(error: unknown): void }>();
const call = (cmd: string, args: Record<string, unknown>) =>
  new Promise((resolve, reject) => {
    const callId = nextCall++;
    waiting.set(callId, { resolve, reject });
    socket.send(JSON.stringify({ type: 'call', id: callId, cmd, args }));
  });

let unacked = 0;
let ackTimer: ReturnType<typeof setTimeout> | null = null;
let consumed = 0;
const ack = () => {
  if (ackTimer !== null) clearTimeout(ackTimer);
  ackTimer = null;
  if (unacked === 0) return;
  const bytes = unacked;
  unacked = 0;
  void call('pty_ack', { id, channel: CHANNEL, bytes });
};
const written = (bytes: number) => {
  consumed += bytes;
  unacked += bytes;
  if (unacked >= ACK_BYTES) ack();
  else ackTimer ??= setTimeout(ack, ACK_DELAY_MS);
};

let welcomed: () => void;
const welcome = new Promise<void>((resolve) => (welcomed = resolve));
socket.addEventListener('open', () => socket.send(JSON.stringify({ type: 'hello', version: 1, token: null, client: 'plain', app: '0.1.0' })));
socket.addEventListener('message', (event) => {
  if (event.data instanceof ArrayBuffer) {
    const bytes = new Uint8Array(event.data, 4);
    if (new DataView(event.data).getUint32(0) === CHANNEL) term.write(bytes, () => written(bytes.length));
    return;
  }
  const frame = JSON.parse(event.data as string);
  if (frame.type === 'welcome') welcomed();
  else if (frame.type === 'result') {
    const pending = waiting.get(frame.id);
    waiting.delete(frame.id);
    if (frame.ok) pending?.resolve(frame.value);
    else pending?.reject(new Error(String(frame.error)));
  }
});

let leaseId = 0;
const ready = (async () => {
  await welcome;
  await call('pty_attach', { id, onOutput: { __channel__: CHANNEL } });
  leaseId = ((await call('pty_view_claim', { id, cols: term.cols, rows: term.rows })) as { leaseId: number }).leaseId;
  setInterval(() => void call('pty_view_renew', { id, leaseId, cols: term.cols, rows: term.rows }).catch(() => {}), RENEW_MS);
  term.onData((data) => void call('pty_write', { id, data }));
})();

Object.assign(window, { __plain: { ready, term, consumed: () => consumed } });
