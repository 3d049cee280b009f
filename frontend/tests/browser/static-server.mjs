// A loopback server for the built page files, answering HTML the way the desktop's page server
// does: the style-nonce placeholder replaced by a fresh nonce, under the production policy.
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

export const NONCE_PLACEHOLDER = '__QUENDA_STYLE_NONCE__';

function policy(nonce) {
  return [
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*",
    "default-src 'self'",
    "font-src 'self' data:",
    "frame-src 'self' blob: preview: http://preview.localhost",
    "img-src 'self' data: blob:",
    `script-src 'self' 'nonce-${nonce}'`,
    `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
    "worker-src 'self' blob:",
  ].join('; ');
}

// `extra` maps a request path to HTML served the same way, for pages that only the tests use;
// `mounts` maps a path prefix to another folder served under it. With `edgeCache`, files under an
// `assets/` folder are cached for good and the rest never, as the tunnel's edge serves the phone
// page; otherwise nothing is cached. `served()` answers the paths asked for and the body bytes
// sent since the last `forget()`.
export async function startStaticServer(root, extra = {}, mounts = {}, { edgeCache = false } = {}) {
  let served = { paths: [], bytes: 0 };
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const [prefix, folder] = Object.entries(mounts).find(([prefix]) => path.startsWith(prefix)) ?? ['/', root];
    const file = normalize(join(folder, path === '/' ? '/index.html' : path.slice(prefix.length - 1)));
    let body;
    try {
      if (path in extra) body = Buffer.from(extra[path]);
      else if (file.startsWith(folder + sep)) body = await readFile(file);
    } catch {
      body = undefined;
    }
    if (body === undefined) {
      response.writeHead(404, { 'content-type': 'text/plain' }).end(`no file ${path}`);
      return;
    }
    const type = path in extra ? TYPES['.html'] : TYPES[extname(file)] ?? 'application/octet-stream';
    const asset = edgeCache && path.slice(prefix.length - 1).startsWith('/assets/');
    const headers = { 'content-type': type, 'cache-control': asset ? 'public, max-age=31536000, immutable' : 'no-store' };
    if (type.startsWith('text/html')) {
      const nonce = randomBytes(16).toString('base64');
      body = Buffer.from(body.toString('utf8').replaceAll(NONCE_PLACEHOLDER, nonce));
      headers['content-security-policy'] = policy(nonce);
    }
    served.paths.push(path);
    served.bytes += body.length;
    response.writeHead(200, headers).end(body);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    served: () => served,
    forget: () => {
      served = { paths: [], bytes: 0 };
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
