// Guide chapters: Philosophy and Quick Start.

import { TARGET_PRESETS_LUFS } from "../../library/ControlDeck";
import { Chapter, Code, Figure, Note, Table, TopicLink, Ui } from "../parts";

export function PhilosophyChapter() {
  return (
    <Chapter id="philosophy">
      <p class="guide-lead">
        Lumetra prepares your music files for playback at an even loudness under a true-peak ceiling. It
        measures every track, shows the gain it would apply, and on request writes a processed copy of each
        checked file into a separate destination folder. Three principles run through everything it does.
      </p>

      <h3 class="guide-subtitle">Local-first execution</h3>
      <p>
        Decoding, measuring, planning, limiting and writing all happen on this computer, in Lumetra's native
        engine. Nothing is uploaded, there is no account and no telemetry, and this Guide is part of the
        program, so it works without a connection. Measurements are cached in a local library database (
        <Ui>library.db</Ui> in your user's application data folder) so that an unchanged file is never
        measured twice; your preferences stay in the window's local storage. Where a format needs an encoder
        (FLAC, AIFF, M4A/AAC and re-encoded MP3), Lumetra runs FFmpeg on your machine as a separate local
        process.
      </p>

      <h3 class="guide-subtitle">Source immutability</h3>
      <p>
        Source files are only ever read. Every output goes to the destination folder you choose (by default{" "}
        <Ui>Lumetra_Normalized</Ui> in your Music folder) under the source's own file name and extension.
        Lumetra first writes a hidden temporary file (its name begins with <Ui>.lumetra</Ui>) in that folder and
        moves it into place only after verification, with a rename that never replaces an existing file.
      </p>
      <ul>
        <li>
          A destination that would be the source itself — the same file, or the same folder with a name that
          differs only in letter case — is refused.
        </li>
        <li>An existing file at the destination is never overwritten; the track fails instead.</li>
        <li>
          The source's SHA-256 fingerprint is taken before processing, again just before the output is
          committed and once more afterwards. If the content changed, the commit is aborted and the track
          fails.
        </li>
        <li>A failed or cancelled track leaves nothing at the destination: its temporary file is deleted.</li>
      </ul>

      <h3 class="guide-subtitle">Independent verification</h3>
      <p>
        Every written file is decoded again from disk and measured with the same meter that measured the
        sources — the result is never taken on trust from the processing itself. Its true peak must stay
        within 0.05 dB of the ceiling or the file is not written at all; its decodability, frame count, tags
        and loudness against the target are checked and reported per track in the Track Inspector, on the
        Audit screen and in the exported audit reports.
      </p>
    </Chapter>
  );
}

const PRESET_NOTES: Readonly<Record<number, string>> = {
  [-14]:
    "The level many streaming services play at. The most headroom: most tracks are turned down or gain little, and dynamic material keeps its full dynamics. Good for mixed genres and warm-up sets.",
  [-12]:
    "Lumetra's starting value: a balanced level for DJ sets that linear gain reaches on many club tracks without touching the ceiling.",
  [-9]:
    "A loud club level. Dynamic tracks often reach the ceiling first: in Preserve Dynamics they show a shortfall; Match Target closes the gap with the limiter.",
  [-6]:
    "Very loud. Only densely mastered tracks get there with linear gain; in Match Target the limiter does substantial work and transients lose punch. Use with care.",
};

export function QuickStartChapter() {
  return (
    <Chapter id="quick-start">
      <p class="guide-lead">Five steps take a folder of tracks from ingest to a verified, audited output library.</p>
      <ol class="guide-steps">
        <li>
          <h3 class="guide-step__title">Ingest</h3>
          <p>
            Drag files or folders anywhere onto the window, or use <Ui>Select Audio Files</Ui> (
            <kbd>Ctrl+O</kbd>) and <Ui>Add Folder (Recursive)</Ui> (<kbd>Ctrl+Shift+O</kbd>). Folders are
            scanned with their subfolders for <Ui>.wav</Ui>, <Ui>.aif</Ui>, <Ui>.aiff</Ui>, <Ui>.flac</Ui>,{" "}
            <Ui>.mp3</Ui>, <Ui>.m4a</Ui> and <Ui>.aac</Ui> files; a file that is already in the library is
            skipped. The folders you import from are remembered as music roots in the Music Explorer for
            one-click rescans. To try Lumetra without your own music, press <Ui>Try with demo tracks</Ui> at the top of this
            Guide (or start it with <Code>lumetra --demo</Code>): five generated tracks are imported.
          </p>
          <Figure file="empty-library.png" />
        </li>
        <li>
          <h3 class="guide-step__title">Measure</h3>
          <p>
            Each new track is decoded and measured (status <Ui>Measuring</Ui>, then <Ui>Planning</Ui>); the
            import status bar shows the progress. As many tracks as the Settings allow are measured at once. A
            file measured before and unchanged since (same path, size and modification time) takes its
            measurement from the cache at once.
          </p>
        </li>
        <li>
          <h3 class="guide-step__title">Set target, ceiling and mode</h3>
          <p>
            On the control deck, choose <Ui>TARGET LOUDNESS</Ui> (a slider from -24.0 to -1.0 LUFS in 0.5 steps,
            or a preset), <Ui>PEAK CEILING</Ui> and <Ui>ALGORITHM MODE</Ui>. Every change re-plans the whole
            library at once: the <Ui>Gain Plan</Ui> column shows the gain each track will get and, when the
            ceiling caps it, a shortfall chip such as <Ui>1.5 dB short</Ui>.
          </p>
          <Table
            testId="guide-presets-table"
            caption="Target presets"
            head={["Preset", "When to use it"]}
            rows={TARGET_PRESETS_LUFS.map((preset) => [
              <span class="mono">{preset.toFixed(1)} LUFS</span>,
              PRESET_NOTES[preset] ?? "",
            ])}
          />
          <Figure file="planned-batch.png" />
        </li>
        <li>
          <h3 class="guide-step__title">Process</h3>
          <p>
            Choose the destination with <Ui>Change</Ui>, check the tracks you want (new imports start checked)
            and press <Ui>Process (N)</Ui> or <kbd>Ctrl+Enter</kbd>. Only checked tracks that are ready and
            planned for the current settings are processed; see{" "}
            <TopicLink topic="batch-run">what a batch processes</TopicLink>.
          </p>
        </li>
        <li>
          <h3 class="guide-step__title">Audit</h3>
          <p>
            Finished tracks read <Ui>Verified</Ui> in the Status column. Open <Ui>Audit</Ui> for the per-check
            breakdown, retry failed or cancelled tracks, open the destination folder and export the audit trail
            as JSON or CSV. Then import the destination folder into your DJ software and let it analyse the new
            files.
          </p>
        </li>
      </ol>
      <Note>
        Lumetra never converts between formats: a WAV stays a WAV, an MP3 an MP3, with the source's file name,
        sample rate and channel count.
      </Note>
    </Chapter>
  );
}
