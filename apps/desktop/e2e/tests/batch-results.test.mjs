// How a batch came out, in the real window: a small batch of tracks far apart in loudness (one of
// them too peaky to reach the target without the limiter, one whose source disappears before it
// is processed) ends with the results panel: the tracks counted by verdict, the DJ loudness of
// the batch before and after (as lumetra-cli measures the sources and the written outputs), a
// mark per output on the strip, an export through the platform's save dialog, and a dismiss that
// the status bar's "Last batch" line undoes. In the 960x640 window the panel sits in the status
// bar. With LUMETRA_SCREENS_DIR set, screenshots of the panel at both sizes are written there.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, renameSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { answerSaveDialog } from "../lib/dialogs.mjs";
import { tone } from "../lib/fixtures.mjs";
import { cliCall, saveDocsScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, rowStages, setDestination, setViewport, textOf, waitForStages, waitForText } from "../lib/page.mjs";

const TARGET_LUFS = -12;

/** Sparse kicks: a true peak far above the loudness, so Preserve Dynamics falls short of the target. */
function sparseKicks(folder, name) {
  mkdirSync(folder, { recursive: true });
  const path = join(folder, name);
  execFileSync("ffmpeg", [
    "-nostdin", "-v", "error", "-y", "-f", "lavfi",
    "-i", "aevalsrc=exprs=0.9*sin(2*PI*60*t)*exp(-30*mod(t\\,0.5)):s=44100:d=10",
    "-ac", "2", path,
  ]);
  return path;
}

/** "-14.2 to -6.8 LUFS (spread 7.4 LU)" of DJ loudness values, by the page's rounding. */
function rangeText(values) {
  const tenth = (value) => Math.round(value * 10) / 10;
  const low = tenth(Math.min(...values));
  const high = tenth(Math.max(...values));
  const ends = low === high ? low.toFixed(1) : `${low.toFixed(1)} to ${high.toFixed(1)}`;
  return `${ends} LUFS (spread ${tenth(high - low).toFixed(1)} LU)`;
}

const counts = (driver) =>
  driver.executeScript(
    `return Object.fromEntries([...document.querySelectorAll('[data-testid="batch-results-count"]')]
       .map((li) => [li.dataset.category, Number(li.dataset.count)]));`,
  );

/** The panel's box lies inside the status bar's, and inside the window. */
const panelInStatusBar = (driver) =>
  driver.executeScript(`
    const panel = document.querySelector('[data-testid="batch-results"]');
    const bar = document.querySelector('[data-testid="import-status"]');
    if (!panel || !bar || !bar.contains(panel)) return false;
    const p = panel.getBoundingClientRect();
    const b = bar.getBoundingClientRect();
    return p.width > 0 && p.left >= b.left && p.right <= b.right && p.top >= b.top && p.bottom <= b.bottom && b.right <= innerWidth;`);

/** Once the page has painted what it shows. */
async function screenshot(driver, name) {
  await driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
  );
  await saveDocsScreenshot(driver, name);
}

describe("the batch results panel", () => {
  it("counts the batch, shows its spread closing, exports and comes back from the status bar", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    await setViewport(driver, 1440, 900);
    const music = join(app.home, "music", "Set");
    const paths = {
      quiet: tone(music, "Quiet Intro.wav", { volumeDb: -30, frequency: 220 }),
      middle: tone(music, "Middle Groove.flac", { volumeDb: -18, frequency: 330 }),
      loud: tone(music, "Loud Anthem.wav", { volumeDb: -6, frequency: 440 }),
      kicks: sparseKicks(music, "Sparse Kicks.wav"),
      doomed: tone(music, "Gone Missing.wav", { volumeDb: -12, frequency: 550 }),
    };
    const out = join(app.home, "out");
    await setDestination(app, out);
    await dropPaths(driver, [music]);
    await waitForStages(driver, 5, (stage) => stage === "Ready");
    assert.equal(await textOf(driver, "target-value"), `${TARGET_LUFS.toFixed(1)} LUFS`);

    // The source disappears between planning and processing: its track fails, the others not.
    renameSync(paths.doomed, `${paths.doomed}.away`);
    await driver.findElement(byTestId("process-button")).click();
    const panel = await driver.wait(until.elementLocated(byTestId("batch-results")), 120000);
    await driver.wait(until.elementIsVisible(panel), 5000);
    const stages = Object.fromEntries(await rowStages(driver));
    assert.equal(stages[paths.doomed], "Failed");

    await waitForText(driver, "batch-results-title", (text) => text === "Last batch · 5 tracks");
    assert.deepEqual(await counts(driver), { verified: 3, withNotes: 1, missedTarget: 0, failed: 1, cancelled: 0 });
    // The kicks' row says why they are "with notes": the ceiling held them short, by as much as planned.
    const kicks = await driver.findElement(
      By.css(`[data-testid="track-row"][data-track-id="${paths.kicks}"] [data-testid="verdict-word"]`),
    );
    assert.equal(await kicks.getText(), "Verified, with notes");
    assert.match(await kicks.getAttribute("title"), /^Verified, with notes: Short of the target by \d+\.\d dB: the true-peak ceiling limits the gain$/);

    // Before and after, as lumetra-cli measures the sources and the outputs the batch wrote.
    const saved = await app.invoke("get_saved_library_session");
    assert.equal(saved.ok, true, saved.error);
    const written = saved.value.filter((track) => track.completedOutput !== null);
    assert.equal(written.length, 4);
    for (const track of written) assert.ok(existsSync(track.completedOutput.path), track.completedOutput.path);
    const dj = (path) => cliCall(app.env, "analyze_track", { path }).representativeDjLufs;
    const before = written.map((track) => dj(track.source.path));
    const after = written.map((track) => dj(track.completedOutput.path));
    const beforeText = `Before: ${rangeText(before)}`;
    const afterText = `After: ${rangeText(after)}`;
    assert.equal(await textOf(driver, "batch-results-before"), beforeText);
    assert.equal(await textOf(driver, "batch-results-after"), afterText);
    // The batch was far apart and ends close together (the kicks stay below, short of the target).
    const spread = (values) => Math.max(...values) - Math.min(...values);
    assert.ok(spread(before) > 20, JSON.stringify(before));
    assert.ok(spread(after) < spread(before) / 2, JSON.stringify({ before, after }));
    const strip = await driver.findElement(byTestId("batch-results-strip"));
    assert.match(await strip.getAttribute("aria-label"), new RegExp(`${beforeText} · ${afterText} · Target -12.0 LUFS$`.replace(/[().]/g, "\\$&")));
    assert.equal((await driver.findElements(byTestId("batch-results-mark"))).length, 4);
    assert.equal(await driver.findElement(byTestId("batch-results-open-folder")).isEnabled(), true);
    await screenshot(driver, "results-panel-1440x900");

    // Dismissed, it is gone until the status bar's "Last batch" line brings it back.
    await driver.findElement(byTestId("batch-results-dismiss")).click();
    await driver.wait(async () => (await driver.findElements(byTestId("batch-results"))).length === 0, 5000);
    const link = await driver.findElement(byTestId("import-status-detail"));
    assert.equal(await link.getTagName(), "button");
    assert.equal(await textOf(driver, "import-status-detail"), "Last batch: 5 tracks");
    await link.click();
    await driver.wait(until.elementLocated(byTestId("batch-results")), 5000);

    // The 960x640 window keeps its table rows: the panel sits in the status bar, whole.
    await setViewport(driver, 960, 640);
    await driver.wait(() => panelInStatusBar(driver), 5000).catch(() => assert.fail("the panel is not inside the status bar at 960x640"));
    assert.deepEqual(await counts(driver), { verified: 3, withNotes: 1, failed: 1 });
    for (const id of ["batch-results-strip", "batch-results-open-folder", "batch-results-export", "batch-results-dismiss"]) {
      assert.equal(await driver.findElement(byTestId(id)).isDisplayed(), true, id);
    }
    await screenshot(driver, "results-panel-960x640");

    // Export…: the save dialog, a place typed by the user; the audit lands there whole. It comes
    // last: after the dialog the window under Xvfb lagged in drawing (screenshots showed the frame
    // before, WebDriver's visible text was empty) while its page had moved on.
    const reports = join(app.home, "Reports");
    mkdirSync(reports);
    const csvFile = join(reports, "saturday.csv");
    await driver.findElement(byTestId("batch-results-export")).click();
    answerSaveDialog("Export CSV Audit", csvFile);
    await waitForText(driver, "notice", (text) => text === `Saved saturday.csv to ${reports}`, 20000);
    const csv = readFileSync(csvFile, "utf8").trimEnd().split("\n");
    assert.equal(csv.length, 6, "a header and one line per track");
  });
});
