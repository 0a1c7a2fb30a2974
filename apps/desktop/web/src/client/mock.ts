// Simulated back end for a plain browser and for Vitest. It answers the
// start-up calls and the commands that only toggle flags; everything that
// would decode, measure or write files is refused with a plain message.

import type { CommandName, Commands, EncoderAvailability } from "./contract";

const SIMULATED_MUSIC = "/simulation/Music";

const DEMO_FIXTURES = [
  "demo_01_deep_house_minus18dbfs.wav",
  "demo_02_dynamic_dance_model.wav",
  "demo_03_club_sub_hot_0dbfs.wav",
  "demo_04_techno_groove_minus11dbfs.wav",
  "demo_05_ambient_headroom.wav",
].map((name) => `/simulation/demo-fixtures/${name}`);

const ENCODERS: EncoderAvailability = {
  ffmpegAvailable: true,
  ffmpegPath: "/usr/bin/ffmpeg",
  nativeFormats: ["wav", "mp3 (PreserveDynamics FrameGain)"],
  ffmpegFormats: ["flac", "aiff", "m4a", "aac", "mp3 (MatchTarget limiter)"],
};

/** Simulated answers, typed by the command description. */
const handlers: { [K in CommandName]?: (args: Commands[K]["args"]) => Commands[K]["answer"] } = {
  get_default_output_dir: () => `${SIMULATED_MUSIC}/Lumetra_Normalized`,
  get_core_count: () => 8,
  take_startup_notices: () => [],
  check_encoder_availability: () => structuredClone(ENCODERS),
  get_saved_library_session: () => [],
  save_library_session: () => null,
  clear_library_session: () => null,
  remove_library_track: () => null,
  start_job_session: () => null,
  end_job_session: () => null,
  cancel_processing: () => null,
  reset_cancel_flag: () => null,
  cancel_analysis: () => null,
  reset_cancel_analysis_flag: () => null,
  set_taskbar_progress: () => null,
  cancel_waveform: () => null,
  pick_files_dialog: () => [],
  pick_folder_dialog: () => null,
  pick_file_dialog: () => null,
  save_text_file: () => null,
  resolve_demo_fixtures: () => [...DEMO_FIXTURES],
  get_track_artwork: () => null,
};

/** Answers like the back end would, asynchronously; unknown or heavy commands reject with text. */
export async function mockInvoke(name: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = (handlers as Record<string, ((args: unknown) => unknown) | undefined>)[name];
  if (handler === undefined) {
    throw `${name} is not available in simulation mode`;
  }
  return handler(args);
}
