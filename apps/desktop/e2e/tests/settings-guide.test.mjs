// The settings dialog changes what it says, and the Guide shows every chapter with its
// pictures, all served from the program itself.
import assert from "node:assert/strict";
import { cpus } from "node:os";
import { describe, it } from "node:test";
import { Key, until } from "selenium-webdriver";
import { startLumetra } from "../lib/lumetra.mjs";
import { textOf, waitForText } from "../lib/page.mjs";

describe("settings and the Guide", () => {
  it("stores the concurrency, and shows every chapter and figure of the Guide", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;

    await driver.findElement(byTestId("settings-button")).click();
    await driver.wait(until.elementLocated(byTestId("settings-dialog")), 5000);
    const slider = await driver.findElement(byTestId("settings-concurrency"));
    // The back end says how many cores the machine has; the setting offers one worker per core.
    const cores = cpus().length;
    await waitForText(driver, "settings-concurrency-cores", (text) => text === `This machine has ${cores} cores.`);
    assert.equal(await slider.getAttribute("max"), String(cores));
    await driver.executeScript(
      `const input = arguments[0];
       input.value = "1";
       input.dispatchEvent(new Event("input", { bubbles: true }));
       input.dispatchEvent(new Event("change", { bubbles: true }));`,
      slider,
    );
    await waitForText(driver, "settings-concurrency-value", (text) => text === "1 task");
    assert.equal(await driver.executeScript(`return localStorage.getItem("lumetra_worker_count");`), "1");
    await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
    await driver.wait(async () => (await driver.findElements(byTestId("settings-dialog"))).length === 0, 5000);

    // The stored value survives a restart of the page.
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(byTestId("settings-button")), 10000);
    await driver.findElement(byTestId("settings-button")).click();
    await waitForText(driver, "settings-concurrency-value", (text) => text === "1 task");
    // The notification warning's place is taken from the start, whether or not the answer
    // has arrived: "Done" cannot move under the pointer.
    const slotHeight = await driver.executeScript(
      `return document.querySelector('[data-testid^="settings-notification-warning"]')?.getBoundingClientRect().height ?? 0;`,
    );
    assert.ok(slotHeight > 20, `the warning's place is ${slotHeight} px high`);
    await driver.findElement(byTestId("settings-done")).click();

    await driver.findElement(byTestId("help-button")).click();
    await driver.wait(until.elementLocated(byTestId("guide-screen")), 5000);
    const chapters = await driver.executeScript(
      `return [...document.querySelectorAll('[data-testid^="guide-chapter-"]')].map((b) => b.dataset.testid.slice("guide-chapter-".length));`,
    );
    assert.ok(chapters.length >= 11, `chapters: ${chapters}`);
    for (const id of chapters) {
      assert.equal((await driver.findElements(byTestId(`guide-section-${id}`))).length, 1, id);
    }
    // Every figure is a real screenshot the page could load from the program.
    await driver.wait(
      async () =>
        driver.executeScript(
          `return [...document.querySelectorAll('[data-testid="guide-figure"] img')].every((img) => img.complete);`,
        ),
      10000,
    );
    const figures = await driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="guide-figure"]')].map((f) => {
         const img = f.querySelector("img");
         return [f.dataset.figure, img ? img.naturalWidth : 0];
       });`,
    );
    assert.equal(figures.length, 6, JSON.stringify(figures));
    for (const [name, width] of figures) assert.ok(width >= 960, `${name} is ${width} px wide`);
    assert.equal(await textOf(driver, "guide-badge"), "100% Offline Documentation");
  });
});
