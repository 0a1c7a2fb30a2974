// "Open Destination Folder": reveals the destination in the file manager,
// creating it when it does not exist yet (nothing may have been written).

import type { AppContext } from "../app/context";
import { errorText } from "../client/transport";
import { OPEN_DESTINATION_FAILED } from "./texts";

/** Does nothing without a destination (the button is disabled then); a failure is a notice. */
export async function openDestinationFolder(ctx: AppContext): Promise<void> {
  const destination = ctx.store.get().destinationDir;
  if (destination.trim() === "") return;
  try {
    await ctx.api.openFolderInExplorer(destination, true);
  } catch (error) {
    if (ctx.isActive()) ctx.notices.show(`${OPEN_DESTINATION_FAILED}${errorText(error)}`);
  }
}
