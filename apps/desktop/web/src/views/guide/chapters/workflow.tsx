// Guide chapters: Batch Processing, Waveform Comparison, Verification & Audit Reports.

import { Chapter, ChapterLink, Code, Figure, Note, Table, Topic, TopicLink, Ui } from "../parts";

export function BatchChapter() {
  return (
    <Chapter id="batch">
      <p class="guide-lead">
        A batch writes a processed copy of the chosen tracks into the destination folder, measures every output
        again and records the verification of each one.
      </p>

      <Topic id="batch-run">
        <p>
          A batch processes every track that is checked, <Ui>Ready</Ui> and planned for the current settings.
          Unchecked, failed and completed tracks, and tracks still waiting for a new plan, are left out. The
          button reads <Ui>Process (N)</Ui>: the number of checked tracks when some but not all are checked,
          otherwise the number of tracks in the library. It is disabled with an empty library, while an import
          runs, and while a re-plan runs (<Ui>Planning...</Ui>). <kbd>Ctrl+Enter</kbd> and the mixer's{" "}
          <Ui>⚡ Process Batch</Ui> start the same batch.
        </p>
        <ul>
          <li>
            As many tracks as <Ui>Parallel Analysis Concurrency</Ui> allows are processed at once — at most 8, and
            never more than the batch holds. With 1 task they run strictly one after another.
          </li>
          <li>
            Each running track shows its step and how far it is — <Ui>Writing 42%</Ui>, then{" "}
            <Ui>Verifying</Ui> while its output is measured again (<Ui>Decoding</Ui> when an MP3 is counted after
            its frame gain; <Ui>Staging</Ui> until the first step starts). The control deck shows "Processing
            batch &amp; independent remeasurement..." with the tracks done, the time left and the percentage of
            the batch's audio, so a long mix counts for more than a short intro; the status bar says the same,
            and the taskbar button shows the progress.
          </li>
          <li>
            Each track ends <Ui>Verified</Ui> (every check passed), <Ui>Verified, with notes</Ui> (written and
            checked, with something to read: a planned shortfall, a tag or a length note), <Ui>Missed target</Ui>
            (its DJ loudness missed the plan or the target), <Ui>Failed</Ui> (not written, or a check of the
            ceiling, tags, length or timing failed) or <Ui>Cancelled</Ui>. Every word but Verified comes with its
            reason in one line, the check and by how much (for example "Missed its plan by 0.8 dB (DJ loudness
            -12.8, planned -12.0)"): hover the word, or read it in the Track Inspector and on the Audit screen;
            click <Ui>Error</Ui> for a failed track's whole error.
          </li>
          <li>
            While the batch runs, target, ceiling, mode, destination and the two planning switches are locked,
            and imports and drops are refused.
          </li>
          <li>
            When the batch ends while Lumetra is minimized or in the background, a desktop notification sums it
            up (see <ChapterLink chapter="settings">Settings</ChapterLink>).
          </li>
        </ul>
        <p>
          A completed track is not processed again in the same library. If you change the target afterwards, its
          row shows an amber <Ui>Output</Ui> badge with the target its file was made for. To make another
          version, remove the track, import it again and choose another destination folder: an existing output is
          never overwritten, and the track would fail with "Destination file already exists".
        </p>
      </Topic>

      <Topic id="batch-cancel">
        <p>
          <Ui>Cancel</Ui> stops the batch: tracks being written end <Ui>Cancelled</Ui>, and tracks that had not
          started read "Batch processing was cancelled before this track could start". A cancelled or failed
          track leaves no file at the destination. Retry them from the Audit screen: a retry measures the track
          again if needed and plans it, and the next batch processes it.
        </p>
        <p>
          Closing Lumetra during a batch cancels it and keeps the window open until the running workers have
          cleaned up; a banner shows how many are still active.
        </p>
      </Topic>
    </Chapter>
  );
}

export function WaveformsChapter() {
  return (
    <Chapter id="waveforms">
      <p class="guide-lead">
        Waveforms show what processing did to the audio: the original beside the file that was actually written.
      </p>
      <h3 class="guide-subtitle">The waveform lane</h3>
      <p>
        Under the track table, the lane shows the selected track. <Ui>Before</Ui> is the original,{" "}
        <Ui>After</Ui> the processed output once it exists. <Ui>Fit amplitude</Ui> enlarges quiet material for
        display; <Ui>Expand comparison</Ui> opens the comparison dialog, as does <Ui>Compare waveforms</Ui> in the
        Track Inspector.
      </p>
      <h3 class="guide-subtitle">The comparison dialog</h3>
      <p>
        The dialog draws the original (teal) above the processed output (orange) on one shared amplitude scale,
        both decoded from the files on disk. Zoom with <Ui>2x</Ui>, <Ui>4x</Ui>, <Ui>8x</Ui> or <kbd>+</kbd> and{" "}
        <kbd>-</kbd>, move with <Ui>Earlier</Ui> and <Ui>Later</Ui> or the arrow keys, and pick a moment with the{" "}
        <Ui>Inspect time</Ui> slider or the pointer: the read-out gives the sample peak of both files at that
        point. On the output lane, dashed lines mark the ceiling's amplitude; stretches reaching 98 % of it are
        marked amber, those at or above it red. The header warns when the output belongs to earlier settings or
        to a different source file.
      </p>
      <Figure file="comparison.png" />
      <Note kind="warning">
        These are overview envelopes of sample values. They show where gain or limiting changed the signal, but
        true-peak compliance is established by the <TopicLink topic="verification-checks">verification</TopicLink>,
        not by the picture.
      </Note>
      <p>
        An envelope is built by decoding the whole file once and is then kept in the library database. A file
        whose content changed since it was imported is refused rather than drawn. Previews pause while a batch
        runs.
      </p>

      <Topic id="waveforms-mixer">
        <p>
          The <Ui>Mixer Preview</Ui> screen lets you hear up to 8 library tracks side by side, as channels of a
          club mixer, to judge the level differences between them. In <Ui>Norm</Ui> audition a deck plays the
          processed output when one exists (at unity) and otherwise the source with its planned gain applied;{" "}
          <Ui>Raw</Ui> plays the sources as they are. Each deck has a fader, an input trim (±6 dB),{" "}
          <Ui>CUE</Ui>, <Ui>MUTE</Ui> and phrase jumps to the intro, break or drop; the master bus sums the heard
          decks. The monitor starts off: switch it on to hear anything.
        </p>
        <p>
          The mixer's meters are a listening aid computed by the window's audio engine, and its gain figures a
          local estimate of the plan; the library's measurements remain the reference. The window can play MP3,
          WAV, FLAC, M4A and AAC files; AIFF decks are shown but cannot be played.
        </p>
        <Figure file="mixer.png" />
      </Topic>
    </Chapter>
  );
}

export function VerificationChapter() {
  return (
    <Chapter id="verification">
      <p class="guide-lead">
        After writing, Lumetra opens the output again, decodes and measures it independently, compares it with
        the source and the plan, and only then moves it to the destination.
      </p>

      <Topic id="verification-checks">
        <Table
          testId="guide-checks-table"
          head={["Check (Audit column)", "What is checked", "Outcome"]}
          rows={[
            [
              "Output decodable (Decodable)",
              "The written file is decoded to its end with a fresh decoder.",
              "A file that cannot be decoded fails the track; nothing is written.",
            ],
            [
              "Frame count (Frame Match)",
              "The output's number of sample frames against the source's.",
              "Equal: passed. Different (lossy encoders may add or drop frames): a warning with both counts.",
            ],
            [
              "Metadata (Metadata)",
              "The output's tags against the source's. Title, artist and album must be identical; album artist, genre, comment, key, year, track and disc numbers, BPM, cover art and ReplayGain presence are minor.",
              "A lost minor tag gives a warning; a differing title, artist or album is Failed. The file is kept either way. With Neutralize Existing ReplayGain on, missing ReplayGain tags are expected.",
            ],
            [
              "Timing alignment (Timing Align)",
              "Windows of the output's audio are matched against the source's at several places along the track: the output must start on the source's first sample, not drift, and be as long.",
              "On the source's timeline: passed. An offset, a drift or another length is Failed, with the frames and milliseconds by which cue points and beat grids would be off. Audio with nothing to place (silence, a steady tone) is NotChecked.",
            ],
            [
              "True peak (True Peak)",
              "The output's true peak, measured again with 4x oversampling.",
              "At most the ceiling plus 0.05 dB, or the track fails and nothing is written.",
            ],
            [
              "Target deviation (Inspector)",
              "The output's DJ loudness minus the target.",
              "Within ±0.5 dB passed; up to ±1.0 dB a warning; beyond that Failed and reported as a deviation warning. A capped Preserve Dynamics track misses the target by its shortfall.",
            ],
            [
              "Source immutability",
              "The source's SHA-256 fingerprint before processing, before the commit and after it.",
              "Any change fails the track; before the commit nothing is written.",
            ],
          ]}
        />
        <p>
          A track without warnings is <Code>Passed</Code>; one with any warning is{" "}
          <Code>PassedWithWarnings</Code> and shows as <Ui>Verified, with notes</Ui>. The Inspector's{" "}
          <Ui>Independent Output Verification</Ui> shows the output's DJ loudness and true peak, the frame count,
          the metadata and timing results, and two badges: the loudness against the target and the ceiling.
        </p>
      </Topic>

      <Topic id="verification-exports">
        <p>
          The <Ui>Audit</Ui> screen, "Library Verification &amp; Audit Reports", always shows the whole current
          library:
        </p>
        <ul>
          <li>
            four cards: <Ui>Verified</Ui>, <Ui>Verified, with notes</Ui>,{" "}
            <Ui>Processing Failures / Cancelled</Ui> and the <Ui>Destination Directory</Ui>;
          </li>
          <li>
            the outcome table, filtered by <Ui>All</Ui>, <Ui>Verified</Ui>, <Ui>With notes</Ui> or <Ui>Failed</Ui>,
            with each track's status and its reason, the method, warnings and error and a badge per check;
          </li>
          <li>
            <Ui>Retry</Ui> per track and <Ui>Retry All Failed</Ui> for failed and cancelled tracks, and{" "}
            <Ui>Open Destination Folder</Ui>;
          </li>
          <li>
            <Ui>Export JSON Audit</Ui> and <Ui>Export CSV</Ui>, saved by the window as{" "}
            <Ui>lumetra_audit_report_&lt;milliseconds&gt;.json</Ui> or <Ui>.csv</Ui>. They are built from the
            current library on your machine; nothing is sent anywhere.
          </li>
        </ul>
        <p>
          The JSON report holds one object per track: id, file name, path, source fingerprint, stage, error, the
          full plan, the full verification and the verdict (its kind, status word and reason). The CSV report
          holds one row per track with the method, both fingerprints, the output loudness (integrated and DJ)
          and true peak, the difference from the target, the five check statuses, the status, the details, the
          status word (<Ui>Verdict</Ui>) and its reason (<Ui>VerdictReason</Ui>). Text cells that begin with =, +, - or @ (other than plain numbers)
          get a leading apostrophe so that spreadsheets do not run them as formulas.
        </p>
        <p>
          Your DJ software must analyse the processed files again before use: Lumetra changes the audio samples,
          so stored waveforms and auto-gain values from the originals no longer apply. The Audit screen's{" "}
          <Ui>DJ Software Import &amp; Re-Analysis Protocol</Ui> lists the steps.
        </p>
        <Figure file="audit.png" />
      </Topic>
    </Chapter>
  );
}
