import {
  FFMPEG_BANNER,
  needsFfmpegBanner,
  shutdownBannerText,
  SIMULATION_BANNER,
} from "../app/banners";
import { useAppState } from "./appContext";
import { IconWarning } from "./icons";

/** The banners above the header, each only while its condition holds. */
export function Banners() {
  const simulation = useAppState((s) => s.simulation);
  const waiting = useAppState((s) => s.shutdownWaitingCount);
  const ffmpeg = useAppState((s) =>
    needsFfmpegBanner({
      encoderAvailability: s.encoderAvailability,
      tracks: s.tracks,
      mode: s.mode,
      allowFrameGain: s.allowFrameGain,
    }),
  );

  return (
    <div class="banners">
      {simulation && (
        <div class="banner banner--info" role="note" data-testid="banner-simulation">
          <span>
            <strong>{SIMULATION_BANNER.lead}</strong>
            {SIMULATION_BANNER.text}
          </span>
        </div>
      )}
      {waiting !== null && (
        <div class="banner banner--warning" role="alert" data-testid="banner-shutdown">
          <IconWarning size={16} />
          <span>{shutdownBannerText(waiting)}</span>
        </div>
      )}
      {ffmpeg && (
        <div class="banner banner--warning" role="note" data-testid="banner-ffmpeg">
          <IconWarning size={16} />
          <span>
            <strong>{FFMPEG_BANNER.lead}</strong>
            {FFMPEG_BANNER.text}
          </span>
        </div>
      )}
    </div>
  );
}
