export { callWorkspace, DocgraphApi, FilesApi, GitApi, OfficeApi, WorkspaceError, freeCopyName, isDemoPage, messageOf, toWorkspaceError, type StatRecord } from './call';
export { homePath, isInside, nativePath, quoteShellArg, relativeInside, shortPath } from './paths';
