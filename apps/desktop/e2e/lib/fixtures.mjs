// Fixtures made at test time: audio with the real ffmpeg, saved libraries with lumetra-cli.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { cliCall } from "./lumetra.mjs";

/**
 * Writes a sine tone of `seconds` at `frequency` Hz and `volumeDb` (relative to full scale)
 * into `folder/name`; the extension picks the format; `tags` (name to value, e.g. TITLE, BPM)
 * are written as the format's tags. Returns the absolute path.
 */
export function tone(folder, name, { seconds = 8, frequency = 440, volumeDb = -18, channels = 2, tags = {} } = {}) {
  mkdirSync(folder, { recursive: true });
  const path = join(folder, name);
  const codec = {
    wav: ["-c:a", "pcm_s16le"],
    flac: ["-c:a", "flac"],
    mp3: ["-c:a", "libmp3lame", "-b:a", "192k"],
    m4a: ["-c:a", "aac", "-b:a", "192k"],
  }[name.split(".").pop()];
  execFileSync("ffmpeg", [
    "-nostdin", "-v", "error", "-y",
    "-f", "lavfi", "-i", `sine=frequency=${frequency}:sample_rate=44100:duration=${seconds}`,
    "-af", `volume=${volumeDb}dB`, "-ac", String(channels),
    ...Object.entries(tags).flatMap(([key, value]) => ["-metadata", `${key}=${value}`]),
    ...codec, path,
  ]);
  return path;
}

/**
 * Writes `seconds` of music-like material (pink noise and a kick every half second, different
 * for each `seed`) at about `volumeDb` into `folder/name`: unlike a steady tone, its timing can
 * be checked. Returns the absolute path.
 */
export function music(folder, name, { seconds = 8, seed = 1, volumeDb = -18 } = {}) {
  mkdirSync(folder, { recursive: true });
  const path = join(folder, name);
  const codec = { wav: ["-c:a", "pcm_s16le"], flac: ["-c:a", "flac"] }[name.split(".").pop()];
  execFileSync("ffmpeg", [
    "-nostdin", "-v", "error", "-y",
    "-f", "lavfi", "-i", `anoisesrc=color=pink:amplitude=0.25:duration=${seconds}:seed=${seed}`,
    "-f", "lavfi", "-i", `aevalsrc=exprs=0.5*sin(2*PI*50*t)*exp(-10*mod(t\\,0.5)):s=44100:d=${seconds}`,
    "-filter_complex", `[0][1]amix=inputs=2:normalize=0,volume=${volumeDb + 6}dB,aformat=channel_layouts=stereo`,
    "-ar", "44100", ...codec, path,
  ]);
  return path;
}

/**
 * Saves, into the library of `env`, a session of `count` tracks whose files live on a drive that
 * is not connected ("Failed", unchecked), followed by the tracks of `extraPaths`: a restore
 * answers at once, so what a test measures is the page's own work.
 */
export function saveOfflineSession(home, env, count, extraPaths = []) {
  const template = tone(join(home, "music"), "template.wav", { seconds: 1 });
  const probed = cliCall(env, "probe_file", { path: template });
  const paths = Array.from(
    { length: count },
    (_, i) => `/media/offline-drive/Crate ${i % 50}/Track ${String(i).padStart(4, "0")}.wav`,
  );
  const tracks = [...paths, ...extraPaths].map((path) => ({
    id: path,
    source: { ...probed, path, fileName: path.split("/").pop() },
    analysis: null,
    plan: null,
    planRevision: null,
    verification: null,
    stage: "Failed",
    error: null,
    selected: false,
    completedOutput: null,
  }));
  cliCall(env, "save_library_session", { tracks });
}
