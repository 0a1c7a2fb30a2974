// Helpers that read and drive the Library screen.
import assert from "node:assert/strict";
import { until } from "selenium-webdriver";

/** Hands paths to the page exactly as the shell's native drop does. */
export const dropPaths = (driver, paths) =>
  driver.executeScript(
    `window.__lumetraReceive({ kind: "event", event: "lumetra://drag-drop", payload: { paths: arguments[0] }, scope: "window" });`,
    paths,
  );

export const rowStages = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('[data-testid="track-row"]')].map((row) => [row.dataset.trackId, row.dataset.stage]);`,
  );

export const waitForStages = (driver, count, accept, timeout = 60000) =>
  driver.wait(async () => {
    const stages = await rowStages(driver);
    return stages.length === count && stages.every(([, stage]) => accept(stage));
  }, timeout);

export const cellTexts = (driver, column) =>
  driver.executeScript(
    `return Object.fromEntries([...document.querySelectorAll('[data-testid="track-row"]')].map((row) =>
       [row.dataset.trackId, row.querySelector('[data-col="${column}"]')?.textContent.trim()]));`,
  );

/** Waits until the status bar's activity line reads `text`; the message names what it read. */
export const waitForActivity = async (driver, text, timeout = 20000) => {
  let seen = "";
  try {
    await driver.wait(async () => {
      seen = await driver.executeScript(
        `return document.querySelector('[data-testid="import-status"]')?.innerText ?? "";`,
      );
      return seen.split("\n").includes(text);
    }, timeout);
  } catch {
    assert.fail(`expected the status bar to show "${text}", it shows: ${JSON.stringify(seen)}`);
  }
};

export const setDestination = async (app, folder) => {
  const { driver, byTestId } = app;
  await driver.findElement(byTestId("destination-field")).click();
  const input = await driver.wait(until.elementLocated(byTestId("destination-input")), 5000);
  // Put in whole, as a paste over the old text does, with the input event the page listens to
  // (WebDriver's clear() fires none, so the old text came back at the dialog's next drawing).
  await driver.executeScript(
    `arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event("input", { bubbles: true }));`,
    input,
    folder,
  );
  // The page has taken the text when Apply can be pressed for it.
  const apply = await driver.findElement(byTestId("destination-apply"));
  await driver.wait(async () => (await input.getAttribute("value")) === folder && (await apply.isEnabled()), 5000);
  await apply.click();
  await driver.wait(async () => (await driver.findElement(byTestId("destination-field")).getAttribute("title")) === folder, 5000);
};


/** The text of the first element with the test id, or "" (WebDriver's getText hides fading elements). */
export const textOf = (driver, testId) =>
  driver.executeScript(`return document.querySelector('[data-testid="${testId}"]')?.textContent ?? "";`);

/** Waits until the element's text passes `accept`; fails naming the text it last read. */
export const waitForText = async (driver, testId, accept, timeout = 5000) => {
  let seen = "";
  await driver
    .wait(async () => accept((seen = await textOf(driver, testId))), timeout)
    .catch(() => assert.fail(`${testId} shows ${JSON.stringify(seen)}`));
  return seen;
};

/** Sets the size of the page's viewport (not of the outer window) and waits for the page to see it. */
export async function setViewport(driver, width, height) {
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const [innerWidth, innerHeight] = await driver.executeScript("return [innerWidth, innerHeight]");
    if (innerWidth === width && innerHeight === height) return;
    const rect = await driver.manage().window().getRect();
    await driver.manage().window().setRect({
      width: rect.width + (width - innerWidth),
      height: rect.height + (height - innerHeight),
    });
    await driver
      .wait(async () => {
        const [w, h] = await driver.executeScript("return [innerWidth, innerHeight]");
        return w === width && h === height;
      }, 3000)
      .catch(() => {});
  }
  const seen = await driver.executeScript("return [innerWidth, innerHeight]");
  assert.deepEqual(seen, [width, height], "the viewport takes the requested size");
}
