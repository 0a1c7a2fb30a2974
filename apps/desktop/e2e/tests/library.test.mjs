// The core workflow in the real window: drop a folder, watch it import and measure, change the
// target, process into a destination, import again, cancel a batch midway.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { tone } from "../lib/fixtures.mjs";
import { cellTexts, dropPaths, rowStages, setDestination, waitForActivity, waitForStages } from "../lib/page.mjs";
import { saveScreenshot, startLumetra } from "../lib/lumetra.mjs";

describe("importing, planning and processing a folder", () => {
  let app;
  let music;
  before(async () => {
    app = await startLumetra();
    music = join(app.home, "music", "Crate A");
    tone(music, "01 Deep Tone.wav", { volumeDb: -20 });
    tone(music, "02 Warm Tone.flac", { frequency: 220, volumeDb: -16 });
    tone(music, "03 Club Tone.mp3", { frequency: 330, volumeDb: -14 });
    tone(music, "04 Late Tone.m4a", { frequency: 550, volumeDb: -22 });
  });
  after(async () => {
    await app?.stop();
  });

  it("imports a dropped folder and measures and plans every track", async () => {
    const { driver, byTestId } = app;
    await driver.wait(until.elementLocated(byTestId("drop-zone")), 10000);
    await dropPaths(driver, [music]);
    await waitForStages(driver, 4, (stage) => stage === "Ready");
    const status = await driver.findElement(byTestId("import-status"));
    await driver.wait(async () => (await status.getAttribute("data-phase")) === "complete", 10000);
    const loudness = await cellTexts(driver, "dj");
    for (const [id, text] of Object.entries(loudness)) {
      assert.match(text, /^-\d+\.\d\d LUFS$/, id);
    }
    await saveScreenshot(driver, "library-planned");
  });

  it("re-plans every track when the target changes", async () => {
    const { driver } = app;
    const before = await cellTexts(driver, "gain");
    const preset = await driver.findElement(By.css('[data-testid="target-preset"][data-value="-9"]'));
    await preset.click();
    await driver.wait(async () => {
      const now = await cellTexts(driver, "gain");
      return Object.keys(before).every((id) => {
        const was = parseFloat(before[id]);
        const is = parseFloat(now[id]);
        return Math.abs(is - was - 3) < 0.011;
      });
    }, 20000, "every gain moved up by 3 dB");
    await waitForStages(driver, 4, (stage) => stage === "Ready");
  });

  it("processes the batch into the destination and verifies every output", async () => {
    const { driver, byTestId } = app;
    const destination = join(app.home, "out");
    await setDestination(app, destination);
    await waitForStages(driver, 4, (stage) => stage === "Ready");
    await driver.findElement(byTestId("process-button")).click();
    await waitForStages(driver, 4, (stage) => stage === "Completed" || stage === "CompletedWithWarnings", 120000);
    const written = readdirSync(destination).filter((name) => !name.startsWith("."));
    assert.deepEqual(written.map((name) => name.replace(/\.[^.]+$/, "")).sort(), [
      "01 Deep Tone",
      "02 Warm Tone",
      "03 Club Tone",
      "04 Late Tone",
    ]);
    assert.equal(readdirSync(destination).filter((name) => name.startsWith(".lumetra")).length, 0);
    await waitForActivity(driver, "Last batch finished");
    await saveScreenshot(driver, "library-processed");
  });

  it("skips tracks already in the library when the folder comes again", async () => {
    const { driver, byTestId } = app;
    await dropPaths(driver, [music]);
    await waitForActivity(driver, "Skipped 4 already loaded track(s)");
    assert.equal((await rowStages(driver)).length, 4);
  });
});

describe("cancelling a batch midway", () => {
  it("ends the running and waiting tracks as cancelled and closes the job", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    const music = join(app.home, "music", "Long");
    for (let i = 1; i <= 6; i += 1) {
      tone(music, `long ${i}.flac`, { seconds: 240, frequency: 200 + 40 * i });
    }
    // One worker, so the tracks run one after another.
    await driver.executeScript(`localStorage.setItem("lumetra_worker_count", "1");`);
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(byTestId("drop-zone")), 10000);
    await setDestination(app, join(app.home, "out"));
    await dropPaths(driver, [music]);
    await waitForStages(driver, 6, (stage) => stage === "Ready", 120000);

    await driver.findElement(byTestId("process-button")).click();
    await driver.wait(async () => (await rowStages(driver)).some(([, stage]) => stage === "Processing"), 20000);
    await driver.findElement(byTestId("cancel-button")).click();
    await driver.wait(async () => (await rowStages(driver)).every(([, stage]) => stage !== "Processing"), 60000);
    const stages = (await rowStages(driver)).map(([, stage]) => stage);
    assert.ok(stages.filter((stage) => stage === "Cancelled").length >= 4, stages.join(","));
    await waitForActivity(driver, "Last batch cancelled");
    // The job session is closed: a new one can start.
    const session = await app.invoke("start_job_session", { jobId: "job_e2e_check" });
    assert.equal(session.ok, true, session.error);
    await app.invoke("end_job_session");
  });
});
