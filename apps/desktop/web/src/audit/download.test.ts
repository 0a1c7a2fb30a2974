import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emitEvent } from "../client/bridge";
import { DOWNLOAD_EVENTS, downloadFile, REVOKE_FALLBACK_MS } from "./download";
import type { AuditFile } from "./exportFiles";

const FILE: AuditFile = {
  name: "lumetra_audit_report_1700000000123.csv",
  mediaType: "text/csv",
  content: "a,b\n",
};

let clicked: { href: string; download: string; inDocument: boolean }[];
let blobs: Blob[];
let revoked: string[];

beforeEach(() => {
  clicked = [];
  blobs = [];
  revoked = [];
  let next = 0;
  vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
    blobs.push(blob as Blob);
    return `blob:lumetra/${++next}`;
  });
  vi.spyOn(URL, "revokeObjectURL").mockImplementation((url) => void revoked.push(url));
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (
    this: HTMLAnchorElement,
  ) {
    const inDocument = document.body.contains(this);
    clicked.push({ href: this.href, download: this.download, inDocument });
  });
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("downloadFile", () => {
  it("clicks a temporary link to the blob and reports the saved path", async () => {
    const notices: string[] = [];
    downloadFile(FILE, (text) => notices.push(text));

    expect(clicked).toEqual([{ href: "blob:lumetra/1", download: FILE.name, inDocument: true }]);
    expect(document.querySelector("a[download]")).toBeNull();
    expect(blobs[0]!.type).toBe("text/csv");
    expect(await blobs[0]!.text()).toBe("a,b\n");
    // The shell still has to read the URL.
    expect(revoked).toEqual([]);

    // Another file's answer is not ours.
    emitEvent("window", DOWNLOAD_EVENTS.finished, { fileName: "other.csv", path: "/x/other.csv" });
    expect(notices).toEqual([]);

    emitEvent("window", DOWNLOAD_EVENTS.finished, {
      fileName: FILE.name,
      path: `/home/dj/Downloads/${FILE.name}`,
    });
    expect(notices).toEqual([`Saved ${FILE.name} to /home/dj/Downloads/${FILE.name}`]);
    expect(revoked).toEqual(["blob:lumetra/1"]);

    // Settled once: later answers and the fallback change nothing.
    emitEvent("window", DOWNLOAD_EVENTS.failed, { fileName: FILE.name, error: "late" });
    vi.advanceTimersByTime(REVOKE_FALLBACK_MS);
    expect(notices).toHaveLength(1);
    expect(revoked).toHaveLength(1);
  });

  it("shows the shell's error text when the download failed", () => {
    const notices: string[] = [];
    downloadFile(FILE, (text) => notices.push(text));
    emitEvent("window", DOWNLOAD_EVENTS.failed, {
      fileName: FILE.name,
      error: "Permission denied (os error 13)",
    });
    expect(notices).toEqual(["Permission denied (os error 13)"]);
    expect(revoked).toEqual(["blob:lumetra/1"]);
  });

  it("releases the URL without a notice when no shell answers", () => {
    const notices: string[] = [];
    downloadFile(FILE, (text) => notices.push(text));
    vi.advanceTimersByTime(REVOKE_FALLBACK_MS - 1);
    expect(revoked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(revoked).toEqual(["blob:lumetra/1"]);
    emitEvent("window", DOWNLOAD_EVENTS.finished, { fileName: FILE.name, path: "/d" });
    expect(notices).toEqual([]);
  });
});
