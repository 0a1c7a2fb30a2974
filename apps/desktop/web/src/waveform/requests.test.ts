import { describe, expect, it } from "vitest";
import type { GetWaveformArgs } from "../client/commands";
import type { Envelope } from "../client/types";
import { deferred, type Deferred } from "../testing/fakes";
import {
  ComparisonRequests,
  LaneWaveformRequests,
  type ComparisonSnapshot,
  type LaneSnapshot,
  type WaveformFile,
  type WaveformService,
} from "./requests";
import { FINGERPRINT, monoEnvelope } from "./testEnvelopes";

/** A waveform service whose answers the test gives, one deferred per request. */
function scriptedService() {
  const requests: { args: GetWaveformArgs; answer: Deferred<Envelope> }[] = [];
  const cancelled: string[] = [];
  const service: WaveformService = {
    getWaveform(args) {
      const answer = deferred<Envelope>();
      requests.push({ args, answer });
      return answer.promise;
    },
    async cancelWaveform(requestId) {
      cancelled.push(requestId);
      return null;
    },
  };
  return { service, requests, cancelled };
}

function counter(prefix: string) {
  let n = 0;
  return () => `${prefix}-${++n}`;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const SOURCE: WaveformFile = { path: "/m/a.wav", fingerprint: FINGERPRINT };
const OTHER: WaveformFile = { path: "/m/b.wav", fingerprint: "b".repeat(64) };

describe("inline lane requests", () => {
  function lane() {
    const backend = scriptedService();
    const seen: LaneSnapshot[] = [];
    const tracker = new LaneWaveformRequests(backend.service, (s) => seen.push(s), counter("lane"));
    return { ...backend, tracker, seen, last: () => tracker.snapshot() };
  }

  it("asks once per (path, fingerprint) and shows the accepted envelope", async () => {
    const t = lane();
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    t.tracker.sync({ file: { ...SOURCE }, attempt: 0 });
    expect(t.requests.length).toBe(1);
    expect(t.requests[0]!.args).toEqual({ path: "/m/a.wav", fingerprint: FINGERPRINT, requestId: "lane-1" });
    expect(t.last().load).toEqual({ state: "loading" });

    const e = monoEnvelope(4);
    t.requests[0]!.answer.resolve(e);
    await settle();
    expect(t.last().load).toEqual({ state: "ready", envelope: e });
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    expect(t.requests.length).toBe(1);
    expect(t.cancelled).toEqual([]);
  });

  it("cancels the running request when the file changes and ignores its late answer", async () => {
    const t = lane();
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    t.tracker.sync({ file: OTHER, attempt: 0 });
    expect(t.cancelled).toEqual(["lane-1"]);
    expect(t.requests.map((r) => r.args.requestId)).toEqual(["lane-1", "lane-2"]);

    t.requests[0]!.answer.reject(new Error("Preview cancelled"));
    await settle();
    expect(t.last().load).toEqual({ state: "loading" });

    const e = monoEnvelope(2, () => 0.5, { fingerprint: OTHER.fingerprint });
    t.requests[1]!.answer.resolve(e);
    await settle();
    expect(t.last()).toEqual({ key: expect.stringContaining("/m/b.wav"), load: { state: "ready", envelope: e } });
  });

  it("drops the previous result on a new file without cancelling a finished request", async () => {
    const t = lane();
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    t.requests[0]!.answer.resolve(monoEnvelope(2));
    await settle();
    t.tracker.sync({ file: OTHER, attempt: 0 });
    expect(t.cancelled).toEqual([]);
    expect(t.last().load).toEqual({ state: "loading" });
  });

  it("reports an answer of another file or without audio as invalid, and errors as their text", async () => {
    const t = lane();
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    t.requests[0]!.answer.resolve(monoEnvelope(2, () => 0.5, { fingerprint: "c".repeat(64) }));
    await settle();
    expect(t.last().load).toEqual({ state: "invalid" });

    t.tracker.sync({ file: SOURCE, attempt: 1 });
    t.requests[1]!.answer.resolve({ ...monoEnvelope(2), bins: [] });
    await settle();
    expect(t.last().load).toEqual({ state: "invalid" });

    // A retry re-runs the same file as a new request.
    t.tracker.sync({ file: SOURCE, attempt: 2 });
    expect(t.requests[2]!.args.path).toBe("/m/a.wav");
    t.requests[2]!.answer.reject("File changed; re-import or reprocess before previewing");
    await settle();
    expect(t.last().load).toEqual({
      state: "failed",
      message: "File changed; re-import or reprocess before previewing",
    });
  });

  it("pausing cancels a running request and asks again afterwards, but keeps a finished result", async () => {
    const t = lane();
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    t.tracker.sync(null);
    expect(t.cancelled).toEqual(["lane-1"]);
    expect(t.last()).toEqual({ key: null, load: { state: "idle" } });

    t.tracker.sync({ file: SOURCE, attempt: 0 });
    expect(t.requests.length).toBe(2);
    t.requests[1]!.answer.resolve(monoEnvelope(3));
    await settle();

    t.tracker.sync(null);
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    expect(t.requests.length).toBe(2);
    expect(t.cancelled).toEqual(["lane-1"]);
    expect(t.last().load.state).toBe("ready");
  });

  it("cancels the running request when the lane goes away and reports nothing afterwards", async () => {
    const t = lane();
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    const reported = t.seen.length;
    t.tracker.dispose();
    expect(t.cancelled).toEqual(["lane-1"]);
    t.requests[0]!.answer.resolve(monoEnvelope(2));
    await settle();
    t.tracker.sync({ file: OTHER, attempt: 0 });
    expect(t.seen.length).toBe(reported);
    expect(t.requests.length).toBe(1);
  });

  it("survives a failing cancel", async () => {
    const t = lane();
    t.service.cancelWaveform = () => Promise.reject(new Error("bridge gone"));
    t.tracker.sync({ file: SOURCE, attempt: 0 });
    t.tracker.sync({ file: OTHER, attempt: 0 });
    await settle();
    expect(t.requests.length).toBe(2);
  });
});

describe("comparison dialog requests", () => {
  function dialog() {
    const backend = scriptedService();
    const seen: ComparisonSnapshot[] = [];
    const tracker = new ComparisonRequests(backend.service, (s) => seen.push(s), counter("dialog"));
    return { ...backend, tracker, seen, last: () => tracker.snapshot() };
  }

  it("asks for the source, then for the output, with one id per opening", async () => {
    const t = dialog();
    t.tracker.open(SOURCE, OTHER);
    // Asking for both at once would make the second cancel the first.
    expect(t.requests.length).toBe(1);
    expect(t.requests[0]!.args).toEqual({ path: "/m/a.wav", fingerprint: FINGERPRINT, requestId: "dialog-1" });
    expect(t.last()).toEqual({ requestId: "dialog-1", source: { state: "loading" }, output: { state: "idle" } });

    const source = monoEnvelope(3);
    t.requests[0]!.answer.resolve(source);
    await settle();
    expect(t.requests.length).toBe(2);
    expect(t.requests[1]!.args).toEqual({ path: "/m/b.wav", fingerprint: OTHER.fingerprint, requestId: "dialog-1" });
    expect(t.last().source).toEqual({ state: "ready", envelope: source });
    expect(t.last().output).toEqual({ state: "loading" });

    t.requests[1]!.answer.reject(new Error("File changed during preview"));
    await settle();
    expect(t.last().output).toEqual({ state: "failed", message: "File changed during preview" });

    t.tracker.close();
    expect(t.cancelled).toEqual(["dialog-1"]);
  });

  it("still asks for the output after the source failed, and makes one request without an output", async () => {
    const t = dialog();
    t.tracker.open(SOURCE, OTHER);
    t.requests[0]!.answer.reject("Waveform preview currently supports mono and stereo");
    await settle();
    expect(t.last().source).toEqual({
      state: "failed",
      message: "Waveform preview currently supports mono and stereo",
    });
    expect(t.requests.length).toBe(2);

    const single = dialog();
    single.tracker.open(SOURCE, null);
    single.requests[0]!.answer.resolve(monoEnvelope(1));
    await settle();
    expect(single.requests.length).toBe(1);
    expect(single.last().output).toBeNull();
  });

  it("a restart cancels the old id, uses a new one and ignores the old answers", async () => {
    const t = dialog();
    t.tracker.open(SOURCE, OTHER);
    t.tracker.open(SOURCE, { ...OTHER, fingerprint: "d".repeat(64) });
    expect(t.cancelled).toEqual(["dialog-1"]);
    expect(t.last().requestId).toBe("dialog-2");

    t.requests[0]!.answer.resolve(monoEnvelope(9));
    await settle();
    // The first opening's answer neither shows nor asks for its output.
    expect(t.last().source).toEqual({ state: "loading" });
    expect(t.requests.map((r) => r.args.requestId)).toEqual(["dialog-1", "dialog-2"]);
  });

  it("after close nothing more is asked or shown", async () => {
    const t = dialog();
    t.tracker.open(SOURCE, OTHER);
    t.tracker.close();
    t.tracker.close();
    expect(t.cancelled).toEqual(["dialog-1"]);
    const reported = t.seen.length;
    t.requests[0]!.answer.resolve(monoEnvelope(2));
    await settle();
    expect(t.requests.length).toBe(1);
    expect(t.seen.length).toBe(reported);
  });
});
