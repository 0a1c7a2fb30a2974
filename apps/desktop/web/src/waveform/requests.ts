// Bookkeeping of `get_waveform` requests for the two waveform views.
//
// The back end builds one envelope at a time and a new request supersedes the
// running one, so each view keeps at most one request in flight, cancels it
// with `cancel_waveform` when it no longer wants it, and ignores answers that
// arrive for anything but its current request.
//
// - The inline lane asks for one file at a time: one request per (path,
//   fingerprint) and attempt; a new pair cancels the running request and
//   drops the previous result. Each request gets its own random id.
// - The comparison dialog uses one id per opening: the source envelope first,
//   then, when there is one, the output envelope with the same id (asking for
//   both at once would make the second cancel the first).
//
// All callbacks run on the page's script thread.

import type { GetWaveformArgs } from "../client/commands";
import { errorText } from "../client/transport";
import type { Envelope } from "../client/types";
import { isEnvelopeAcceptable } from "./envelope";

/** The two commands of the waveform service; `Api` satisfies it. */
export interface WaveformService {
  getWaveform(args: GetWaveformArgs): Promise<Envelope>;
  cancelWaveform(requestId: string): Promise<unknown>;
}

export interface WaveformFile {
  path: string;
  /** The fingerprint the page holds for the file; the envelope must carry the same. */
  fingerprint: string;
}

export type EnvelopeLoad =
  | { state: "idle" }
  | { state: "loading" }
  | { state: "ready"; envelope: Envelope }
  /** The answer is not the envelope of the requested file, or has no usable audio. */
  | { state: "invalid" }
  | { state: "failed"; message: string };

export const IDLE_LOAD: EnvelopeLoad = { state: "idle" };
const LOADING: EnvelopeLoad = { state: "loading" };

export function randomRequestId(): string {
  return crypto.randomUUID();
}

/** Cancels on the back end; a failed cancel changes nothing for the page. */
function cancelQuietly(service: WaveformService, requestId: string): void {
  void service.cancelWaveform(requestId).catch(() => {});
}

/** Identity of a lane request: the file and the attempt (a retry re-runs the same file). */
export function laneRequestKey(file: WaveformFile, attempt: number): string {
  return `${file.path}\u0000${file.fingerprint}\u0000${attempt}`;
}

export interface LaneSnapshot {
  /** Key of the request the load belongs to; null before the first request. */
  key: string | null;
  load: EnvelopeLoad;
}

/**
 * The inline lane's one request. `sync` is called with what the lane wants
 * now after every render; it starts, keeps or cancels the request so that
 * each (path, fingerprint, attempt) is asked for once.
 */
export class LaneWaveformRequests {
  private snapshotValue: LaneSnapshot = { key: null, load: IDLE_LOAD };
  /** The request in flight; answers of any other are stale. */
  private running: { id: string; key: string } | null = null;
  private disposed = false;

  constructor(
    private readonly service: WaveformService,
    private readonly onChange: (snapshot: LaneSnapshot) => void,
    private readonly newRequestId: () => string = randomRequestId,
  ) {}

  snapshot(): LaneSnapshot {
    return this.snapshotValue;
  }

  /**
   * What the lane wants: a file (and attempt), or nothing while it pauses or
   * has no file. Nothing cancels a running request and forgets it (it is
   * asked again later); a finished result is kept, so that returning to the
   * same file shows it without a new request. A different file cancels the
   * running request, drops the previous result and starts a new request.
   */
  sync(target: { file: WaveformFile; attempt: number } | null): void {
    if (this.disposed) return;
    if (target === null) {
      if (this.running !== null) {
        this.cancelRunning();
        this.publish({ key: null, load: IDLE_LOAD });
      }
      return;
    }
    const key = laneRequestKey(target.file, target.attempt);
    if (key === this.snapshotValue.key) return;
    this.cancelRunning();
    this.start(target.file, key);
  }

  /** The lane went away: the running request is cancelled and later answers are ignored. */
  dispose(): void {
    if (this.disposed) return;
    this.cancelRunning();
    this.disposed = true;
  }

  private start(file: WaveformFile, key: string): void {
    const id = this.newRequestId();
    const request = { id, key };
    this.running = request;
    this.publish({ key, load: LOADING });
    this.service.getWaveform({ path: file.path, fingerprint: file.fingerprint, requestId: id }).then(
      (envelope) => {
        if (this.running !== request) return;
        this.running = null;
        const load: EnvelopeLoad = isEnvelopeAcceptable(envelope, file.fingerprint)
          ? { state: "ready", envelope }
          : { state: "invalid" };
        this.publish({ key, load });
      },
      (error: unknown) => {
        if (this.running !== request) return;
        this.running = null;
        this.publish({ key, load: { state: "failed", message: errorText(error) } });
      },
    );
  }

  private cancelRunning(): void {
    const running = this.running;
    if (running === null) return;
    this.running = null;
    cancelQuietly(this.service, running.id);
  }

  private publish(snapshot: LaneSnapshot): void {
    this.snapshotValue = snapshot;
    if (!this.disposed) this.onChange(snapshot);
  }
}

export interface ComparisonSnapshot {
  /** Id of the current opening; null while closed. */
  requestId: string | null;
  source: EnvelopeLoad;
  /** Null when there is no processed output to compare. */
  output: EnvelopeLoad | null;
}

const CLOSED: ComparisonSnapshot = { requestId: null, source: IDLE_LOAD, output: null };

/**
 * The comparison dialog's requests: one id per opening (or restart), the
 * source envelope first, then the output envelope. The dialog relies on the
 * service's own identity checks, so answers are taken as they come.
 */
export class ComparisonRequests {
  private snapshotValue: ComparisonSnapshot = CLOSED;

  constructor(
    private readonly service: WaveformService,
    private readonly onChange: (snapshot: ComparisonSnapshot) => void,
    private readonly newRequestId: () => string = randomRequestId,
  ) {}

  snapshot(): ComparisonSnapshot {
    return this.snapshotValue;
  }

  /** Starts an opening; a previous one is closed first (its id cancelled, its answers ignored). */
  open(source: WaveformFile, output: WaveformFile | null): void {
    this.close();
    const requestId = this.newRequestId();
    this.publish({ requestId, source: LOADING, output: output === null ? null : IDLE_LOAD });
    const current = () => this.snapshotValue.requestId === requestId;

    const afterSource = () => {
      if (!current() || output === null) return;
      this.publish({ ...this.snapshotValue, output: LOADING });
      this.fetch(output, requestId).then((load) => {
        if (current()) this.publish({ ...this.snapshotValue, output: load });
      });
    };

    this.fetch(source, requestId).then((load) => {
      if (!current()) return;
      this.publish({ ...this.snapshotValue, source: load });
      afterSource();
    });
  }

  /** Ends the opening: `cancel_waveform` with its id; later answers change nothing. */
  close(): void {
    const id = this.snapshotValue.requestId;
    if (id === null) return;
    this.snapshotValue = CLOSED;
    cancelQuietly(this.service, id);
  }

  private fetch(file: WaveformFile, requestId: string): Promise<EnvelopeLoad> {
    return this.service
      .getWaveform({ path: file.path, fingerprint: file.fingerprint, requestId })
      .then(
        (envelope): EnvelopeLoad => ({ state: "ready", envelope }),
        (error: unknown): EnvelopeLoad => ({ state: "failed", message: errorText(error) }),
      );
  }

  private publish(snapshot: ComparisonSnapshot): void {
    this.snapshotValue = snapshot;
    this.onChange(snapshot);
  }
}
