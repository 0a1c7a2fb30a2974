// The choice of playlists of a DJ program's collection or playlist file: its folders and
// playlists as the DJ program nests them, or the whole collection. The chosen tracks are
// imported by path; missing ones are named in a notice.

import { useMemo, useState } from "preact/hooks";
import { confirmDjImport } from "../app/djSoftware";
import { importPaths } from "../app/importPaths";
import type { DjCollection, DjPlaylistNode } from "../client/contract";
import { useApp, useAppState } from "./appContext";
import { Modal } from "./Modal";
import "../styles/library.css";

export const DJ_IMPORT_TITLE = "Import from DJ Software";

const KIND_NAMES: Record<DjCollection["kind"], string> = {
  rekordbox: "rekordbox collection",
  traktor: "Traktor collection",
  m3u8: "M3U playlist",
  serato: "Serato crate",
};

function countBelow(node: DjPlaylistNode): number {
  const seen = new Set<number>();
  const walk = (n: DjPlaylistNode) => {
    n.tracks.forEach((t) => seen.add(t));
    n.children.forEach(walk);
  };
  walk(node);
  return seen.size;
}

function Nodes({
  nodes,
  prefix,
  chosen,
  onToggle,
}: {
  nodes: readonly DjPlaylistNode[];
  prefix: string;
  chosen: ReadonlySet<string>;
  onToggle: (name: string) => void;
}) {
  return (
    <ul class="dj-import__tree">
      {nodes.map((node) => {
        const name = prefix === "" ? node.name : `${prefix}/${node.name}`;
        return (
          <li key={name}>
            <label class="dj-import__node">
              <input
                type="checkbox"
                data-testid="dj-playlist"
                data-name={name}
                checked={chosen.has(name)}
                onChange={() => onToggle(name)}
              />
              <span class={node.folder ? "dj-import__folder" : ""}>{node.name}</span>
              <span class="muted mono"> {countBelow(node)}</span>
            </label>
            {node.children.length > 0 && (
              <Nodes nodes={node.children} prefix={name} chosen={chosen} onToggle={onToggle} />
            )}
          </li>
        );
      })}
    </ul>
  );
}

export function DjImportDialog() {
  const ctx = useApp();
  const collection = useAppState((s) => s.djImport);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const missing = useMemo(
    () => (collection === null ? 0 : collection.tracks.filter((track) => !track.exists).length),
    [collection],
  );
  if (collection === null) return null;
  const close = () => {
    setChosen(new Set());
    ctx.store.set({ djImport: null });
  };
  const toggle = (name: string) => {
    const next = new Set(chosen);
    if (next.has(name)) next.delete(name);
    else next.add(name);
    setChosen(next);
  };
  const file = collection.path.slice(collection.path.lastIndexOf("/") + 1);
  return (
    <Modal title={DJ_IMPORT_TITLE} onClose={close} testId="dj-import-dialog">
      <p class="dialog-text">
        {KIND_NAMES[collection.kind]} <span class="mono">{file}</span>: {collection.tracks.length} tracks
        {missing > 0 ? `, ${missing} not found on this machine` : ""}. Choose playlists, or import the
        whole collection. The file is only read.
      </p>
      {collection.playlists.length > 0 && (
        <Nodes nodes={collection.playlists} prefix="" chosen={chosen} onToggle={toggle} />
      )}
      <div class="dialog-actions">
        <button type="button" class="button" data-testid="dj-import-cancel" onClick={close}>
          Cancel
        </button>
        <button
          type="button"
          class="button button--primary"
          data-testid="dj-import-confirm"
          onClick={() => {
            setChosen(new Set());
            confirmDjImport(ctx, [...chosen], importPaths);
          }}
        >
          {chosen.size === 0 ? "Import Whole Collection" : `Import ${chosen.size === 1 ? "Playlist" : "Playlists"}`}
        </button>
      </div>
    </Modal>
  );
}
