// The frozen deck: after a Raw/Norm switch the webview's media player now and then leaves an
// element waiting with its position snapped back. Fifty switches in a row must end with every
// deck moving again (the page seeks again or reloads a deck that plays but stands still).
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { tone } from "../lib/fixtures.mjs";
import { startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, setDestination, waitForStages } from "../lib/page.mjs";

const DECKS = 3;
const SWITCHES = 50;

const positions = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('[data-testid="mixer-deck"]')].map((deck) => Number(deck.dataset.positionS));`,
  );

describe("Raw/Norm switches in the Mixer Preview", () => {
  it(`ends ${SWITCHES} switches with every deck moving`, async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    await driver.manage().window().setRect({ width: 1600, height: 1000 });
    const music = join(app.home, "music", "Switches");
    for (let i = 1; i <= DECKS; i += 1) tone(music, `switch ${i}.wav`, { seconds: 60, frequency: 300 + 100 * i });
    await setDestination(app, join(app.home, "out"));
    await dropPaths(driver, [music]);
    await waitForStages(driver, DECKS, (stage) => stage === "Ready");
    await driver.findElement(byTestId("process-button")).click();
    await waitForStages(driver, DECKS, (stage) => stage.startsWith("Completed"), 60000);

    await driver.findElement(byTestId("nav-mixer")).click();
    await driver.wait(until.elementLocated(byTestId("mixer-screen")), 5000);
    await driver.wait(async () => (await driver.findElements(byTestId("deck-loader-item"))).length === DECKS, 10000);
    for (const item of await driver.findElements(byTestId("deck-loader-item"))) await item.click();
    await driver.wait(async () => (await driver.findElements(byTestId("mixer-deck"))).length === DECKS, 5000);
    await driver.findElement(byTestId("mixer-play-all")).click();
    await driver.wait(async () => (await positions(driver)).every((p) => p > 0.5), 15000);

    for (let i = 0; i < SWITCHES; i += 1) {
      const next = i % 2 === 0 ? "audition-raw" : "audition-norm";
      await driver.findElement(byTestId(next)).click();
      await driver.wait(
        async () => (await driver.findElement(byTestId(next)).getAttribute("aria-pressed")) === "true",
        5000,
      );
    }

    // Every deck moves: its position advances by at least a second (recovery takes about 2 s
    // to notice a frozen deck and at most two attempts).
    const start = await positions(driver);
    let now = start;
    await driver
      .wait(async () => {
        now = await positions(driver);
        return now.every((p, i) => p > start[i] + 1 || p < start[i] - 1);
      }, 12000)
      .catch(() => {});
    assert.ok(
      now.every((p, i) => p > start[i] + 1 || p < start[i] - 1),
      `positions ${start.map((p) => p.toFixed(2))} then ${now.map((p) => p.toFixed(2))}`,
    );
  });
});
