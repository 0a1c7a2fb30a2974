// A DJ's library of 5,000 tracks: how long the restored table takes to appear and how long a
// filter keystroke takes. Prints figures; asserts only that the table works, never a time.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, it } from "node:test";
import { until } from "selenium-webdriver";
import { saveOfflineSession } from "../lib/fixtures.mjs";
import { startLumetra } from "../lib/lumetra.mjs";
import { waitForText } from "../lib/page.mjs";

const TRACKS = 5000;

describe("a library of 5,000 tracks", () => {
  it("restores into a windowed table and filters it", async (t) => {
    const prepare = ({ home, env }) => saveOfflineSession(home, env, TRACKS);
    const started = Date.now();
    const app = await startLumetra({ prepare });
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    await driver.wait(until.elementLocated(byTestId("track-row")), 60000);
    const firstPaintMs = Date.now() - started;
    const counts = await driver.executeScript(`return {
      rows: document.querySelectorAll('[data-testid="track-row"]').length,
      label: document.querySelector('[data-testid="track-count"]')?.textContent ?? "" };`);
    assert.ok(counts.rows > 0 && counts.rows < 100, `only the visible rows are in the page (${counts.rows})`);
    assert.match(counts.label, /5000/);

    // One keystroke into the filter, timed until the second frame after it (the new rows are
    // on screen); the search is cleared again afterwards.
    const keystroke = (text) =>
      driver.executeAsyncScript(
        `const [text, done] = arguments;
         const input = document.querySelector('[data-testid="track-search"]');
         const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
         const start = performance.now();
         input.value = text;
         input.dispatchEvent(new Event("input", { bubbles: true }));
         frames().then(() => done(performance.now() - start));`,
        text,
      );
    const firstKeystrokeMs = await keystroke("Track 4999");
    await driver.wait(async () => (await driver.findElements(byTestId("track-row"))).length === 1, 10000);
    await keystroke("");
    // The cleared filter has brought the whole list back before the next keystroke is timed.
    await waitForText(driver, "track-count", (text) => text === `${TRACKS} / ${TRACKS}`, 10000);
    await driver.wait(async () => (await driver.findElements(byTestId("track-row"))).length > 1, 10000);
    const keystrokeMs = await keystroke("Track 4999");
    await driver.wait(async () => (await driver.findElements(byTestId("track-row"))).length === 1, 10000);

    const scrollMs = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const input = document.querySelector('[data-testid="track-search"]');
      input.value = "";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      frames().then(() => {
        const table = document.querySelector('[data-testid="track-table"]');
        const start = performance.now();
        table.scrollTop = table.scrollHeight / 2;
        table.dispatchEvent(new Event("scroll"));
        frames().then(() => done(performance.now() - start));
      });`);
    console.log(
      `5,000 tracks: restored table painted ${firstPaintMs} ms after the program was started; first filter keystroke right after that ${firstKeystrokeMs.toFixed(0)} ms, ` +
        `settled ${keystrokeMs.toFixed(0)} ms; ` +
        `jump scroll ${scrollMs.toFixed(0)} ms; ${counts.rows} rows in the page`,
    );
  });
});
