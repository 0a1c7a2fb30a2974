// A batch followed track by track in the real window: while a long generated track is processed
// its row shows the back end's step with a percentage, the control deck's batch line and the
// status bar show the tracks done, the share of the audio done and the time left; then every
// track completes and the status bar tells how the batch ended. With LUMETRA_SCREENS_DIR set,
// a screenshot of the rows in progress at 1440x900 is written there.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { tone } from "../lib/fixtures.mjs";
import { saveScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, setDestination, setViewport, waitForActivity, waitForStages } from "../lib/page.mjs";

// Every distinct text the progress elements show, in order, recorded in the page as the DOM
// changes, so that no state is missed between two reads of the driver.
const RECORD_PROGRESS = `
  const seen = (window.__progressSeen = { rows: {}, batch: [], percent: [], status: [] });
  const push = (list, text) => {
    if (text !== undefined && text !== "" && list[list.length - 1] !== text) list.push(text);
  };
  const text = (id) => document.querySelector('[data-testid="' + id + '"]')?.textContent;
  const read = () => {
    for (const row of document.querySelectorAll('[data-testid="track-row"]')) {
      const progress = row.querySelector('[data-testid="track-progress"]');
      if (progress) push((seen.rows[row.dataset.trackId] ??= []), progress.textContent);
    }
    const line = text("batch-line");
    if (line !== undefined) push(seen.batch, line + " | " + text("processing-percent"));
    push(seen.percent, text("processing-percent"));
    const title = text("import-status-title");
    if (title !== undefined) push(seen.status, title + " | " + text("import-status-detail"));
  };
  new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
  read();`;

const progressSeen = (driver) => driver.executeScript("return window.__progressSeen");

const STEP_WITH_PERCENT = /^(Writing|Decoding|Verifying) (\d+)%$/;

/** The percentages of "Writing 42%"-like texts, in order; null for texts without one. */
const percents = (texts) => texts.map((text) => STEP_WITH_PERCENT.exec(text)).filter(Boolean).map((m) => Number(m[2]));

describe("batch progress", () => {
  it("shows each row's step and percentage and the batch's progress, then completion", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    await setViewport(driver, 1440, 900);
    const music = join(app.home, "music");
    // Fifteen minutes take the pipeline long enough to be seen at work; the short one ends first.
    const long = tone(music, "Long Mix.wav", { seconds: 900 });
    const short = tone(music, "Short Intro.wav", { seconds: 20, frequency: 330 });
    await setDestination(app, join(app.home, "out"));
    await dropPaths(driver, [long, short]);
    await waitForStages(driver, 2, (stage) => stage === "Ready", 120000);

    await driver.executeScript(RECORD_PROGRESS);
    await driver.findElement(byTestId("process-button")).click();

    // A row shows a step with a percentage between the ends.
    let seen = {};
    await driver
      .wait(async () => {
        seen = await progressSeen(driver);
        return (seen.rows[long] ?? []).some((text) => {
          const match = STEP_WITH_PERCENT.exec(text);
          return match !== null && Number(match[2]) > 0 && Number(match[2]) < 100;
        });
      }, 120000)
      .catch(() => assert.fail(`rows showed ${JSON.stringify(seen.rows)}`));
    // The picture once the page has painted what it shows.
    await driver.executeAsyncScript(
      "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
    );
    const screens = process.env.LUMETRA_SCREENS_DIR;
    if (screens) {
      mkdirSync(screens, { recursive: true });
      writeFileSync(join(screens, "progress-row-1440x900.png"), await driver.takeScreenshot(), "base64");
    }
    await saveScreenshot(driver, "batch-progress-1440x900");

    // The batch line counts the short track done while the long one still runs, with a share of
    // the audio between the ends.
    await driver
      .wait(async () => {
        seen = await progressSeen(driver);
        const midway = seen.percent.some((text) => /^([1-9]\d?)%$/.test(text));
        return midway && seen.batch.some((entry) => entry.startsWith("1 / 2 tracks · "));
      }, 120000)
      .catch(() => assert.fail(`batch line ${JSON.stringify(seen.batch)}, percent ${JSON.stringify(seen.percent)}`));

    await waitForStages(driver, 2, (stage) => stage === "Completed" || stage === "CompletedWithWarnings", 300000);
    await waitForActivity(driver, "Last batch finished");
    seen = await progressSeen(driver);

    // Each row's percentage never went back; the steps came in the pipeline's order.
    for (const path of [long, short]) {
      const texts = seen.rows[path] ?? [];
      const values = percents(texts);
      assert.deepEqual(values, [...values].sort((a, b) => a - b), `${path}: ${JSON.stringify(texts)}`);
    }
    const longSteps = [...new Set(seen.rows[long].map((text) => text.split(" ")[0]))];
    assert.deepEqual(longSteps.filter((step) => step !== "Staging"), ["Writing", "Verifying"]);
    const batchPercents = seen.percent.map((text) => Number(text.replace("%", "")));
    assert.deepEqual(batchPercents, [...batchPercents].sort((a, b) => a - b), JSON.stringify(seen.percent));
    // The batch percentage follows the audio: once the 20 s track is done (about 2 % of the audio)
    // the 15 minutes still running weigh the rest, so the batch is far from the half a count gives.
    const firstDone = seen.batch.find((entry) => entry.startsWith("1 / 2 tracks · "));
    const [, percentWhenOneDone] = /\| (\d+)%$/.exec(firstDone);
    assert.ok(Number(percentWhenOneDone) < 50, `one of two tracks done: ${firstDone}`);
    assert.ok(seen.batch.some((entry) => /\d+:\d\d left \|/.test(entry)), `an estimate: ${JSON.stringify(seen.batch)}`);
    assert.ok(seen.status.includes("Processing batch | 1 / 2 tracks done"), JSON.stringify(seen.status));
    assert.equal(await driver.findElement(byTestId("import-status-title")).getText(), "Ready");
  });
});
