// The part of Node the catalogue tests use to run the catalogue generator on scratch folders.
declare const process: { readonly execPath: string };

declare module 'node:child_process' {
  export function spawnSync(
    command: string,
    args: readonly string[],
    options: { encoding: 'utf8' },
  ): { status: number | null; stderr: string };
}

declare module 'node:fs' {
  export function mkdtempSync(prefix: string): string;
  export function mkdirSync(path: string, options: { recursive: true }): void;
  export function writeFileSync(path: string, text: string): void;
  export function existsSync(path: string): boolean;
  export function rmSync(path: string, options: { recursive: true; force: true }): void;
}

declare module 'node:os' {
  export function tmpdir(): string;
}
