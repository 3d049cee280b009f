// What a viewer tab shows and how it gets it: PDF files in a frame on the preview address, sheets
// as grids read by the sheet reader, Word documents converted to sanitised HTML, and office
// documents converted to PDF by the desktop program. The readers run in a worker and are loaded
// with it, on the first sheet or document.

import { t } from '../../../shared/locale';
import { baseName, parentPath, previewUrlFor } from '../../../shared/native';
import { FilesApi, OfficeApi, WorkspaceError } from '../../workspace';
import { readBytes, readConversion, readStat } from '../../workspace/answers';
import type { ViewerKind } from '../kinds';
import type { Grid } from './grid';
import { sanitizeHtml } from './sanitize';

export type Viewer =
  | { kind: 'pdf'; url: string; converted?: boolean; cached?: boolean; pdfPath?: string }
  | { kind: 'sheet'; sheets: Grid[]; nonce?: number }
  | { kind: 'docx'; html: string; messages: number }
  | { kind: 'error'; message: string };

export interface LoadedViewer {
  viewer: Viewer;
  size: number;
  modifiedMs: number | null;
}

// The reader is a module of its own, fetched with the first sheet or document.
const reader = () => import('./reader');

const versioned = (url: string, modifiedMs: number | null) => `${url}?v=${modifiedMs ?? 0}`;

export async function loadViewer(kind: ViewerKind, path: string, force = false): Promise<LoadedViewer> {
  const stat = readStat(await FilesApi.stat(path));
  const base = { size: stat.size, modifiedMs: stat.modifiedMs };
  switch (kind) {
    case 'pdf': {
      const url = await previewUrlFor(parentPath(path) ?? '/', baseName(path)).catch(() => null);
      if (!url) throw new WorkspaceError(t('terminal.common.desktopOnly'), 'unavailable');
      return { ...base, viewer: { kind: 'pdf', url: versioned(url, stat.modifiedMs) } };
    }
    case 'sheet': {
      const bytes = readBytes(await FilesApi.readBytes(path));
      const sheets = await (await reader()).readSheets(bytes);
      return { ...base, viewer: { kind: 'sheet', sheets } };
    }
    case 'docx': {
      const bytes = readBytes(await FilesApi.readBytes(path));
      const { html, messages } = await (await reader()).convertDocx(bytes);
      return { ...base, viewer: { kind: 'docx', html: sanitizeHtml(html), messages } };
    }
    case 'office': {
      const conversion = readConversion(await OfficeApi.convert(path, force));
      return {
        ...base,
        viewer: { kind: 'pdf', url: versioned(conversion.url, stat.modifiedMs), converted: true, cached: conversion.cached, pdfPath: conversion.pdfPath },
      };
    }
  }
}

export async function csvViewer(text: string, name: string, nonce: number): Promise<Viewer> {
  const sheets = await (await reader()).readCsv(text, name);
  return { kind: 'sheet', sheets, nonce };
}
