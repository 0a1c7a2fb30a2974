// A DJ's library processed again: folder structure kept, same-named files apart, a second run
// finds its own outputs up to date, a new target replaces exactly Lumetra's own outputs (a
// foreign file is refused and left as it was), and Serato's stale auto-gain leaves every output
// while the source keeps it.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, it } from "node:test";
import { until } from "selenium-webdriver";
import { tone } from "../lib/fixtures.mjs";
import { saveScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, rowStages, setDestination } from "../lib/page.mjs";

const latin1 = (text) => Buffer.from(text, "latin1");

/** An ID3v2.3 frame: id, 32-bit size, no flags, body. */
const frame = (id, body) => {
  const head = Buffer.alloc(10);
  head.write(id, 0, "latin1");
  head.writeUInt32BE(body.length, 4);
  return Buffer.concat([head, body]);
};

/** An ID3v2.3 tag with `frames` and `padding` zero bytes; sizes are syncsafe. */
const id3Tag = (frames, padding = 32) => {
  const body = Buffer.concat([...frames, Buffer.alloc(padding)]);
  const head = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 0]);
  for (let i = 0; i < 4; i += 1) head[6 + i] = (body.length >> (7 * (3 - i))) & 0x7f;
  return Buffer.concat([head, body]);
};

/** A GEOB frame body in Latin-1: MIME type, empty file name, description, object. */
const geob = (description, object) =>
  Buffer.concat([Buffer.from([0]), latin1("application/octet-stream\x00\x00"), latin1(`${description}\x00`), object]);

// Serato's auto-gain object: BPM 124, auto-gain -4.210 dB, gain 0 dB.
const AUTOTAGS = Buffer.concat([Buffer.from([1, 1]), latin1("124.00\x00-4.210\x000.000\x00")]);

/** The MP3 at `path` without its leading ID3v2 tag, behind a tag holding `frames`. */
const retag = (path, frames) => {
  const bytes = readFileSync(path);
  let start = 0;
  if (bytes.subarray(0, 3).toString("latin1") === "ID3") {
    start = 10 + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]);
  }
  writeFileSync(path, Buffer.concat([id3Tag(frames), bytes.subarray(start)]));
};

const sha = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");
const hasAutotags = (path) => readFileSync(path).includes(latin1("Serato Autotags"));
const filesBelow = (folder) =>
  readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(folder, join(entry.parentPath ?? entry.path, entry.name)))
    .sort();

const stagesById = async (driver) => Object.fromEntries(await rowStages(driver));

/** Waits until every track's stage is the one wanted; "Completed" also accepts "CompletedWithWarnings". */
const waitForStageMap = async (driver, expected, timeout = 90000) => {
  let seen = {};
  const matches = (stage, wanted) => stage === wanted || (wanted === "Completed" && stage === "CompletedWithWarnings");
  await driver
    .wait(async () => {
      seen = await stagesById(driver);
      const ids = Object.keys(expected);
      return Object.keys(seen).length === ids.length && ids.every((id) => matches(seen[id], expected[id]));
    }, timeout)
    .catch(() => assert.fail(`stages ${JSON.stringify(seen)}, wanted ${JSON.stringify(expected)}`));
};

describe("processing a library again", () => {
  it("keeps folders, finds its own outputs up to date and replaces only them", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    const library = join(app.home, "music", "Library");
    const out = join(app.home, "out");
    const house = tone(join(library, "House"), "Intro.mp3", { seconds: 4, volumeDb: -14 });
    const techno = tone(join(library, "Techno"), "Intro.mp3", { seconds: 4, frequency: 330, volumeDb: -16 });
    const serato = tone(library, "Serato.mp3", { seconds: 4, frequency: 550, volumeDb: -12 });
    retag(serato, [
      frame("TIT2", latin1("\x00Serato Track")),
      frame("GEOB", geob("Serato Autotags", AUTOTAGS)),
      frame("GEOB", geob("Serato Markers2", latin1("\x01\x01markers"))),
    ]);
    const other = tone(join(library, "Other"), "New.mp3", { seconds: 4, frequency: 660, volumeDb: -15 });
    // A file Lumetra did not write sits where the last track's output would go.
    mkdirSync(join(out, "Other"), { recursive: true });
    const foreign = join(out, "Other", "New.mp3");
    writeFileSync(foreign, "not an output of Lumetra");
    const serato_source = sha(serato);

    await setDestination(app, out);
    const layout = await driver.findElement(byTestId("destination-layout"));
    await layout.findElement({ css: 'option[value="KeepFolderStructure"]' }).click();
    await dropPaths(driver, [library]);
    await driver.wait(async () => {
      const stages = await rowStages(driver);
      return stages.length === 4 && stages.every(([, stage]) => stage === "Ready");
    }, 60000);

    // First run: folders kept, so the two "Intro.mp3" never meet; the foreign file is refused.
    await driver.findElement(byTestId("process-button")).click();
    const firstRun = { [house]: "Completed", [techno]: "Completed", [serato]: "Completed", [other]: "Failed" };
    await waitForStageMap(driver, firstRun);
    assert.deepEqual(filesBelow(out), ["House/Intro.mp3", "Other/New.mp3", "Serato.mp3", "Techno/Intro.mp3"]);
    assert.equal(readFileSync(foreign, "utf8"), "not an output of Lumetra");
    assert.ok(!hasAutotags(join(out, "Serato.mp3")), "the output lost the stale auto-gain");
    assert.ok(readFileSync(join(out, "Serato.mp3")).includes(latin1("Serato Markers2")), "other Serato objects stay");
    assert.ok(hasAutotags(serato), "the source keeps it");
    assert.equal(sha(serato), serato_source);
    const firstOutputs = Object.fromEntries(
      ["House/Intro.mp3", "Techno/Intro.mp3", "Serato.mp3"].map((name) => [name, sha(join(out, name))]),
    );

    // The note reaches the Audit.
    await driver.findElement(byTestId("nav-results")).click();
    await driver.wait(until.elementLocated(byTestId("audit-screen")), 5000);
    await driver.wait(
      async () =>
        (await driver.executeScript("return document.body.innerText")).includes(
          "Removed stale Serato auto-gain (-4.210 dB)",
        ),
      10000,
    );
    await driver.findElement(byTestId("nav-library")).click();

    // Clear the library, import the same folder again and process: every output is up to date.
    await driver.findElement(byTestId("clear-library-button")).click();
    await driver.findElement(byTestId("clear-library-confirm")).click();
    await driver.wait(async () => (await rowStages(driver)).length === 0, 10000);
    await dropPaths(driver, [library]);
    await driver.wait(async () => {
      const stages = await rowStages(driver);
      return stages.length === 4 && stages.every(([, stage]) => stage === "Ready");
    }, 60000);
    await driver.findElement(byTestId("process-button")).click();
    await waitForStageMap(driver, { [house]: "UpToDate", [techno]: "UpToDate", [serato]: "UpToDate", [other]: "Failed" });
    for (const [name, digest] of Object.entries(firstOutputs)) assert.equal(sha(join(out, name)), digest, name);
    const upToDate = await driver.findElements(byTestId("up-to-date-badge"));
    assert.equal(upToDate.length, 3);
    assert.equal(await upToDate[0].getText(), "Up to date");

    // Nothing is left to process: the button says so and why.
    const button = await driver.findElement(byTestId("process-button"));
    await driver.wait(async () => (await button.getText()) === "Nothing to process", 5000);
    assert.equal(await button.isEnabled(), false);
    assert.equal(await button.getAttribute("title"), "No checked track is ready to process");
    await saveScreenshot(driver, "rerun-up-to-date");

    // A new target: the completed tracks can be processed again; without the option their
    // outputs are outdated and kept, with it exactly those three are replaced.
    await driver.findElement({ css: '[data-testid="target-preset"][data-value="-9"]' }).click();
    await driver.wait(async () => {
      const stages = await rowStages(driver);
      return stages.length === 4 && stages.every(([, stage]) => stage === "Ready");
    }, 60000);
    await driver.findElement(byTestId("replace-outdated")).click();
    await driver.findElement(byTestId("process-button")).click();
    await waitForStageMap(driver, firstRun);
    assert.deepEqual(filesBelow(out), ["House/Intro.mp3", "Other/New.mp3", "Serato.mp3", "Techno/Intro.mp3"]);
    for (const [name, digest] of Object.entries(firstOutputs)) assert.notEqual(sha(join(out, name)), digest, name);
    assert.equal(readFileSync(foreign, "utf8"), "not an output of Lumetra");
    assert.ok(!hasAutotags(join(out, "Serato.mp3")));
    assert.ok(hasAutotags(serato));
    assert.equal(sha(serato), serato_source);
    assert.ok(existsSync(other));
  });
});
