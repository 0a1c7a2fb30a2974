// Guide chapters: Settings, and Questions & Answers.

import {
  AIR_GAPPED_LINE,
  CONCURRENCY_HINT,
  CONCURRENCY_LABEL,
  FRAME_GAIN_HINT,
  FRAME_GAIN_LABEL,
  NOTIFICATION_WARNING,
  NOTIFICATIONS_HINT,
  NOTIFICATIONS_LABEL,
  REPLAYGAIN_HINT,
  REPLAYGAIN_LABEL,
  SETTINGS_TITLE,
} from "../../../guide/settings";
import type { ComponentChildren } from "preact";
import { Chapter, ChapterLink, Code, Note, Table, Topic, TopicLink, Ui } from "../parts";

export function SettingsChapter() {
  return (
    <Chapter id="settings">
      <p class="guide-lead">
        The Settings button in the header opens <Ui>{SETTINGS_TITLE}</Ui>: the preferences that are not on the
        control deck. Changes take effect at once; there is no Apply step.
      </p>
      <Table
        testId="guide-settings-table"
        head={["Control", "Range", "Effect", "Kept"]}
        rows={[
          [
            CONCURRENCY_LABEL,
            "1 task up to one per core of the machine (4 at first)",
            <>
              {CONCURRENCY_HINT} The number of tracks measured at once during an import and processed at once in a
              batch. With 1 task both run strictly one after another.
            </>,
            "Remembered",
          ],
          [
            REPLAYGAIN_LABEL,
            "On / off (on at every start)",
            <>
              {REPLAYGAIN_HINT} Outputs encoded through FFmpeg get their track ReplayGain tags cleared, and M4A
              outputs lose their ReplayGain items. WAV outputs keep their tag chunks as they are, and frame-gain
              MP3s keep every tag (the plan says so). A change re-plans the library.
            </>,
            "Not stored",
          ],
          [
            FRAME_GAIN_LABEL,
            "On / off (on at every start)",
            <>
              {FRAME_GAIN_HINT} Off: MP3 files are re-encoded instead, which needs FFmpeg. A change re-plans the
              library.
            </>,
            "Not stored",
          ],
          [
            NOTIFICATIONS_LABEL,
            "On / off (on at first)",
            <>
              {NOTIFICATIONS_HINT} Lumetra asks the system for permission before sending one.
            </>,
            "Remembered",
          ],
        ]}
      />
      <p>
        While the dialog is open with notifications on, Lumetra asks the system whether it may show them. If not,
        the dialog warns: "{NOTIFICATION_WARNING}"
      </p>
      <p>
        The two planning switches cannot change while a batch runs. The dialog closes with <Ui>Done</Ui>, its ×
        button, <kbd>Escape</kbd> or a click outside it. Its last line is a promise this Guide repeats: "
        {AIR_GAPPED_LINE}"
      </p>

      <Topic id="settings-shortcuts">
        <p>
          Shortcuts work with <kbd>Ctrl</kbd> (or <kbd>Cmd</kbd>), anywhere in the window — except while a dialog
          is open or while you type in a text field.
        </p>
        <Table
          testId="guide-shortcuts-table"
          head={["Keys", "Action"]}
          rows={[
            [<kbd>Ctrl+O</kbd>, "Import files: the file dialog, then the import."],
            [<kbd>Ctrl+Shift+O</kbd>, "Import a folder with its subfolders."],
            [<kbd>Ctrl+Enter</kbd>, "Start the batch, like the Process button."],
            [
              <kbd>↑ / ↓ / Space</kbd>,
              "In the track table: select the previous or next row, and check or uncheck the focused row. Enter selects the row.",
            ],
            [<kbd>Escape</kbd>, "Close the Track Inspector, a dialog or an open error tooltip."],
          ]}
        />
      </Topic>
    </Chapter>
  );
}

const QUESTIONS: readonly { question: string; answer: ComponentChildren }[] = [
  {
    question: "Will Lumetra ever change my original files?",
    answer: (
      <>
        No. Sources are only read; outputs go to the destination folder, and an output is committed only if the
        source's fingerprint is unchanged. See <ChapterLink chapter="philosophy">Philosophy</ChapterLink>.
      </>
    ),
  },
  {
    question: "Does anything leave my computer?",
    answer:
      "No. Measuring, processing, the library database, the audit exports and this Guide all stay on your machine. There is no telemetry and no online service.",
  },
  {
    question: "Why is my processed track quieter than the target?",
    answer: (
      <>
        In Preserve Dynamics the gain stops where the true peak would pass the ceiling; the rest is the shortfall
        shown in the Gain Plan column. MP3 frame gain moves in whole 1.5 dB steps: the nearest one, or one
        below where the ceiling binds. Use Match Target or a higher ceiling to close the gap; see{" "}
        <TopicLink topic="modes-gain">how the gain is planned</TopicLink>.
      </>
    ),
  },
  {
    question: "How do I bring a whole set to one level without the limiter?",
    answer:
      "Before Process, the line above the control deck says how many checked tracks reach the target, how many fall short and by how much, and how many are turned down because their true peak is over the ceiling. The Common button beside the target slider offers the loudest target every checked track reaches in Preserve Dynamics (rounded down to 0.1 LU); one click sets it. The tracks that hold that level down are named; Limit these gives those tracks alone the limiter (Match Target), and the common level rises to what the others allow. Unlimit gives them the batch's mode again. An MP3 with frame gain still moves in whole 1.5 dB steps and may stay a little under the common level. In short windows the line stands in the status bar.",
  },
  {
    question: "Why was my MP3 re-encoded instead of using frame gain?",
    answer:
      "Frame gain is used only in Preserve Dynamics with Allow MP3 Lossless Frame Gain on. Match Target needs the decoded audio for its limiter, so MP3 files are re-encoded there.",
  },
  {
    question: "Why do FLAC, AIFF or M4A tracks fail with an FFmpeg message?",
    answer: (
      <>
        Those formats, and re-encoded MP3s, are written through FFmpeg. Install it on <Code>PATH</Code>, put it
        beside Lumetra or name it in <Code>LUMETRA_FFMPEG_PATH</Code>, then retry the tracks from the Audit
        screen. WAV and MP3 frame gain never need it.
      </>
    ),
  },
  {
    question: "A track failed with \u201CDestination file already exists\u201D. What now?",
    answer:
      "Lumetra never overwrites a file. Choose an empty destination folder, or move the earlier output away, and retry the track.",
  },
  {
    question: "Why does a track say it is silent or has insufficient audio?",
    answer:
      "It is shorter than 0.4 seconds or contains only digital silence, so there is no loudness to measure and nothing to plan.",
  },
  {
    question: "What does INTER_SAMPLE_PEAKS_DETECTED mean?",
    answer:
      "The true peak between the samples is more than 0.1 dB above the highest sample. Players and lossy decoders can clip such a file even though no sample reaches full scale; the ceiling is measured on the true peak for this reason.",
  },
  {
    question: "What happens to ReplayGain tags?",
    answer: (
      <>
        With Neutralize Existing ReplayGain on, outputs encoded through FFmpeg lose their track ReplayGain tags so
        that players do not apply a second gain on top of Lumetra's. MP3 frame gain keeps every tag as it was; see
        the <ChapterLink chapter="settings">Settings</ChapterLink> chapter.
      </>
    ),
  },
  {
    question: "Why must Rekordbox, Engine DJ, Serato or Traktor analyse the outputs again?",
    answer:
      "Lumetra changes the audio samples themselves, so waveforms and auto-gain values computed from the originals no longer fit. Import the destination folder and let the software analyse it. Sample durations are kept, so cue points and beat grids line up; a lossy re-encode that changed the length is flagged by the frame-count check.",
  },
  {
    question: "Can I process the same track again with another target?",
    answer:
      "Not in the same library: completed tracks are skipped. Remove the track, import it again, choose another destination folder and process it.",
  },
  {
    question: "Why can a deck in the Mixer Preview not play my AIFF file?",
    answer:
      "The mixer plays files through the window's own audio engine, which does not decode AIFF. Measuring and processing are not affected.",
  },
];

export function FaqChapter() {
  return (
    <Chapter id="faq">
      <dl class="guide-faq">
        {QUESTIONS.map(({ question, answer }) => (
          <div key={question} class="guide-faq__item">
            <dt class="guide-faq__question">{question}</dt>
            <dd class="guide-faq__answer">{answer}</dd>
          </div>
        ))}
      </dl>
      <Note>Still stuck? The Audit export holds every plan and verification, with the exact error texts.</Note>
    </Chapter>
  );
}
