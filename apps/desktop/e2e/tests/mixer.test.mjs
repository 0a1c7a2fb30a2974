// The Mixer Preview in the real window: decks play local files through the loopback audio
// server and their meters follow a known tone.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { tone } from "../lib/fixtures.mjs";
import { saveScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, setDestination, waitForStages, waitForText } from "../lib/page.mjs";

const deckPeaks = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('[data-testid="mixer-deck"]')].map((deck) =>
       Number(deck.querySelector('[data-testid="deck-peak-readout"]')?.dataset.peakDb));`,
  );

const deckButton = async (driver, index, testId) =>
  driver.findElement(By.css(`[data-testid="mixer-deck"][data-deck-index="${index}"] [data-testid="${testId}"]`));

describe("the Mixer Preview", () => {
  it("plays decks, meters a known tone, follows CUE and refuses a ninth deck", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    // Wide enough for both rails of the mixer.
    await driver.manage().window().setRect({ width: 1600, height: 1000 });
    const music = join(app.home, "music", "Decks");
    // ffmpeg's sine peaks at 1/8 (-18.06 dBFS) and the mono-to-stereo mix takes 3.01 dB more:
    // deck 1 peaks at -9.07 dBFS, deck 2 at -21.07 dBFS.
    tone(music, "deck 1.wav", { seconds: 30, frequency: 440, volumeDb: 12 });
    tone(music, "deck 2.wav", { seconds: 30, frequency: 660, volumeDb: 0 });
    for (let i = 3; i <= 9; i += 1) tone(music, `deck ${i}.wav`, { seconds: 2, frequency: 200 + 50 * i });
    await setDestination(app, join(app.home, "out"));
    await dropPaths(driver, [music]);
    await waitForStages(driver, 9, (stage) => stage === "Ready");
    // With outputs, normalised audition plays the processed file and raw the source.
    await driver.findElement(byTestId("process-button")).click();
    await waitForStages(driver, 9, (stage) => stage.startsWith("Completed"), 60000);

    await driver.findElement(byTestId("nav-mixer")).click();
    await driver.wait(until.elementLocated(byTestId("mixer-screen")), 5000);
    await driver.findElement(byTestId("audition-raw")).click();
    const loaderItems = async () => driver.findElements(byTestId("deck-loader-item"));
    await driver.wait(async () => (await loaderItems()).length === 9, 10000);
    const byName = async (name) => {
      for (const item of await loaderItems()) {
        if ((await item.getAttribute("data-track-id")).endsWith(`/${name}`)) return item;
      }
      throw new Error(`no loader entry for ${name}`);
    };
    for (let i = 1; i <= 8; i += 1) await (await byName(`deck ${i}.wav`)).click();
    await driver.wait(async () => (await driver.findElements(byTestId("mixer-deck"))).length === 8, 5000);

    await (await byName("deck 9.wav")).click();
    await waitForText(driver, "notice", (text) => text === "Maximum 8 channels allowed in DJ Mixer.");
    assert.equal((await driver.findElements(byTestId("mixer-deck"))).length, 8);

    await (await deckButton(driver, 0, "deck-play")).click();
    await (await deckButton(driver, 1, "deck-play")).click();
    let peaks = [];
    await driver
      .wait(async () => {
        peaks = await deckPeaks(driver);
        return Math.abs(peaks[0] + 9.07) < 0.5 && Math.abs(peaks[1] + 21.07) < 0.5;
      }, 15000)
      .catch(() => {});
    assert.ok(Math.abs(peaks[0] + 9.07) < 0.5 && Math.abs(peaks[1] + 21.07) < 0.5, `deck peaks ${peaks}`);
    await saveScreenshot(driver, "mixer-playing");

    // CUE on deck 2: only deck 2 is heard and metered.
    await (await deckButton(driver, 1, "deck-cue")).click();
    await driver
      .wait(async () => {
        peaks = await deckPeaks(driver);
        return !(peaks[0] > -60) && Math.abs(peaks[1] + 21.07) < 0.5;
      }, 15000)
      .catch(() => {});
    assert.ok(!(peaks[0] > -60) && Math.abs(peaks[1] + 21.07) < 0.5, `deck peaks with CUE on 2: ${peaks}`);

    // Switching Raw -> Norm changes deck 2 from the source to the processed file and keeps
    // its position.
    const deck2 = await driver.findElement(By.css('[data-testid="mixer-deck"][data-deck-index="1"]'));
    const position = async () => Number(await deck2.getAttribute("data-position-s"));
    await driver.wait(async () => (await position()) >= 3, 15000);
    const before = await position();
    await driver.findElement(byTestId("audition-norm")).click();
    let after = 0;
    await driver
      .wait(async () => {
        after = await position();
        return (await deck2.getAttribute("data-audio-status")) === "playing" && after >= before;
      }, 10000)
      .catch(() => {});
    assert.ok(after >= before && after < before + 3, `position ${before} s before the switch, ${after} s after`);
  });
});
