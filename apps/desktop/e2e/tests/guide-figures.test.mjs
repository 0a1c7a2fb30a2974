// The Guide's figures are screenshots of Lumetra itself, rendered here from the demo tracks.
// They land in build/e2e-artifacts/guide/; with LUMETRA_UPDATE_GUIDE_FIGURES=1 (see
// scripts/update-guide-figures) they also replace the pictures the Guide shows.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { repoRoot, saveScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { setDestination, waitForStages } from "../lib/page.mjs";

const guideFolder = join(repoRoot, "apps/desktop/web/public/guide");
const update = process.env.LUMETRA_UPDATE_GUIDE_FIGURES === "1";

describe("the Guide's figures", () => {
  it("renders every screen the Guide shows from the demo tracks", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    await driver.manage().window().setRect({ width: 1440, height: 900 });
    const figure = async (name) => {
      // Late paints land before the picture is taken: every picture loaded, then two frames.
      await driver.wait(() => driver.executeScript(`return [...document.images].every((img) => img.complete);`), 10000);
      await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         requestAnimationFrame(() => requestAnimationFrame(() => done()));`,
      );
      const file = await saveScreenshot(driver, `guide/${name}`);
      if (update) {
        mkdirSync(guideFolder, { recursive: true });
        copyFileSync(file, join(guideFolder, `${name}.png`));
      }
      assert.ok(existsSync(join(guideFolder, `${name}.png`)), `the Guide has ${name}.png`);
    };

    await driver.wait(until.elementLocated(byTestId("drop-zone")), 10000);
    await figure("empty-library");

    await setDestination(app, join(app.home, "Music", "Lumetra_Normalized"));
    // The demo tracks come from the Guide's "Try with demo tracks", which opens the library.
    await driver.findElement(byTestId("nav-guide")).click();
    await driver.wait(until.elementLocated(byTestId("guide-try-demo")), 5000);
    await driver.findElement(byTestId("guide-try-demo")).click();
    await waitForStages(driver, 5, (stage) => stage === "Ready", 60000);
    await figure("planned-batch");

    await driver.findElement(byTestId("process-button")).click();
    await waitForStages(driver, 5, (stage) => stage.startsWith("Completed") || stage === "Failed", 120000);
    const dynamic = await driver.findElement(
      By.xpath(`//*[@data-testid="track-row"][contains(@data-track-id, "demo_02_dynamic_dance_model")]//*[@data-col="track"]`),
    );
    await dynamic.click();
    await driver.wait(until.elementLocated(byTestId("track-inspector")), 5000);
    await driver.wait(until.elementLocated(byTestId("waveform-canvas-before")), 10000);
    await figure("inspector");

    await driver.findElement(byTestId("waveform-open-compare")).click();
    const dialog = await driver.wait(until.elementLocated(byTestId("compare-dialog")), 5000);
    await driver.wait(until.elementLocated(byTestId("waveform-canvas-after")), 10000);
    await figure("comparison");
    await dialog.sendKeys(Key.ESCAPE);

    await driver.findElement(byTestId("nav-results")).click();
    await driver.wait(until.elementLocated(byTestId("audit-screen")), 5000);
    await figure("audit");

    await driver.findElement(byTestId("nav-mixer")).click();
    await driver.wait(until.elementLocated(byTestId("mixer-screen")), 5000);
    const items = await driver.findElements(byTestId("deck-loader-item"));
    for (const item of items.slice(0, 3)) await item.click();
    await driver.wait(async () => (await driver.findElements(byTestId("mixer-deck"))).length === 3, 5000);
    await driver.findElement(byTestId("mixer-play-all")).click();
    // Every deck has played a second, so the meters show the music.
    await driver.wait(async () => {
      const decks = await driver.findElements(byTestId("mixer-deck"));
      const positions = await Promise.all(decks.map((deck) => deck.getAttribute("data-position-s")));
      return positions.every((p) => Number(p) >= 1);
    }, 15000);
    await figure("mixer");
  });
});
