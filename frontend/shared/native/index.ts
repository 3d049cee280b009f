// The native call layer: every page module reaches the native side through these.

export { hasBridge, invoke, listen, createChannel, loadCarriedCommands } from './page';
export { carries, carriesAll, onCarriedChange, notCarriedCommand, NotCarriedError } from './carried';
export type { ChannelHandler, CommandArgs, EventHandler, EventRecord, PageChannel, Unlisten } from './facade';
export { BridgeError, errorCode, localizeBridgeError } from './errors';
export { isNativeWindow } from './host';
export { hostClipboard, type HostClipboard } from './clipboard';
export { loadPlatform, platform, isPhoneFormFactor, type PlatformInfo, type PlatformOs, type ShellFlavor } from './platform';
export { normalizePath, pathRoot, isAbsolutePath, baseName, parentPath, joinPath, isSameOrInside } from './paths';
export { previewUrl, previewUrlFor, startDragOut, onDragOutEnd } from './preview';
export { onFileDrop, type DropPosition } from './drop';
export { windowControls, onFullscreenChange, onWindowFocusChange, setWindowTheme, closeWindow, type WindowTheme } from './window';
export { pickFolder, pickFile, pickSavePath, openExternal } from './dialogs';
export { installRemoteProviders, installPhoneShellLink, type RemoteProviders, type PhoneShellLink } from './remote';
