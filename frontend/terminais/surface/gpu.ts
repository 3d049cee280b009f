// What the page knows of its GPU renderer: its name, read once, and whether it draws in software.

const SOFTWARE = /swiftshader|llvmpipe|softpipe|software|basic render/i;

export interface RendererInfo {
  gpu: string;
  software: boolean;
}

let known: RendererInfo | null = null;

export function isSoftwareRenderer(name: string): boolean {
  return SOFTWARE.test(name);
}

export function rendererInfo(): RendererInfo {
  return known ?? { gpu: '', software: false };
}

// Read from a throwaway context, which is given back at once.
export function readRendererOnce(doc: Document = document): void {
  if (known) return;
  let gpu = '';
  try {
    const gl = doc.createElement('canvas').getContext('webgl2');
    const debug = gl?.getExtension('WEBGL_debug_renderer_info');
    if (gl && debug) gpu = String(gl.getParameter(debug.UNMASKED_RENDERER_WEBGL) ?? '');
    gl?.getExtension('WEBGL_lose_context')?.loseContext();
  } catch {
    gpu = '';
  }
  known = { gpu, software: isSoftwareRenderer(gpu) };
}
