// The one artwork loader of a page, created on first use and kept as long as
// the page's context lives.

import type { AppContext } from "../app/context";
import { createArtworkLoader, type ArtworkLoader } from "./loader";

const loaders = new WeakMap<AppContext["api"], ArtworkLoader>();

export function artworkLoaderFor(ctx: Pick<AppContext, "api">): ArtworkLoader {
  let loader = loaders.get(ctx.api);
  if (loader === undefined) {
    const api = ctx.api;
    loader = createArtworkLoader((path) => api.getTrackArtwork(path));
    loaders.set(ctx.api, loader);
  }
  return loader;
}
