// A DJ's set from rekordbox, through the window: drop the collection, pick a playlist, process
// it, export for rekordbox through the platform's save dialog, and find the file where the
// dialog said, pointing at the copies with the source entries' cues and beat grid.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { answerSaveDialog } from "../lib/dialogs.mjs";
import { music as musicFile } from "../lib/fixtures.mjs";
import { saveScreenshot, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, rowStages, setDestination, waitForStages, waitForText } from "../lib/page.mjs";

const fileUrl = (path) => "file://localhost" + path.split("/").map(encodeURIComponent).join("/");

describe("DJ software", () => {
  it("imports a rekordbox playlist and exports its copies with their cues through the save dialog", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    const music = join(app.home, "music", "Sets #1");
    const one = musicFile(music, "Caf\u00e9 Night.wav", { seed: 1, volumeDb: -14 });
    const two = musicFile(music, "Drive.wav", { seed: 2, volumeDb: -16 });
    const xml = join(app.home, "rekordbox.xml");
    const collection = `<?xml version="1.0" encoding="UTF-8"?>
<DJ_PLAYLISTS Version="1.0.0">
  <PRODUCT Name="rekordbox" Version="6.8.5" Company="AlphaTheta"/>
  <COLLECTION Entries="3">
    <TRACK TrackID="11" Name="Night" Artist="A &amp; B" Location="${fileUrl(one)}">
      <TEMPO Inizio="0.025" Bpm="128.00" Metro="4/4" Battito="1"/>
      <POSITION_MARK Name="Drop" Type="0" Start="2.025" Num="0" Red="40" Green="226" Blue="20"/>
      <POSITION_MARK Name="Roll" Type="4" Start="4.000" End="4.469" Num="1"/>
    </TRACK>
    <TRACK TrackID="12" Name="Drive" Artist="C" Location="${fileUrl(two)}"/>
    <TRACK TrackID="13" Name="Elsewhere" Artist="D" Location="${fileUrl(join(app.home, "nope.wav"))}"/>
  </COLLECTION>
  <PLAYLISTS>
    <NODE Type="0" Name="ROOT" Count="2">
      <NODE Name="Gigs" Type="0" Count="1">
        <NODE Name="Friday" Type="1" KeyType="0" Entries="1"><TRACK Key="11"/></NODE>
      </NODE>
      <NODE Name="Other" Type="1" KeyType="0" Entries="2"><TRACK Key="12"/><TRACK Key="13"/></NODE>
    </NODE>
  </PLAYLISTS>
</DJ_PLAYLISTS>
`;
    writeFileSync(xml, collection);
    const out = join(app.home, "out");
    await setDestination(app, out);

    await dropPaths(driver, [xml]);
    const dialog = await driver.wait(until.elementLocated(byTestId("dj-import-dialog")), 10000);
    const names = await driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="dj-playlist"]')].map((box) => box.dataset.name);`,
    );
    assert.deepEqual(names, ["Gigs", "Gigs/Friday", "Other"]);
    await dialog.findElement(By.css('[data-testid="dj-playlist"][data-name="Gigs/Friday"]')).click();
    await saveScreenshot(driver, "dj-import-dialog");
    await dialog.findElement(byTestId("dj-import-confirm")).click();
    await waitForStages(driver, 1, (stage) => stage === "Ready");

    await driver.findElement(byTestId("process-button")).click();
    await waitForStages(driver, 1, (stage) => stage === "Completed" || stage === "CompletedWithWarnings", 60000);
    assert.deepEqual((await rowStages(driver)).length, 1);

    await driver.findElement(byTestId("nav-results")).click();
    await driver.wait(until.elementLocated(byTestId("audit-screen")), 5000);
    const exportButton = await driver.wait(until.elementLocated(byTestId("audit-export-dj")), 5000);
    await driver.wait(until.elementIsEnabled(exportButton), 5000);
    await exportButton.click();
    const exportDialog = await driver.wait(until.elementLocated(byTestId("dj-export-dialog")), 5000);
    await exportDialog.findElement(By.css('[data-testid="dj-export-format"][value="rekordbox"]')).click();
    await exportDialog.findElement(byTestId("dj-export-confirm")).click();

    const target = join(app.home, "exports", "for rekordbox.xml");
    execFileSync("mkdir", ["-p", join(app.home, "exports")]);
    answerSaveDialog("Export for rekordbox XML", target);
    await waitForText(driver, "dj-export-result", (text) => text.includes(target), 20000);
    await saveScreenshot(driver, "dj-export-dialog");

    assert.ok(existsSync(target), `${target} was written`);
    const written = readFileSync(target, "utf8");
    assert.equal(readFileSync(xml, "utf8"), collection, "the collection file is only read");
    // One entry: the copy of the playlist's track, its grid and cues as the source has them.
    assert.equal((written.match(/<TRACK TrackID=/g) ?? []).length, 1, written);
    const location = /Location="([^"]+)"/.exec(written)?.[1] ?? "";
    const copy = decodeURIComponent(location.replace("file://localhost", ""));
    assert.ok(copy.startsWith(out + "/"), copy);
    assert.ok(existsSync(copy), `the copy ${copy} exists`);
    assert.match(written, /<TEMPO Inizio="0.025" Bpm="128.00" Metro="4\/4" Battito="1" \/>/);
    assert.match(written, /<POSITION_MARK Name="Drop" Type="0" Start="2.025" Num="0" Red="40" Green="226" Blue="20" \/>/);
    assert.match(written, /<POSITION_MARK Name="Roll" Type="4" Start="4.000" End="4.469" Num="1" \/>/);
    assert.doesNotMatch(written, /TrackID="1[123]"/, "a new TrackID");
    assert.match(written, /<NODE Name="Lumetra -12 LUFS" Type="0" Count="1">\s*<NODE Name="Gigs" Type="0" Count="1">\s*<NODE Name="Friday" Type="1" KeyType="0" Entries="1">/);
  });
});
