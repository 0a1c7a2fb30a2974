// The window at its 960x640 minimum: the Library shows at least eight whole rows and its control
// deck, every Audit column and action can be reached, every deck control of the mixer is on
// screen; at 960x640 and at 1440x900 no label is cut short without a tooltip holding it whole.
// Screenshots of each screen at both sizes, taken once the label check has seen it settled, land
// in the artifacts folder (and in LUMETRA_SCREENS_DIR when it is set).
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { until } from "selenium-webdriver";
import { tone } from "../lib/fixtures.mjs";
import { saveDocsScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { cutLabels } from "../lib/labels.mjs";
import { cellTexts, dropPaths, setDestination, setViewport, waitForText } from "../lib/page.mjs";

const TRACKS = 14;
const TAGGED = 7;

/**
 * Where an element stands: "visible" when it lies wholly inside the window and every box that
 * clips it; "scrollable" when a box clips it but lets the user scroll to it; else "clipped".
 */
const REACH = `
  const element = arguments[0];
  const r = element.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return "hidden";
  let state = "visible";
  for (let box = element.parentElement; box && box !== document.documentElement; box = box.parentElement) {
    const style = getComputedStyle(box);
    const b = box.getBoundingClientRect();
    const outX = r.left < b.left - 0.5 || r.right > b.right + 0.5;
    const outY = r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5;
    const scrolls = (overflow) => overflow === "auto" || overflow === "scroll";
    if (outX && style.overflowX !== "visible") state = scrolls(style.overflowX) && state !== "clipped" ? "scrollable" : "clipped";
    if (outY && style.overflowY !== "visible") state = scrolls(style.overflowY) && state !== "clipped" ? "scrollable" : "clipped";
  }
  if (state === "visible" && (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)) {
    state = "clipped";
  }
  return state;`;

const reach = (driver, element) => driver.executeScript(REACH, element);

/** The track rows wholly inside the table's scrolling area and the window. */
const wholeRows = (driver) =>
  driver.executeScript(`
    const rows = [...document.querySelectorAll('[data-testid="track-row"]')];
    if (rows.length === 0) return 0;
    let box = rows[0].parentElement;
    while (box && !/(auto|scroll)/.test(getComputedStyle(box).overflowY)) box = box.parentElement;
    const area = box ? box.getBoundingClientRect() : { top: 0, bottom: innerHeight };
    return rows.filter((row) => {
      const r = row.getBoundingClientRect();
      return r.height > 0 && r.top >= area.top - 0.5 && r.bottom <= Math.min(area.bottom, innerHeight) + 0.5;
    }).length;`);

describe("the window at its 960x640 minimum", () => {
  let app;
  before(async () => {
    app = await startLumetra();
    const { driver } = app;
    // A DJ's root of genre folders; the FLACs are tagged alike (title, artist, BPM, key), so only
    // their folders and files tell them apart.
    const music = join(app.home, "music", "Club Music Library");
    for (let i = 1; i <= TRACKS; i += 1) {
      const number = String(i).padStart(2, "0");
      const options = { seconds: 2, frequency: 200 + 40 * i, volumeDb: -30 + i };
      if (i <= TAGGED) {
        const folder = join(music, i % 2 === 0 ? "Techno/Peak Time" : "House/Deep and Soulful Edits");
        const tags = { TITLE: "Title battle-epic (v4)", ARTIST: "DJ Tau", BPM: String(120 + i), INITIALKEY: `${i}A` };
        tone(folder, `${number} battle-epic (v4) extended mix.flac`, { ...options, tags });
      } else {
        tone(music, `${number} Tone.wav`, options);
      }
    }
    // Not audio: its import fails, so the Audit shows the Actions column.
    writeFileSync(join(music, "99 Broken.wav"), "not a wave file");
    await setDestination(app, join(app.home, "out"));
    await dropPaths(driver, [music]);
    // The table draws only the rows in view: read the import's end from the status bar.
    await waitForText(driver, "track-count", (text) => text === `${TRACKS + 1} / ${TRACKS + 1}`, 60000);
    const status = await driver.findElement(app.byTestId("import-status"));
    await driver.wait(async () => (await status.getAttribute("data-phase")) === "complete", 60000);
    await driver.wait(async () => (await driver.findElement(app.byTestId("process-button")).isEnabled()), 30000);
    await driver.findElement(app.byTestId("process-button")).click();
    await driver.findElement(app.byTestId("nav-results")).click();
    await waitForText(driver, "audit-card-verified-value", (text) => text === String(TRACKS), 120000);
  });
  after(async () => {
    await app?.stop();
  });

  it("shows eight whole rows, the control deck and the Process button in the Library", async () => {
    const { driver, byTestId } = app;
    await setViewport(driver, 1440, 900);
    await driver.findElement(byTestId("nav-library")).click();
    await driver.wait(until.elementLocated(byTestId("track-table")), 5000);
    // Select a track: the inspector and the waveform lane take their room too.
    await driver.findElement(byTestId("track-row")).click();
    await driver.wait(until.elementLocated(byTestId("track-inspector")), 5000);
    const wideRows = await wholeRows(driver);

    await setViewport(driver, 960, 640);
    await driver.wait(async () => (await wholeRows(driver)) >= 8, 3000).catch(() => {});
    const rows = await wholeRows(driver);
    assert.ok(rows >= 8, `whole rows at 960x640: ${rows} (at 1440x900: ${wideRows})`);
    for (const id of ["process-button", "target-slider", "destination-field"]) {
      assert.equal(await reach(driver, await driver.findElement(byTestId(id))), "visible", id);
    }
    // One compact row: every card of the control deck starts at the same height.
    const tops = await driver.executeScript(
      `return [...document.querySelector('[data-testid="control-deck"]').querySelectorAll('[data-testid$="-card"]')]
         .filter((card) => card.offsetParent !== null).map((card) => Math.round(card.getBoundingClientRect().top));`,
    );
    assert.ok(tops.length > 0 && tops.every((top) => top === tops[0]), `control deck card tops ${tops}`);
    // No control of the deck lies over another (the Process button's text changes with the batch).
    const overlaps = await driver.executeScript(`
      const name = (e) => e.dataset.testid ?? e.textContent.trim().slice(0, 30);
      const boxes = [...document.querySelector('[data-testid="control-deck"]').querySelectorAll("button, select, input, label")]
        .map((e) => [e, e.getBoundingClientRect()])
        .filter(([e, r]) => e.offsetParent !== null && r.width > 0 && r.height > 0);
      const found = [];
      for (let i = 0; i < boxes.length; i += 1) {
        for (let j = i + 1; j < boxes.length; j += 1) {
          const [a, ra] = boxes[i];
          const [b, rb] = boxes[j];
          if (a.contains(b) || b.contains(a)) continue;
          if (ra.left < rb.right - 1 && rb.left < ra.right - 1 && ra.top < rb.bottom - 1 && rb.top < ra.bottom - 1) {
            found.push(name(a) + " / " + name(b));
          }
        }
      }
      return found;`);
    assert.deepEqual(overlaps, [], "controls of the deck over each other at 960x640");
  });

  it("shows every Audit column and lets every action be reached", async () => {
    const { driver, byTestId } = app;
    await driver.findElement(byTestId("nav-results")).click();
    const table = await driver.wait(until.elementLocated(byTestId("audit-table")), 5000);
    const headers = await table.findElements({ css: "th" });
    assert.ok(headers.length >= 8, "the Actions column is shown");
    // The whole table fits the window: no column (True Peak, Actions) waits past its edge.
    for (const header of headers) {
      assert.equal(await reach(driver, header), "visible", await header.getText());
    }
    const retry = await driver.findElement(byTestId("audit-retry"));
    const state = await reach(driver, retry);
    assert.ok(state === "visible" || state === "scrollable", `Retry: ${state}`);
  });

  it("keeps every control of every deck on screen in the mixer", async () => {
    const { driver, byTestId } = app;
    await driver.findElement(byTestId("nav-mixer")).click();
    await driver.wait(until.elementLocated(byTestId("mixer-screen")), 5000);
    // The Add Track dialog, opened from whichever rail is shown at this width.
    const opener = [...(await driver.findElements(byTestId("rail-add-track"))), ...(await driver.findElements(byTestId("deck-loader-add-track")))];
    await opener[0].click();
    await driver.wait(until.elementLocated(byTestId("add-track-dialog")), 5000);
    const adds = await driver.findElements(byTestId("add-to-deck"));
    await adds[0].click();
    await driver.wait(async () => (await driver.findElements(byTestId("mixer-deck"))).length === 1, 5000);
    await adds[1].click();
    await driver.wait(async () => (await driver.findElements(byTestId("mixer-deck"))).length === 2, 5000);
    await driver.actions().sendKeys("\uE00C").perform();
    await driver.wait(async () => (await driver.findElements(byTestId("add-track-dialog"))).length === 0, 5000);
    await driver.wait(async () => (await driver.findElements(byTestId("mixer-deck"))).length === 2, 5000);
    const controls = ["deck-play", "deck-peak-readout", "deck-fader-readout", "deck-cue", "deck-mute", "deck-meter"];
    for (const deck of await driver.findElements(byTestId("mixer-deck"))) {
      for (const id of controls) {
        const element = await deck.findElement(byTestId(id));
        assert.equal(await reach(driver, element), "visible", `${await deck.getAttribute("data-deck-index")} ${id}`);
      }
    }
    // The meters' 0 dB marks line up: every deck's meter starts at the same height.
    const meterTops = await driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="deck-meter"]')].map((m) => Math.round(m.getBoundingClientRect().top));`,
    );
    assert.ok(meterTops.every((top) => top === meterTops[0]), `meter tops ${meterTops}`);
  });

  it("cuts no label short at 960x640 or 1440x900 without a tooltip holding it whole", async () => {
    const { driver, byTestId } = app;
    const cut = [];
    // The layout follows a new size within a few frames: wait for it, then take what remains cut.
    const scan = async (where) => {
      let seen = [];
      await driver.wait(async () => (seen = await cutLabels(driver)).length === 0, 2000).catch(() => {});
      cut.push(...seen.map((line) => `${where}: ${line}`));
    };
    // The scan finds a cut it is shown: a button, a header cell and a select cut short, and not
    // the same button whose tooltip holds its text.
    await driver.findElement(byTestId("nav-library")).click();
    await driver.wait(until.elementLocated(byTestId("control-deck")), 5000);
    const planted = await driver.executeScript(`
      const deck = document.querySelector('[data-testid="control-deck"]');
      const plant = document.createElement("div");
      plant.dataset.testid = "planted";
      plant.innerHTML = '<button style="width: 60px; overflow: hidden; text-overflow: ellipsis; white-space: nowrap">Replace outdated outputs</button>'
        + '<button title="Replace outdated outputs" style="width: 60px; overflow: hidden; white-space: nowrap">Replace outdated outputs</button>'
        + '<div style="width: 40px; overflow: hidden"><span role="columnheader" style="white-space: nowrap">TRUE PEAK</span></div>'
        + '<select style="width: 70px"><option>-1.0 dBTP (Universal Standard)</option></select>';
      deck.prepend(plant);
      return true;`);
    assert.ok(planted);
    const found = await cutLabels(driver);
    await driver.executeScript(`document.querySelector('[data-testid="planted"]').remove();`);
    assert.deepEqual(
      found.flatMap((line) => line.match(/^"(.*)" \(planted\)/)?.slice(1) ?? []),
      ["Replace outdated outputs", "TRUE PEAK", "-1.0 dBTP (Universal Standard)"],
      found.join("\n"),
    );

    // The screenshots show the screens, not the mixer's last "Added … to Channel" notice.
    await driver.wait(async () => (await driver.findElements(byTestId("notice"))).length === 0, 10000);
    for (const [width, height] of [[1440, 900], [960, 640]]) {
      await setViewport(driver, width, height);
      const size = `${width}x${height}`;
      await driver.findElement(byTestId("nav-library")).click();
      await driver.wait(until.elementLocated(byTestId("track-table")), 5000);
      for (const close of await driver.findElements(byTestId("inspector-close"))) await close.click();
      await driver.wait(async () => (await driver.findElements(byTestId("track-inspector"))).length === 0, 5000);
      await scan(`Library ${size}`);
      await driver.findElement(byTestId("track-row")).click();
      await driver.wait(until.elementLocated(byTestId("track-inspector")), 5000);
      await scan(`Library with the inspector ${size}`);
      await saveDocsScreenshot(driver, `library-${size}`);
      if (width === 1440) {
        // Beside the inspector the least needed columns fold; the folder, BPM and key stay.
        const columns = await driver.executeScript(
          `return [...document.querySelectorAll('[role="columnheader"]')].map((header) => header.dataset.col);`,
        );
        for (const id of ["track", "folder", "dj", "gain", "bpm", "key", "status"]) {
          assert.ok(columns.includes(id), `${id} is shown beside the inspector: ${columns}`);
        }
        const folders = new Set(Object.values(await cellTexts(driver, "folder")));
        assert.ok(folders.has("Techno/Peak Time") && folders.has("House/Deep and Soulful Edits"), [...folders].join(", "));
        assert.ok(Object.values(await cellTexts(driver, "key")).includes("2A"));
      }
      await driver.findElement(byTestId("view-simple")).click();
      await driver.wait(async () => (await driver.findElements(byTestId("simple-mode-line"))).length === 1, 5000);
      await scan(`Library in Simple mode ${size}`);
      await driver.findElement(byTestId("view-advanced")).click();
      await driver.wait(async () => (await driver.findElements(byTestId("simple-mode-line"))).length === 0, 5000);
      await driver.findElement(byTestId("nav-results")).click();
      await driver.wait(until.elementLocated(byTestId("audit-table")), 5000);
      await scan(`Audit ${size}`);
      await saveDocsScreenshot(driver, `audit-${size}`);
      await driver.findElement(byTestId("nav-mixer")).click();
      await driver.wait(async () => (await driver.findElements(byTestId("mixer-deck"))).length === 2, 5000);
      await scan(`Mixer ${size}`);
      await saveDocsScreenshot(driver, `mixer-${size}`);
    }
    assert.deepEqual(cut, [], "labels cut short");
  });
});
