// bench/pty's peer: types the command into the shell through node-pty, the pty layer of VS Code,
// and reads the output as VS Code's host does, as raw buffers. Prints one JSON line: the bytes
// between the marks, their FNV-1a, the seconds from the opening mark to the closing one, node's
// processor time over the same stretch, and node's peak resident size.
//   node peer.mjs <shell> <cwd> <cols> <rows> <command> <limit seconds>
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const pty = require('node-pty');
const { version } = require('node-pty/package.json');

const [shell, cwd, cols, rows, command, limit] = process.argv.slice(2);
const MARK = 0x01;
const OPENING = Buffer.from([MARK, 0x53, MARK]);

let state = 'before';
let opening = Buffer.alloc(0);
let hash = 2166136261;
let bytes = 0;
let started = 0n;
let cpuAtStart = null;

const term = pty.spawn(shell, ['-l'], { name: 'xterm-256color', cols: Number(cols), rows: Number(rows), cwd, env: process.env, encoding: null });

let finished = false;
function finish(error) {
  if (finished) return;
  finished = true;
  const seconds = started ? Number(process.hrtime.bigint() - started) / 1e9 : 0;
  const cpu = cpuAtStart ? process.cpuUsage(cpuAtStart) : { user: 0, system: 0 };
  const cpuSeconds = (cpu.user + cpu.system) / 1e6;
  const answer = { bytes, hash: hash >>> 0, seconds, cpuSeconds, maxRssKiB: process.resourceUsage().maxRSS, version: `node-pty ${version} on node ${process.version}` };
  if (error) answer.error = error;
  process.stdout.write(`${JSON.stringify(answer)}\n`);
  term.kill();
  process.exit(0);
}

function inside(data) {
  let end = data.indexOf(MARK);
  const file = end < 0 ? data : data.subarray(0, end);
  let h = hash;
  for (let i = 0; i < file.length; i++) h = Math.imul(h ^ file[i], 16777619);
  hash = h;
  bytes += file.length;
  if (end >= 0) finish();
}

term.onData((data) => {
  if (state === 'before') {
    opening = Buffer.concat([opening, data]);
    const at = opening.indexOf(OPENING);
    if (at < 0) {
      opening = opening.subarray(Math.max(0, opening.length - OPENING.length));
      return;
    }
    data = opening.subarray(at + OPENING.length);
    state = 'inside';
    started = process.hrtime.bigint();
    cpuAtStart = process.cpuUsage();
  }
  inside(data);
});
term.onExit(() => finish('the shell ended before the closing mark'));
setTimeout(() => finish('the closing mark did not arrive in time'), Number(limit) * 1000).unref();
term.write(command);
