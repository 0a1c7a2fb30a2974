export {
  createChannel,
  installReceiver,
  isDesktopShell,
  listen,
  listenWindow,
  type Channel,
  type ChannelRef,
  type EventHandler,
} from "./bridge";
export { CommandError, errorText, invoke, type CommandArgs, type Invoke } from "./transport";
export {
  api,
  COMMAND_NAMES,
  createApi,
  type Api,
  type CommandName,
  type DiscoverFilesArgs,
  type DiscoverFilesStreamArgs,
  type GeneratePlanArgs,
  type GetWaveformArgs,
  type StartProcessingArgs,
} from "./commands";
export { convertFileSrc, isAutomation, shell, type NotificationPermission, type ShellServices } from "./shell";
export * from "./types";

export { EVENTS } from "./events";
