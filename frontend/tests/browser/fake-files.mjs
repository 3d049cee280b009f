// A file system with state for the stand-in native side: the file, search, watch, git and byte
// commands answered from a tree held in the page, with the native side's answer shapes, orders,
// limits and refusals. Tests change it from outside through window.__fakeFs, as another program
// would change the disk.

function fakeFileSystem(seed) {
  const files = new Map();
  let clock = 1_700_000_000_000;
  let watchId = 0;
  const trash = [];
  const tick = () => (clock += 1000);
  const parentOf = (path) => path.slice(0, path.lastIndexOf('/')) || '/';
  const nameOf = (path) => path.slice(path.lastIndexOf('/') + 1);
  const put = (path, entry) => files.set(path, { modifiedMs: tick(), ...entry });
  for (const [path, entry] of Object.entries(seed)) put(path, entry);
  const fail = (code, message) => ({ error: { code, message } });
  const record = (path) => {
    const entry = files.get(path);
    return entry
      ? { path, exists: true, kind: entry.kind, size: entry.content?.length ?? entry.size ?? 0, modifiedMs: entry.modifiedMs }
      : { path, exists: false, kind: null, size: 0, modifiedMs: null };
  };
  const under = (folder, path) => path === folder || path.startsWith(`${folder}/`);
  const children = (folder) => {
    const list = [];
    for (const [path, entry] of files) if (parentOf(path) === folder && path !== folder) list.push([path, entry]);
    const own = files.get(folder);
    // A folder of many generated files, never stored one by one.
    for (let index = 1; index <= (own?.count ?? 0); index++) {
      const name = `f${String(index).padStart(5, '0')}.txt`;
      list.push([`${folder}/${name}`, { kind: 'file', size: 10, modifiedMs: own.modifiedMs }]);
    }
    return list;
  };
  const listed = ([path, entry]) => ({
    name: nameOf(path),
    path,
    kind: entry.kind,
    targetKind: null,
    size: entry.content?.length ?? 0,
    modifiedMs: entry.modifiedMs,
    hidden: nameOf(path).startsWith('.'),
  });
  const order = (a, b) => (a.kind === 'dir') !== (b.kind === 'dir') ? (a.kind === 'dir' ? -1 : 1) : a.name.toLowerCase() < b.name.toLowerCase() ? -1 : a.name.toLowerCase() > b.name.toLowerCase() ? 1 : 0;
  const copyTree = (from, to) => {
    for (const [path, entry] of [...files]) if (under(from, path)) put(to + path.slice(from.length), { ...entry });
  };
  const removeTree = (path) => {
    for (const key of [...files.keys()]) if (under(path, key)) files.delete(key);
  };
  const git = { changes: new Map(), root: null, branch: 'main' };
  const delays = {};

  const handlers = {
    fs_list_dir({ path, limit }) {
      const entry = files.get(path);
      if (!entry || entry.kind !== 'dir') return fail('not_found', `Não foi possível listar a pasta: ${path}`);
      const all = children(path).map(listed).sort(order);
      const cap = limit ?? 2500;
      return { value: { path, entries: all.slice(0, cap), total: all.length, truncated: all.length > cap } };
    },
    fs_stat: ({ path }) => ({ value: record(path) }),
    fs_read_text({ path }) {
      const entry = files.get(path);
      if (!entry) return fail('not_found', `Não foi possível abrir o arquivo: ${path}`);
      if (entry.kind === 'dir') return fail('is_dir', 'É uma pasta');
      if (entry.binary) return fail('binary', 'Arquivo binário');
      const content = entry.content ?? '';
      return { value: { path, content, size: content.length, modifiedMs: entry.modifiedMs, lineEnding: content.includes('\r\n') ? 'crlf' : 'lf' } };
    },
    fs_write_text({ path, content, expectedModifiedMs }) {
      const entry = files.get(path);
      if (expectedModifiedMs != null && entry && entry.modifiedMs !== expectedModifiedMs) return fail('conflict', 'O arquivo mudou no disco desde que foi aberto');
      put(path, { kind: 'file', content });
      return { value: { path, size: content.length, modifiedMs: files.get(path).modifiedMs } };
    },
    fs_read_bytes({ path }) {
      const entry = files.get(path);
      if (!entry) return fail('not_found', `Não foi possível abrir o arquivo: ${path}`);
      return { value: entry.base64 ?? btoa(entry.content ?? '') };
    },
    fs_create_file({ path }) {
      if (files.has(path)) return fail('exists', `${nameOf(path)} já existe`);
      put(path, { kind: 'file', content: '' });
      return { value: record(path) };
    },
    fs_create_dir({ path }) {
      if (files.has(path)) return fail('exists', `${nameOf(path)} já existe`);
      put(path, { kind: 'dir' });
      return { value: record(path) };
    },
    fs_rename({ from, to }) {
      if (!files.has(from)) return fail('not_found', `Não foi possível mover: ${from}`);
      if (files.has(to)) return fail('exists', `${nameOf(to)} já existe`);
      copyTree(from, to);
      removeTree(from);
      return { value: record(to) };
    },
    fs_copy({ from, to }) {
      if (!files.has(from)) return fail('not_found', `Não foi possível ler a origem: ${from}`);
      if (files.has(to)) return fail('exists', `${nameOf(to)} já existe`);
      copyTree(from, to);
      return { value: record(to) };
    },
    fs_trash({ path }) {
      if (!files.has(path)) return fail('not_found', 'O item não existe mais');
      trash.push(path);
      removeTree(path);
      return { value: null };
    },
    fs_find({ root, query, limit }) {
      const wanted = query.trim().toLowerCase();
      const items = [];
      for (const [path, entry] of files) {
        if (!path.startsWith(`${root}/`)) continue;
        const relative = path.slice(root.length + 1);
        if (wanted === '' || nameOf(relative).toLowerCase().includes(wanted)) items.push({ path, relative, kind: entry.kind });
      }
      items.sort((a, b) => a.relative.length - b.relative.length);
      return { value: { root, items: items.slice(0, limit ?? 60), truncated: false }, afterMs: delays[query] ?? 0 };
    },
    git_status({ dir }) {
      const root = git.root ?? dir;
      return { value: { isRepo: true, root, branch: git.branch, detached: false, upstream: 'origin/main', ahead: 1, behind: 0, changes: [...git.changes].map(([path, status]) => ({ path, status, staged: false, worktree: true, original: null })), truncated: false } };
    },
    git_diff: ({ path }) => ({ value: { path, diff: `diff --git a/${path} b/${path}\n--- a/${path}\n+++ b/${path}\n@@ -1 +1 @@\n-old\n+new\n`, truncated: false, untracked: false } }),
    fs_watch: () => ({ value: ++watchId }),
    fs_unwatch: () => ({ value: null }),
    preview_register: () => ({ error: 'Pasta do projeto não encontrada' }),
    fs_open_default: () => ({ value: null }),
    fs_reveal: () => ({ value: null }),
  };

  window.__nativeHandler = (cmd, args) => handlers[cmd]?.(args);
  window.__fakeFs = {
    write: (path, content) => put(path, { kind: 'file', content }),
    writeBytes: (path, base64) => put(path, { kind: 'file', base64 }),
    remove: (path) => removeTree(path),
    read: (path) => files.get(path)?.content ?? null,
    has: (path) => files.has(path),
    paths: () => [...files.keys()],
    trash,
    git,
    delays,
  };
}

export const installFakeFiles = (page, seed) => page.addInitScript(fakeFileSystem, seed);
