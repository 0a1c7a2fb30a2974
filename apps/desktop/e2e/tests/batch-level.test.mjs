// A batch at one level in Preserve Dynamics mode: two drum loops whose peaks lie far above their
// loudness hold the batch's common level down; "Limit these" gives them the limiter (their own
// mode, kept across a restart of the page) and the common level shown rises to what the dense
// tracks allow. One click sets the target to it, and the batch is processed with each track's
// own mode.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { until } from "selenium-webdriver";
import { cliCall, saveScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, setDestination, textOf, waitForStages, waitForText } from "../lib/page.mjs";

const CEILING_DBTP = -1;

/** Renders `seconds` of a lavfi source through `filter` into `folder/name` (format by extension). */
function render(folder, name, source, filter = "anull") {
  mkdirSync(folder, { recursive: true });
  const path = join(folder, name);
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-af", filter, "-ac", "2", path]);
  return path;
}

/** The loudest target a track reaches without the limiter, from its measurement. */
const loudestTarget = (analysis) => analysis.representativeDjLufs + CEILING_DBTP - analysis.truePeakDbtp;
/**
 * Rounded down to the tenth the window shows. Measurements come in hundredths, so a level often
 * lies on a tenth, where the sums' rounding may leave it a hair under: that stays on the tenth.
 */
const shown = (lufs) => (Math.floor((lufs + 1e-6) * 10) / 10).toFixed(1);

const commonLevel = (driver) =>
  driver.executeScript(`return document.querySelector('[data-testid="common-level"]')?.dataset.value ?? null;`);

/** Waits until the common level button offers `value`, enabled (the figures are current). */
async function waitForCommonLevel(app, value, timeout = 60000) {
  const { driver } = app;
  let seen = null;
  await driver
    .wait(async () => {
      seen = await driver.executeScript(
        `const b = document.querySelector('[data-testid="common-level"]');
         return b && !b.disabled ? b.dataset.value : null;`,
      );
      return seen === value;
    }, timeout)
    .catch(() => assert.fail(`the common level offered is ${seen}, not ${value}`));
}

describe("a batch at one level", () => {
  let app;
  let paths;
  before(async () => {
    app = await startLumetra();
    const music = join(app.home, "music", "Set");
    paths = {
      kick: render(music, "Sparse Kicks.wav", "aevalsrc=exprs=0.9*sin(2*PI*60*t)*exp(-30*mod(t\\,0.5)):duration=12"),
      toms: render(music, "Sparse Toms.flac", "aevalsrc=exprs=0.8*sin(2*PI*64*t)*exp(-30*mod(t\\,0.5)):duration=12"),
      groove: render(
        music,
        "Dense Groove.wav",
        "anoisesrc=color=pink:duration=12:amplitude=0.5:seed=7",
        "acompressor=threshold=-20dB:ratio=8:attack=5:release=50,alimiter=limit=0.9,volume=3dB",
      ),
      pad: render(music, "Warm Pad.flac", "anoisesrc=color=brown:duration=12:amplitude=0.4:seed=11", "acompressor=threshold=-18dB:ratio=6,volume=2dB"),
    };
    await setDestination(app, join(app.home, "out"));
    await dropPaths(app.driver, [music]);
    await waitForStages(app.driver, 4, (stage) => stage === "Ready");
  });
  after(async () => {
    await app?.stop();
  });

  it("names the two loops that hold the level down and lifts the level once they are limited", async () => {
    const { driver, byTestId } = app;
    const levels = Object.fromEntries(
      Object.entries(paths).map(([name, path]) => [name, loudestTarget(cliCall(app.env, "analyze_track", { path }))]),
    );
    // The fixture holds what the test is about: the loops lie close together, far below the rest.
    assert.ok(Math.abs(levels.kick - levels.toms) < 0.5, JSON.stringify(levels));
    assert.ok(Math.min(levels.groove, levels.pad) > Math.max(levels.kick, levels.toms) + 2, JSON.stringify(levels));

    const before = shown(Math.min(levels.kick, levels.toms));
    await waitForCommonLevel(app, before);
    const holders = await textOf(driver, "batch-level-holders");
    assert.match(holders, /^Held down by: /);
    assert.deepEqual(holders.replace("Held down by: ", "").split(", ").sort(), ["Sparse Kicks.wav", "Sparse Toms.flac"]);
    await saveScreenshot(driver, "batch-level-held-down");

    await driver.findElement(byTestId("limit-these")).click();
    const after = shown(Math.min(levels.groove, levels.pad));
    await waitForCommonLevel(app, after);
    assert.ok(Number(after) > Number(before), `${after} rises above ${before}`);
    await waitForText(driver, "unlimit-tracks", (text) => text === "Unlimit (2)");
    await waitForText(driver, "batch-level-figures", (text) => text.includes("2 limited"));
    await saveScreenshot(driver, "batch-level-limited");
  });

  it("keeps the limited tracks across a restart of the page", async () => {
    const { driver, byTestId } = app;
    // The session is saved shortly after every change of the list.
    await driver.wait(async () => {
      const saved = await app.invoke("get_saved_library_session");
      return saved.ok && saved.value.filter((track) => track.trackMode === "MatchTarget").length === 2;
    }, 20000);
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(byTestId("track-table")), 20000);
    await waitForStages(driver, 4, (stage) => stage === "Ready");
    const level = shown(Math.min(...["groove", "pad"].map((name) => loudestTarget(cliCall(app.env, "analyze_track", { path: paths[name] })))));
    await waitForCommonLevel(app, level);
    await waitForText(driver, "unlimit-tracks", (text) => text === "Unlimit (2)");
  });

  it("sets the target to the common level with one click and processes each track in its own mode", async () => {
    const { driver, byTestId } = app;
    const level = await commonLevel(driver);
    await driver.findElement(byTestId("common-level")).click();
    await waitForText(driver, "target-value", (text) => text === `${level} LUFS`);
    await waitForCommonLevel(app, level);
    await waitForText(driver, "batch-level-figures", (text) => text.startsWith(`2 reach ${level} LUFS`) && !text.includes("short"));
    await driver.wait(async () => (await driver.findElement(byTestId("process-button")).isEnabled()), 20000);
    await driver.findElement(byTestId("process-button")).click();
    await waitForStages(driver, 4, (stage) => stage === "Completed" || stage === "CompletedWithWarnings", 120000);

    // What each output was made with, as the library database recorded it.
    const saved = await app.invoke("get_saved_library_session");
    assert.equal(saved.ok, true, saved.error);
    const modes = Object.fromEntries(saved.value.map((track) => [track.source.fileName, [track.trackMode, track.completedOutput?.mode, track.completedOutput?.targetLufs]]));
    assert.deepEqual(modes, {
      "Sparse Kicks.wav": ["MatchTarget", "MatchTarget", Number(level)],
      "Sparse Toms.flac": ["MatchTarget", "MatchTarget", Number(level)],
      "Dense Groove.wav": [null, "PreserveDynamics", Number(level)],
      "Warm Pad.flac": [null, "PreserveDynamics", Number(level)],
    });
  });
});
