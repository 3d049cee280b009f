// A stand-in for the desktop's loopback bridge, written from the wire format alone: it takes the
// phone's hello, welcomes it, answers calls from a table of terminals and files, streams terminal
// output as binary channel frames under the desktop's flow rule (stop above 512 KiB unacknowledged,
// go on at 128 KiB or less), and closes connections when a test asks.
import { WebSocketServer } from 'ws';

const PAUSE_ABOVE = 512 * 1024;
const RESUME_AT = 128 * 1024;
const CHUNK = 16 * 1024;
const DESKTOP_ONLY = 'Disponível só no computador.';
const CONTROL_EXPIRED = 'Controle do terminal expirou ou mudou.';

function info(terminal) {
  return {
    id: terminal.id,
    tag: terminal.tag,
    cwd: terminal.cwd,
    shell: '/bin/bash',
    shellFlavor: 'posix',
    pid: terminal.pid,
    alive: terminal.alive,
    exitCode: null,
    cols: terminal.view.cols,
    rows: terminal.view.rows,
    view: { ...terminal.view },
    presentation: terminal.presentation,
  };
}

// `terminals`: [{ id, tag, cwd, name, history (text) }]; `files`: { [terminal id]: { [folder]:
// entries } }, `contents`: { [path]: text or { error } or { wait: true } }.
function world({ terminals = [], files = {}, contents = {} } = {}) {
  let revision = 1;
  let lease = 100;
  return {
    revision: () => ++revision,
    lease: () => ++lease,
    files,
    contents,
    terminals: new Map(
      terminals.map((terminal, index) => [
        terminal.id,
        {
          id: terminal.id,
          tag: terminal.tag,
          cwd: terminal.cwd,
          pid: 4000 + terminal.id,
          alive: true,
          ring: Buffer.from(terminal.history ?? ''),
          view: { id: terminal.id, cols: 100, rows: 30, owner: 'local', leaseId: 1, revision: 1 },
          presentation: { name: terminal.name, subtitle: terminal.subtitle ?? '', color: null, pinned: false, order: index, revision: 1 },
        },
      ]),
    ),
  };
}

export async function startFakeBridge() {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 1024 * 1024 });
  await new Promise((resolve) => server.once('listening', resolve));
  const connections = new Set();
  const state = {
    world: world(),
    hellos: [],
    calls: [],
    answered: [],
    // Each test sets what the desktop does; these are the defaults.
    welcome: { holdUntilReleased: false, features: ['terminal-mobile-v1'], desktop: { id: 'desk-1', name: 'Estação Lab' } },
    handlers: {},
    waiters: new Set(),
    heldWelcomes: [],
  };

  const settle = () => {
    for (const waiter of [...state.waiters]) {
      if (waiter.check()) {
        state.waiters.delete(waiter);
        waiter.resolve();
      }
    }
  };

  const sendJson = (socket, frame) => socket.readyState === socket.OPEN && socket.send(JSON.stringify(frame));
  const broadcast = (frame) => {
    for (const connection of connections) sendJson(connection.socket, frame);
  };

  function pump(connection, subscription) {
    const terminal = state.world.terminals.get(subscription.id);
    if (!terminal) return;
    while (subscription.sent < terminal.ring.length && subscription.unacked <= PAUSE_ABOVE) {
      const piece = terminal.ring.subarray(subscription.sent, subscription.sent + CHUNK);
      const frame = Buffer.alloc(4 + piece.length);
      frame.writeUInt32BE(subscription.channel, 0);
      piece.copy(frame, 4);
      connection.socket.send(frame);
      subscription.sent += piece.length;
      subscription.unacked += piece.length;
      subscription.stalledSince = subscription.unacked > PAUSE_ABOVE ? Date.now() : null;
    }
  }

  function output(id, data) {
    const terminal = state.world.terminals.get(id);
    if (!terminal) return;
    terminal.ring = Buffer.concat([terminal.ring, Buffer.from(data)]);
    for (const connection of connections) {
      const subscription = connection.subscriptions.get(id);
      if (subscription && subscription.unacked <= PAUSE_ABOVE) pump(connection, subscription);
    }
  }

  function setView(terminal, view) {
    terminal.view = { ...terminal.view, ...view, revision: state.world.revision() };
    broadcast({ type: 'event', name: 'pty://view', payload: { ...terminal.view } });
    return { ...terminal.view };
  }

  const table = {
    pty_list: () => [...state.world.terminals.values()].filter((terminal) => terminal.alive).map(info),
    pty_metrics: () => [],
    ai_usage: () => [],
    agent_profiles: () => [],
    list_repo_dirs: () => ({ roots: [], repos: [] }),
    pty_attach: ({ id, onOutput }, connection) => {
      const terminal = state.world.terminals.get(id);
      if (!terminal || !terminal.alive) throw 'Sessão encerrada';
      const channel = onOutput.__channel__;
      const subscription = { id, channel, sent: 0, unacked: 0 };
      connection.subscriptions.set(id, subscription);
      // The answer goes first; the replay follows on the channel.
      setTimeout(() => {
        sendJson(connection.socket, { type: 'channel', channel, message: { type: 'replay', offset: 0, length: terminal.ring.length } });
        pump(connection, subscription);
      }, 0);
      return info(terminal);
    },
    pty_ack: ({ id, channel, bytes }, connection) => {
      const subscription = connection.subscriptions.get(id);
      if (!subscription || (channel !== undefined && channel !== subscription.channel)) return null;
      subscription.unacked = Math.max(0, subscription.unacked - bytes);
      if (subscription.unacked <= RESUME_AT) pump(connection, subscription);
      return null;
    },
    pty_write: ({ id, data }) => {
      const terminal = state.world.terminals.get(id);
      if (!terminal || !terminal.alive) throw 'Sessão encerrada';
      if (terminal.view.owner !== 'remote') throw CONTROL_EXPIRED;
      return null;
    },
    pty_view_claim: ({ id, cols, rows }) => {
      const terminal = state.world.terminals.get(id);
      if (!terminal) throw 'Sessão encerrada';
      return setView(terminal, { cols, rows, owner: 'remote', leaseId: state.world.lease() });
    },
    pty_view_renew: ({ id, leaseId, cols, rows }) => {
      const terminal = state.world.terminals.get(id);
      if (!terminal || terminal.view.leaseId !== leaseId) throw CONTROL_EXPIRED;
      return setView(terminal, { cols, rows });
    },
    pty_view_release: ({ id, leaseId }) => {
      const terminal = state.world.terminals.get(id);
      if (!terminal || terminal.view.leaseId !== leaseId) throw CONTROL_EXPIRED;
      return setView(terminal, { owner: 'local', leaseId: state.world.lease() });
    },
    pty_kill: ({ id }, connection) => {
      const terminal = state.world.terminals.get(id);
      if (!terminal) throw 'Sessão encerrada';
      terminal.alive = false;
      const subscription = connection.subscriptions.get(id);
      if (subscription) sendJson(connection.socket, { type: 'channel', channel: subscription.channel, message: { type: 'exit', code: 0, signal: null, early: false } });
      broadcast({ type: 'event', name: 'pty://exit', payload: { id, code: 0 } });
      return null;
    },
    pty_files_list: ({ id, path = '' }) => {
      const entries = state.world.files[id]?.[path];
      if (!entries) throw 'Arquivo indisponível para acesso móvel.';
      return { path, entries: entries.slice(0, 200), truncated: entries.length > 200 };
    },
    pty_file_read: async ({ path }) => {
      const content = state.world.contents[path];
      if (content === undefined) throw 'Arquivo indisponível para acesso móvel.';
      if (typeof content === 'object' && content.wait) await content.wait;
      if (typeof content === 'object' && content.error) throw content.error;
      const text = typeof content === 'object' ? content.text : content;
      return { path, content: text, size: Buffer.byteLength(text) };
    },
  };

  async function call(connection, frame) {
    const handler = state.handlers[frame.cmd] ?? table[frame.cmd];
    let result;
    try {
      if (!handler) throw DESKTOP_ONLY;
      result = { type: 'result', id: frame.id, ok: true, value: (await handler(frame.args ?? {}, connection)) ?? null };
    } catch (error) {
      result = { type: 'result', id: frame.id, ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
    }
    sendJson(connection.socket, result);
    state.answered.push(frame.cmd);
    settle();
  }

  function welcome(connection) {
    sendJson(connection.socket, {
      type: 'welcome',
      version: state.welcome.version ?? 1,
      auth: 'device',
      user: null,
      device: { id: 'phone-1', name: 'Celular de teste' },
      desktop: state.welcome.desktop,
      capabilities: ['pty'],
      features: state.welcome.features,
    });
  }

  server.on('connection', (socket) => {
    const connection = { socket, subscriptions: new Map(), welcomed: false };
    connections.add(connection);
    settle();
    socket.on('message', (data, binary) => {
      if (binary) return socket.close(1003);
      let frame;
      try {
        frame = JSON.parse(String(data));
      } catch {
        return socket.close(4400, 'Handshake recusado.');
      }
      if (!connection.welcomed) {
        if (frame.type !== 'hello') return socket.close(4400, 'Handshake recusado.');
        state.hellos.push(frame);
        connection.welcomed = true;
        if (state.welcome.closeWith) socket.close(state.welcome.closeWith, 'Dispositivo revogado.');
        else if (state.welcome.holdUntilReleased) state.heldWelcomes.push(connection);
        else welcome(connection);
        settle();
        return;
      }
      if (frame.type !== 'call') return socket.close();
      state.calls.push({ cmd: frame.cmd, args: frame.args ?? {} });
      settle();
      void call(connection, frame);
    });
    socket.on('close', () => {
      connections.delete(connection);
      settle();
    });
  });

  return {
    url: `ws://127.0.0.1:${server.address().port}/pty`,
    state,
    // A fresh desktop for the next test: its terminals and files, and how it greets.
    reset(fixture = {}, welcomeOptions = {}) {
      for (const connection of connections) connection.socket.terminate();
      connections.clear();
      state.world = world(fixture);
      state.hellos = [];
      state.calls = [];
      state.answered = [];
      state.handlers = {};
      state.heldWelcomes = [];
      state.welcome = { holdUntilReleased: false, features: ['terminal-mobile-v1'], desktop: { id: 'desk-1', name: 'Estação Lab' }, ...welcomeOptions };
    },
    releaseWelcomes() {
      state.welcome.holdUntilReleased = false;
      for (const connection of state.heldWelcomes.splice(0)) welcome(connection);
    },
    connectionCount: () => connections.size,
    calls: (cmd) => state.calls.filter((entry) => entry.cmd === cmd),
    answered: (cmd) => state.answered.filter((entry) => entry === cmd).length,
    output,
    // The desktop's own keystroke takes the terminal back.
    desktopTakes(id) {
      const terminal = state.world.terminals.get(id);
      setView(terminal, { owner: 'local', leaseId: state.world.lease() });
    },
    closeAll(code, reason = '') {
      for (const connection of connections) connection.socket.close(code, reason);
    },
    // Resolves once the condition holds; every frame and connection change checks it again.
    until(check, what, timeoutMs = 30_000) {
      if (check()) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const waiter = { check, resolve };
        state.waiters.add(waiter);
        setTimeout(() => {
          if (state.waiters.delete(waiter)) reject(new Error(`the fake bridge never saw ${what}`));
        }, timeoutMs);
      });
    },
    close: () =>
      new Promise((resolve) => {
        for (const connection of connections) connection.socket.terminate();
        server.close(resolve);
      }),
  };
}
