// Guide chapters: Loudness & True Peak, Processing Modes, True-Peak Ceilings.

import { CEILING_OPTIONS } from "../../library/ControlDeck";
import { Chapter, ChapterLink, Code, Figure, Note, Table, Topic, TopicLink, Ui } from "../parts";

export function LoudnessChapter() {
  return (
    <Chapter id="loudness">
      <p class="guide-lead">
        Every track is decoded completely and measured once on import; every output is measured again the same
        way after it is written. Loudness is given in LUFS, true peak in dBTP and sample peak in dBFS.
      </p>

      <h3 class="guide-subtitle">Integrated loudness (ITU-R BS.1770-4)</h3>
      <p>
        The K-weighted energy of the whole track, measured in 400 ms blocks that overlap by 75 % and gated
        twice: blocks quieter than -70 LUFS are ignored (absolute gate), then blocks more than 10 LU below the
        loudness of the rest (relative gate). Every channel counts with weight 1.0, whatever the channel count.
        Shown as <Ui>Integrated</Ui> in the track table and the Track Inspector.
      </p>

      <h3 class="guide-subtitle">DJ loudness (the representative loudness)</h3>
      <p>
        What the floor hears is the loud, sustained part of a track — the drops and full choruses — not an
        average that includes quiet intros and breakdowns. Lumetra computes the short-term loudness over
        3-second windows every 100 ms, keeps the values above -36 LUFS and takes their 90th percentile: the
        level the track sits at through its loud passages. This value, <Ui>DJ loudness</Ui>, is the one the
        gain plan brings to your target. A track shorter than 3 seconds, or without any short-term value above
        -36 LUFS, uses its integrated loudness instead.
      </p>

      <h3 class="guide-subtitle">4x true peak</h3>
      <p>
        Samples can hide peaks between them that appear once the signal is converted to analogue or decoded
        from a lossy file. Lumetra's true-peak meter oversamples four times at sample rates up to 48 kHz and
        twice up to 96 kHz, interpolating with a windowed-sinc filter, and reports the highest value in dBTP;
        above 96 kHz it reports the sample peak. When the true peak lies more than 0.1 dB above the sample peak,
        the measurement carries the warning <Code>INTER_SAMPLE_PEAKS_DETECTED</Code>. The same detector drives
        the limiter and checks every output.
      </p>

      <h3 class="guide-subtitle">The meter</h3>
      <p>
        The Track Inspector shows <Ui>DJ Loudness vs Target</Ui> on a scale from -24 to 0 LUFS, with a
        white marker at the target. Beneath it: <Ui>DJ Loudness</Ui>, <Ui>True Peak (4x Sinc)</Ui>{" "}
        (red above 0 dBTP) and, under <Ui>More measurements</Ui>, the integrated loudness, the short-term maximum
        and the sample peak. Values are rounded to hundredths.
      </p>
      <Figure file="inspector.png" />
      <Note>
        A file shorter than 0.4 seconds, or digital silence, cannot be measured: it is marked Failed with
        "Track is silent or has insufficient audio content for loudness analysis". Lumetra designs its
        K-weighting for each file's own sample rate, so its figures can differ from a 48 kHz reference meter by a
        few hundredths of a dB.
      </Note>
    </Chapter>
  );
}

export function ModesChapter() {
  return (
    <Chapter id="modes">
      <p class="guide-lead">
        The algorithm mode decides what happens when the gain that reaches the target would push the true peak
        above the ceiling.
      </p>
      <Table
        testId="guide-modes-table"
        caption="Processing modes"
        head={["Mode", "What it does", "Result"]}
        rows={[
          [
            <>
              Preserve Dynamics
              <br />
              <span class="muted">Pure Linear Gain</span>
            </>,
            "One constant gain for the whole track and nothing else: transients, crest factor and the mix stay as they were. The gain is the smaller of what the target asks for and what the ceiling allows.",
            "The output never passes the ceiling. A capped track comes out quieter than the target; the missing loudness is shown as a shortfall (a chip in the Gain Plan column, \u201CCapped by true-peak ceiling\u201D in the Inspector).",
          ],
          [
            <>
              Match Target
              <br />
              <span class="muted">Brickwall Limiter</span>
            </>,
            "The full gain is applied; when that would exceed the ceiling, the true-peak limiter holds the peaks under it.",
            "Every track reaches the target loudness, at the cost of peak reduction on tracks that had little headroom. MP3 files are always re-encoded in this mode, because the limiter needs decoded audio.",
          ],
        ]}
      />

      <Topic id="modes-gain">
        <p>
          The <em>requested gain</em> is the target minus the track's DJ loudness (its integrated loudness when
          there is no DJ value); the <em>headroom</em> is the ceiling minus its true peak. Preserve Dynamics
          applies the smaller of the two, Match Target the requested gain. A track louder than the target gets a
          negative gain and is turned down. The plan is made per track and shown before anything is written.
        </p>
        <Table
          testId="guide-gain-example"
          caption="Example: a track at -20.0 LUFS with a true peak of -6.0 dBTP, target -14.0 LUFS, ceiling -1.0 dBTP (requested +6.00 dB, headroom +5.00 dB)"
          head={["Case", "Applied gain", "Shortfall", "Output true peak"]}
          rows={[
            ["WAV, Preserve Dynamics", "+5.00 dB", "1.0 dB", "-1.0 dBTP"],
            ["WAV, Match Target", "+6.00 dB (limiter engaged)", "none", "held under -1.0 dBTP"],
            ["MP3, Preserve Dynamics, frame gain", "+4.52 dB (3 steps)", "1.5 dB", "about -1.5 dBTP"],
          ].map((row) => row.map((cell, column) => (column === 0 ? cell : <span class="mono">{cell}</span>)))}
        />
        <p>
          A shortfall above 0.05 dB is reported in the plan's warnings. Plans accept targets from -30 to 0 LUFS
          and ceilings from -10 to 0 dBTP; the control deck offers -24 to -1 LUFS and the four ceilings of{" "}
<ChapterLink chapter="ceilings">the ceilings chapter</ChapterLink>
          .
        </p>
      </Topic>

      <Topic id="modes-limiter">
        <p>
          In Match Target, when the requested gain exceeds the headroom, Lumetra runs a lookahead true-peak
          limiter over the whole gained track. It measures every frame with the 4x true-peak detector and aims
          0.15 dB below your ceiling as a safety margin; each gain reduction starts up to 5 ms before its peak,
          so no peak slips through, and recovers with a 50 ms release. One gain is applied to all channels of a
          frame, so the stereo image does not shift. A final pass measures the result again and lowers the whole
          output slightly if any inter-sample peak is still above the limiter's level.
        </p>
        <p>
          The plan then carries "Limiter engaged to enforce true-peak ceiling"; after processing, the method
          reads <Code>PcmGainWithTruePeakLimiter</Code> and the verification notes the maximum gain reduction. A
          track whose requested gain fits under the ceiling is not limited at all, even in Match Target.
        </p>
      </Topic>

      <Topic id="modes-paths">
        <p>
          Independently of the mode, each file takes the least destructive way to carry the gain, chosen from
          its codec and container:
        </p>
        <Table
          testId="guide-paths-table"
          head={["Path", "Chosen for", "How the gain is applied", "Method in the audit"]}
          rows={[
            [
              "PCM rewrite",
              "WAV, AIFF and any PCM source",
              "Decoded, gained (and limited if planned) and written again in the source's format; no re-encoding",
              <Code>PcmConstantGain</Code>,
            ],
            [
              "Lossless re-encode",
              "FLAC, and ALAC in .m4a",
              "Decoded, gained and encoded again losslessly through FFmpeg",
              <Code>LosslessReencode</Code>,
            ],
            [
              "Lossless MP3 frame gain",
              "MP3 in Preserve Dynamics with Allow MP3 Lossless Frame Gain on",
              "The global_gain fields of every Layer III audio frame (MPEG-1, and MPEG-2 or 2.5 at 8 to 24 kHz) are raised or lowered by whole steps of 1.5 dB; the audio is not decoded or re-encoded",
              <Code>LosslessMp3FrameGain</Code>,
            ],
            [
              "AAC gain (lossless)",
              "AAC-LC in .m4a or .mp4 in Preserve Dynamics with frame gain on",
              "The global_gain of every channel stream of every access unit is raised or lowered by the same whole steps of 1.5 dB; every other byte of the file, tags and edit list included, stays as it was",
              <Code>LosslessAacFrameGain</Code>,
            ],
            [
              "Lossy re-encode",
              "HE-AAC, AAC Main or LTP, raw .aac, AAC-LC and MP3 in Match Target or with frame gain off",
              "Decoded, gained (and limited if planned) and encoded again at a bit rate matched to the source; the plan discloses potential generation loss",
              <Code>LossyReencode</Code>,
            ],
          ]}
        />
        <p>
          One frame-gain step is 1.5051 dB. Lumetra takes the whole number of steps nearest to the requested
          gain, so an MP3 lands up to 0.75 dB either side of the target; only where that many steps would take
          the true peak over the ceiling does it take fewer, and the MP3 can then come out up to 1.5 dB below the
          gain a WAV would get. The plan names the steps, for example "quantized to 3 steps (+4.52 dB)", and a
          shortfall says whether the ceiling or the step size caused it. The encoder's first frame (the Info or
          Xing frame that tells players how much delay to trim) stays as it is. Frame gain keeps the file's tags
          byte for byte, which is why it cannot neutralize ReplayGain tags; the plan says so when that switch is
          on.
        </p>
        <p>
          Lossy encoders can create new inter-sample peaks. When a re-encoded output measures more than 0.05 dB
          above the ceiling, Lumetra lowers its level by the excess plus 0.25 dB and encodes again — at most
          twice, and never by more than 4 dB in all. The output then carries{" "}
          <Code>CODEC_OVERSHOOT_COMPENSATED</Code> with the amount. In Match Target, where the encoder went over
          only in places, the limiter's ceiling comes down in those places alone (each about 23 ms long),
          by what the encoder added there plus 0.5 dB and never by more than 4 dB, and the track is encoded
          again, up to four times; the output then carries <Code>CODEC_OVERSHOOT_LOWERED_IN_PLACES</Code> with
          the deepest lowering.
        </p>
        <p>
          The ceiling also holds between the 4x points. After the usual measurement, every output is read again
          16 times finer wherever it comes within 1 dB of the ceiling; hard-clipped and very bright material can
          peak there. A limited WAV, FLAC or AIFF output is read that finely while it is limited and placed
          0.01 dB under the ceiling in its one write. Any other output whose fine reading lies above the
          ceiling is written again lower: by the excess plus 0.01 dB where its samples are written as they
          are, in the same way as above for a re-encode or a new limiter pass, by whole steps for an MP3 with
          frame gain; it is marked <Code>INTER_SAMPLE_PEAK_COMPENSATED</Code> with the amount. An output still
          above the ceiling by either reading fails and is not written.
        </p>
      </Topic>
    </Chapter>
  );
}

const CEILING_USES: Readonly<Record<number, string>> = {
  [-0.5]:
    "Lossless outputs (WAV, AIFF, FLAC) played directly from USB or a laptop, when every tenth of a dB of loudness matters. Leaves little room for anything that converts the file again.",
  [-1.0]:
    "The default and the safe choice for most DJ playback: lossless files and high-bit-rate MP3 and AAC.",
  [-1.5]:
    "Libraries with many MP3 and AAC files: re-encoding can add inter-sample peaks, and the extra room makes overshoot compensation rare.",
  [-2.0]:
    "Strict delivery requirements, low-bit-rate lossy files, or playback chains that resample or encode the audio again.",
};

export function CeilingsChapter() {
  return (
    <Chapter id="ceilings">
      <p class="guide-lead">
        The peak ceiling is the highest true peak an output may have, measured with 4x oversampling (the{" "}
        <Ui>4x Oversampled</Ui> badge on the control deck). Choose it on the <Ui>PEAK CEILING</Ui> card:
      </p>
      <Table
        testId="guide-ceilings-table"
        caption="Peak ceilings"
        head={["Ceiling", "When to use it"]}
        rows={CEILING_OPTIONS.map((option) => [
          <span class="mono">{option.label}</span>,
          CEILING_USES[option.value] ?? "",
        ])}
      />
      <p>
        In Preserve Dynamics the ceiling caps the gain, so a lower ceiling means more tracks with a shortfall. In
        Match Target the limiter enforces it, aiming 0.15 dB lower, so a lower ceiling means more limiting.
        Either way every output is measured again and must stay at or below the ceiling plus 0.05 dB; otherwise
        the track fails and no file is written.
      </p>
      <p>
        A source whose true peak is already above 0 dBTP is shown in red in the track table and counts among
        the <Ui>Warnings</Ui> filter; processing brings its output under the ceiling in both modes, by turning it
        down in Preserve Dynamics.
      </p>
      <p class="muted">
        See also <TopicLink topic="verification-checks">the checks on every output</TopicLink>.
      </p>
    </Chapter>
  );
}
