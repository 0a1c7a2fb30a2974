// One processed track in depth, in a 1440x900 window: the inspector's verification (on screen
// without scrolling), the waveform lane and the comparison dialog (both lanes on screen, still
// when the cursor read-out appears), zoomed in and panned to the end.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, it } from "node:test";
import { By, Key, until } from "selenium-webdriver";
import { tone } from "../lib/fixtures.mjs";
import { saveScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, setDestination, setViewport, textOf, waitForStages, waitForText } from "../lib/page.mjs";

describe("the Track Inspector and waveforms", () => {
  it("shows a processed track's verification and its before and after waveforms", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    await setViewport(driver, 1440, 900);
    const music = join(app.home, "music", "Inspect");
    const path = tone(music, "inspect me.wav", { seconds: 20, frequency: 220, volumeDb: 10 });
    await setDestination(app, join(app.home, "out"));
    await dropPaths(driver, [music]);
    await waitForStages(driver, 1, (stage) => stage === "Ready");
    await driver.findElement(byTestId("process-button")).click();
    await waitForStages(driver, 1, (stage) => stage === "Completed" || stage === "CompletedWithWarnings", 60000);

    await driver.findElement(By.css(`[data-testid="track-row"][data-track-id="${path}"] [data-col="track"]`)).click();
    const inspector = await driver.wait(until.elementLocated(byTestId("track-inspector")), 5000);
    assert.equal(await inspector.getAttribute("data-track-id"), path);
    await driver.wait(async () => (await driver.findElements(byTestId("verification-badge"))).length > 0, 10000);
    const badges = await driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="verification-badge"]')].map((b) => [b.dataset.check, b.textContent.trim()]);`,
    );
    assert.ok(badges.some(([check]) => check === "ceiling"), JSON.stringify(badges));
    // The cover of a track without a picture leaves the verification's badges on screen.
    const verification = await driver.executeScript(`
      const badges = document.querySelectorAll('[data-testid="inspector-verification"] .inspector__badges [data-testid="verification-badge"]');
      const badge = badges[badges.length - 1];
      let box = badge.parentElement;
      while (box && !/(auto|scroll)/.test(getComputedStyle(box).overflowY)) box = box.parentElement;
      const bottom = Math.min(box ? box.getBoundingClientRect().bottom : innerHeight, innerHeight);
      return { badge: Math.round(badge.getBoundingClientRect().bottom), visible: Math.round(bottom), scrolled: box ? box.scrollTop : 0 };`);
    console.log(`verification badges end at ${verification.badge} px, the inspector shows up to ${verification.visible} px`);
    assert.equal(verification.scrolled, 0);
    assert.ok(verification.badge <= verification.visible, `the verification's badges are on screen: ${JSON.stringify(verification)}`);
    await driver.wait(until.elementLocated(byTestId("waveform-canvas-before")), 10000);
    await saveScreenshot(driver, "inspector");

    await driver.findElement(byTestId("waveform-open-compare")).click();
    const dialog = await driver.wait(until.elementLocated(byTestId("compare-dialog")), 5000);
    await driver.wait(until.elementLocated(byTestId("waveform-canvas-after")), 10000);
    await driver.findElement(byTestId("compare-zoom-8")).click();
    const later = await driver.findElement(byTestId("compare-later"));
    for (let i = 0; i < 20 && (await later.isEnabled()); i += 1) await later.click();
    assert.equal(await later.isEnabled(), false, "panned to the end");
    const window = await textOf(driver, "compare-window");
    assert.match(window, /00:20\.000/, `the window ends at the track's end: ${window}`);

    // Both lanes fit the dialog at 1440x900; the cursor read-out appearing moves neither.
    const lanes = () =>
      driver.executeScript(`
        const dialog = document.querySelector('[data-testid="compare-dialog"]');
        const top = (id) => Math.round(dialog.querySelector('[data-testid="' + id + '"]').getBoundingClientRect().top);
        const output = dialog.querySelector('[data-testid="waveform-canvas-after"]').getBoundingClientRect();
        const body = dialog.querySelector(".compare__body");
        return { before: top("waveform-canvas-before"), after: Math.round(output.top), outputBottom: Math.round(output.bottom),
                 bodyBottom: Math.round(Math.min(body.getBoundingClientRect().bottom, innerHeight)), scrolled: body.scrollTop };`);
    const still = await lanes();
    assert.equal(still.scrolled, 0);
    assert.ok(still.outputBottom <= still.bodyBottom, `the output lane fits: ${JSON.stringify(still)}`);
    const canvas = await driver.findElement(byTestId("waveform-canvas-after"));
    const rect = await canvas.getRect();
    await driver.actions().move({ origin: canvas, x: Math.round(rect.width / 4), y: 0 }).perform();
    const readout = await waitForText(driver, "compare-cursor-readout", (text) => /00:1\d\.\d{3}/.test(text));
    assert.ok(readout.length > 0);
    const withReadout = await lanes();
    assert.deepEqual([withReadout.before, withReadout.after], [still.before, still.after], "the lanes stay where they were");
    await saveScreenshot(driver, "comparison");

    await dialog.sendKeys(Key.ESCAPE);
    await driver.wait(async () => (await driver.findElements(byTestId("compare-dialog"))).length === 0, 5000);
  });
});
