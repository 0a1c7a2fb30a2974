// Audio fixtures made at test time with the real ffmpeg.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

/**
 * Writes a sine tone of `seconds` at `frequency` Hz and `volumeDb` (relative to full scale)
 * into `folder/name`; the extension picks the format. Returns the absolute path.
 */
export function tone(folder, name, { seconds = 8, frequency = 440, volumeDb = -18, channels = 2 } = {}) {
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
    ...codec, path,
  ]);
  return path;
}
