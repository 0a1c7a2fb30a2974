// Guide chapter: Supported Formats.

import { Chapter, Code, Note, Table, TopicLink, Ui } from "../parts";

/** One row per importable format: extensions, encodings read, how it is written, what metadata survives. */
export const FORMAT_ROWS: readonly {
  format: string;
  extensions: string;
  encodings: string;
  written: string;
  metadata: string;
}[] = [
  {
    format: "WAV",
    extensions: ".wav",
    encodings: "PCM 8/16/24/32-bit integer, 32/64-bit float, A-law, µ-law, ADPCM",
    written:
      "Natively, no FFmpeg: 24-bit and 32-bit integer sources keep their depth, float sources become 32-bit float, everything else 16-bit",
    metadata:
      "Every RIFF chunk of the source is copied byte for byte (bext, LIST, cue, smpl, acid, iXML, inst, cart and any other, up to 32 MiB each), the ID3 / id3 tag without its stale frames; only the format, audio, size and padding chunks are written anew and the PEAK and levl peak chunks, false after the gain, are left out. The metadata check names any chunk that did not come through",
  },
  {
    format: "AIFF",
    extensions: ".aif, .aiff",
    encodings: "PCM 16/24/32-bit integer, 32-bit float",
    written:
      "Through FFmpeg at the source's depth: 24-bit and 32-bit integer and 32-bit float are kept, lower depths become 16-bit",
    metadata:
      "The ID3 tag and cover picture are restored from the source, and every other chunk FFmpeg leaves out (MARK markers, INST, APPL, COMT, MIDI, AESD, text chunks and any other) is copied byte for byte; the PEAK chunk, false after the gain, is left out. The metadata check names any chunk that did not come through",
  },
  {
    format: "FLAC",
    extensions: ".flac",
    encodings: "FLAC, any bit depth",
    written: "Lossless re-encode through FFmpeg: 24-bit for sources of 24 bits or more, otherwise 16-bit",
    metadata: "Vorbis comments and the cover picture are copied from the source by FFmpeg",
  },
  {
    format: "MP3",
    extensions: ".mp3",
    encodings: "MPEG audio Layer III (also I and II), constant or variable bit rate",
    written:
      "Preserve Dynamics with frame gain allowed: lossless frame gain on the Layer III frames (MPEG-1 at 32, 44.1 and 48 kHz, MPEG-2 and 2.5 at 8 to 24 kHz), no decoding, no FFmpeg. Otherwise re-encoded with LAME through FFmpeg: constant bit rate at the nearest standard rate (96–320 kbit/s), variable bit rate at a quality matched to the source",
    metadata:
      "Frame gain: every byte except the gain fields stays identical, so all tags (ID3v2, ID3v1, APE) are untouched. Re-encode: tags and cover copied from the source",
  },
  {
    format: "M4A / AAC",
    extensions: ".m4a, .aac",
    encodings: "AAC; ALAC in .m4a",
    written:
      "AAC-LC in .m4a in Preserve Dynamics: the AAC gain (lossless), whole steps of 1.5 dB written into the stream. Otherwise (HE-AAC, Main or LTP, raw .aac, Match Target) re-encoded through FFmpeg with the best AAC encoder it offers, at the standard rate nearest the source (96–320 kbit/s). ALAC stays ALAC: a lossless re-encode at 16 or 24 bits",
    metadata:
      "iTunes-style tags and the cover are copied by FFmpeg; Lumetra then restores what FFmpeg drops in .m4a files: freeform ---- items (DJ keys, cue and label data), unusual items and QuickTime mdta metadata. For a raw .aac stream the tags are handed over without a cover; what the stream cannot hold is reported by the metadata check",
  },
];

export function FormatsChapter() {
  return (
    <Chapter id="formats">
      <p class="guide-lead">
        Lumetra imports five families of audio files and writes each output in the format of its source, with
        the same file name, extension, sample rate and channel count. Multichannel files are supported; every
        channel takes part in the measurement.
      </p>
      <Table
        testId="guide-formats-table"
        caption="Supported formats"
        head={["Format", "Extensions", "Encodings read", "Output written", "Metadata kept"]}
        rows={FORMAT_ROWS.map((row) => [
          row.format,
          <span class="mono">{row.extensions}</span>,
          row.encodings,
          row.written,
          row.metadata,
        ])}
      />
      <Note>
        WAV outputs and MP3 frame gain need no other program. FLAC, AIFF, M4A/AAC and re-encoded MP3 outputs are
        encoded by FFmpeg, which Lumetra looks for in the <Code>LUMETRA_FFMPEG_PATH</Code> environment variable,
        then beside the program, then on <Code>PATH</Code>. Without it a banner names the formats that cannot be
        written, and those tracks fail with a message saying so; measuring, planning and the native formats keep
        working.
      </Note>
      <p>
        Lossless sources stay lossless. Lossy sources are either adjusted without decoding (MP3 frame gain) or
        re-encoded; a re-encode is disclosed in the plan as potential generation loss. When Lumetra writes a WAV
        at 16 or 24 bits it adds no dither; rounding is the only requantisation. Which path each
        file takes is explained in <TopicLink topic="modes-paths">how each file is written</TopicLink>.
      </p>
      <p>
        A cover picture that FFmpeg can neither copy nor convert (a damaged image, for instance) does not stop
        an output: it is written without the picture, and its report says so with the warning{" "}
        <Ui>Cover picture could not be carried over</Ui>.
      </p>
      <p>
        The track table shows each file's container and sample rate (for example <Ui>WAV • 44.1k</Ui>); the
        Inspector's <Ui>Source Parameters</Ui> add the codec, bit depth or bit rate, channels, duration, size
        and the start of the file's fingerprint.
      </p>
    </Chapter>
  );
}
