// The Audit screen after a batch with one failed track: counts, Retry, and both exports read
// back from the files the window saved.
import assert from "node:assert/strict";
import { copyFileSync, readFileSync, readdirSync, renameSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { tone } from "../lib/fixtures.mjs";
import { saveScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, rowStages, setDestination, waitForStages, waitForText } from "../lib/page.mjs";

const cardValue = async (app, id) => (await app.driver.findElement(app.byTestId(`audit-card-${id}-value`))).getText();

const findReport = (folder, suffix) => {
  try {
    return readdirSync(folder).find((name) => name.startsWith("lumetra_audit_report_") && name.endsWith(suffix));
  } catch {
    return undefined;
  }
};

const waitForDownload = async (driver, folder, suffix) => {
  const found = await driver.wait(() => findReport(folder, suffix), 20000, `no ${suffix} report appeared in ${folder}`);
  return join(folder, found);
};

/** The file appears while the window still writes it; it is whole once the page says so. */
const waitForSavedDownload = async (driver, folder, suffix) => {
  const file = await waitForDownload(driver, folder, suffix);
  await waitForText(driver, "notice", (text) => text === `Saved ${file.split("/").pop()} to ${file}`);
  return file;
};

describe("the Audit screen", () => {
  it("counts a batch with one failure, retries it and exports both reports", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    const music = join(app.home, "music", "Audit");
    tone(music, "a.wav", { volumeDb: -6 });
    tone(music, "b.wav", { frequency: 300, volumeDb: -8 });
    const doomed = tone(music, "=SUM(A1).wav", { frequency: 500, volumeDb: -10 });
    await setDestination(app, join(app.home, "out"));
    await dropPaths(driver, [music]);
    await waitForStages(driver, 3, (stage) => stage === "Ready");

    // The source disappears between planning and processing: its track must fail, the others not.
    renameSync(doomed, `${doomed}.away`);
    await driver.findElement(byTestId("process-button")).click();
    await driver.wait(async () => {
      const stages = (await rowStages(driver)).map(([, stage]) => stage).sort();
      return stages.join() === "Completed,Completed,Failed";
    }, 60000);

    await driver.findElement(byTestId("nav-results")).click();
    await driver.wait(until.elementLocated(byTestId("audit-screen")), 5000);
    assert.equal(await cardValue(app, "verified"), "2");
    assert.equal(await driver.findElements(byTestId("audit-row")).then((rows) => rows.length), 3);
    await saveScreenshot(driver, "audit-with-failure");

    // Put the file back and retry: the track is ready for the next batch.
    renameSync(`${doomed}.away`, doomed);
    const retry = await driver.findElement(By.css(`[data-testid="audit-retry"][data-track-id="${doomed}"]`));
    await retry.click();
    await driver.findElement(byTestId("nav-library")).click();
    await driver.wait(async () => {
      const stages = Object.fromEntries(await rowStages(driver));
      return stages[doomed] === "Ready";
    }, 20000);
    await driver.findElement(byTestId("nav-results")).click();

    const downloads = join(app.home, "Downloads");
    await driver.findElement(byTestId("audit-export-json")).click();
    const jsonFile = await waitForSavedDownload(driver, downloads, ".json");
    const report = JSON.parse(readFileSync(jsonFile, "utf8"));
    assert.equal(report.length, 3);
    assert.deepEqual(Object.keys(report[0]), ["id", "fileName", "path", "sourceFingerprint", "stage", "error", "plan", "verification", "verdict"]);
    assert.equal(report.filter((entry) => entry.verification?.verificationStatus === "Passed").length, 2);

    await driver.findElement(byTestId("audit-export-csv")).click();
    const csvFile = await waitForSavedDownload(driver, downloads, ".csv");
    const csv = readFileSync(csvFile, "utf8");
    assert.ok(csv.endsWith("\n"));
    const lines = csv.trimEnd().split("\n");
    assert.equal(lines.length, 4);
    // No cell may start a formula in a spreadsheet.
    for (const line of lines) {
      for (const cell of line.split(",")) {
        assert.doesNotMatch(cell.replace(/^"/, ""), /^[=+\-@]\D/, line);
      }
    }
    assert.ok(csv.includes("'=SUM(A1).wav"), "the formula-like file name is guarded");
    await waitForText(driver, "notice", (text) => text === `Saved ${csvFile.split("/").pop()} to ${csvFile}`);
  });
});
