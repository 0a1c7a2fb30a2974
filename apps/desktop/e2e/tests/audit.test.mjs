// The Audit screen after a batch with one failed track: counts, Retry, and both exports through
// the platform's save dialog, read back from where the dialog said.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, renameSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { answerSaveDialog } from "../lib/dialogs.mjs";
import { tone } from "../lib/fixtures.mjs";
import { saveScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, rowStages, setDestination, waitForStages, waitForText } from "../lib/page.mjs";

const cardValue = async (app, id) => (await app.driver.findElement(app.byTestId(`audit-card-${id}-value`))).getText();

/** The notice, once it reads `text`, lies wholly inside the window. */
const waitForNoticeOnScreen = async (driver, text) => {
  await waitForText(driver, "notice", (shown) => shown === text, 20000);
  const box = await driver.executeScript(() => {
    const rect = document.querySelector('[data-testid="notice"]').getBoundingClientRect();
    return { left: rect.left, right: rect.right, bottom: rect.bottom, width: window.innerWidth, height: window.innerHeight };
  });
  assert.ok(box.left >= 0 && box.right <= box.width && box.bottom <= box.height, JSON.stringify(box));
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

    // Its status cell says so, with the reason in the tooltip; the others are verified.
    const word = async (path) => {
      const cell = await driver.findElement(
        By.css(`[data-testid="track-row"][data-track-id="${path}"] [data-testid="verdict-word"]`),
      );
      return [await cell.getText(), (await cell.getAttribute("title")) ?? ""];
    };
    const [failedWord, failedReason] = await word(doomed);
    assert.equal(failedWord, "Failed");
    assert.match(failedReason, /^Failed: Not written: .+/);
    assert.deepEqual(await word(join(music, "a.wav")), ["Verified", ""]);

    await driver.findElement(byTestId("nav-results")).click();
    await driver.wait(until.elementLocated(byTestId("audit-screen")), 5000);
    assert.equal(await cardValue(app, "verified"), "2");
    assert.equal(await driver.findElements(byTestId("audit-row")).then((rows) => rows.length), 3);
    // The Audit row gives the same reason under the track's name.
    const failedRow = await driver.findElement(By.css(`[data-testid="audit-row"][data-track-id="${doomed}"]`));
    assert.equal(`Failed: ${await failedRow.findElement(byTestId("audit-reason")).getText()}`, failedReason);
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

    // JSON: the dialog opens in the destination with a dated name; Return keeps both.
    const out = join(app.home, "out");
    const before = Date.now();
    await driver.findElement(byTestId("audit-export-json")).click();
    answerSaveDialog("Export JSON Audit");
    const named = /^Lumetra audit (\d{4})-(\d\d)-(\d\d) (\d\d)(\d\d)\.json$/;
    const jsonName = await driver.wait(() => readdirSync(out).find((name) => named.test(name)), 20000, "no JSON audit in the destination");
    const [, year, month, day, hour, minute] = jsonName.match(named).map(Number);
    const stamped = new Date(year, month - 1, day, hour, minute).getTime();
    assert.ok(stamped > before - 60000 && stamped <= Date.now(), `${jsonName} is not named for now`);
    await waitForNoticeOnScreen(driver, `Saved ${jsonName} to ${out}`);
    const report = JSON.parse(readFileSync(join(out, jsonName), "utf8"));
    assert.equal(report.length, 3);
    assert.deepEqual(Object.keys(report[0]), ["id", "fileName", "path", "sourceFingerprint", "stage", "error", "plan", "verification", "verdict"]);
    assert.equal(report.filter((entry) => entry.verification?.verificationStatus === "Passed").length, 2);
    // The verdict keeps the engine's kind beside the word; the retried track is ready again.
    assert.deepEqual(
      report.map((entry) => [entry.verdict.kind, entry.verdict.label, entry.verdict.reason]).sort(),
      [["Pending", "Ready", null], ["Verified", "Verified", null], ["Verified", "Verified", null]],
    );

    // CSV: typed into the dialog, a folder of the user's with a long name; the notice naming it
    // stays inside the window.
    const reports = join(app.home, "Reports for the Saturday club night at the warehouse, second room");
    mkdirSync(reports);
    const csvFile = join(reports, "audit.csv");
    await driver.findElement(byTestId("audit-export-csv")).click();
    answerSaveDialog("Export CSV Audit", csvFile);
    await waitForNoticeOnScreen(driver, `Saved audit.csv to ${reports}`);
    assert.deepEqual(readdirSync(reports), ["audit.csv"], "written whole, no temporary left");
    const csv = readFileSync(csvFile, "utf8");
    assert.ok(csv.endsWith("\n"));
    const lines = csv.trimEnd().split("\n");
    assert.equal(lines.length, 4);
    assert.ok(lines[0].endsWith(",Status,Details,Verdict,VerdictReason"), lines[0]);
    assert.equal(lines.filter((line) => line.endsWith(",Verified,")).length, 2, csv);
    // No cell may start a formula in a spreadsheet.
    for (const line of lines) {
      for (const cell of line.split(",")) {
        assert.doesNotMatch(cell.replace(/^"/, ""), /^[=+\-@]\D/, line);
      }
    }
    assert.ok(csv.includes("'=SUM(A1).wav"), "the formula-like file name is guarded");
  });
});
