// The desktop window itself: the page from the binary, the command bridge, pushed events and
// progress channels, and the close handling that waits for running workers.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { until } from "selenium-webdriver";
import { saveScreenshot, startLumetra } from "../lib/lumetra.mjs";

describe("the Lumetra window", () => {
  let app;
  before(async () => {
    app = await startLumetra();
  });
  after(async () => {
    await app?.stop();
  });

  it("shows the header with the product and its version", async () => {
    const { driver, byTestId } = app;
    assert.equal(await driver.getCurrentUrl(), "app://localhost/index.html");
    assert.equal(await driver.findElement(byTestId("product-name")).getText(), "Lumetra");
    assert.equal(await driver.findElement(byTestId("app-version")).getText(), "v1.4.1");
    for (const label of ["Library", "Mixer Preview", "Audit", "Guide"]) {
      const buttons = await driver.findElements(byTestId(`nav-${label === "Mixer Preview" ? "mixer" : label === "Audit" ? "results" : label.toLowerCase()}`));
      assert.equal(buttons.length, 1, label);
      assert.equal(await buttons[0].getText(), label);
    }
    // Not a plain browser: no simulation banner.
    assert.equal((await driver.findElements(byTestId("banner-simulation"))).length, 0);
    const file = await saveScreenshot(driver, "window-empty-library");
    assert.ok(existsSync(file));
  });

  it("answers commands through the bridge and rejects with the back end's text", async () => {
    const output = await app.invoke("get_default_output_dir");
    assert.equal(output.ok, true);
    assert.match(output.value, /\/Lumetra_Normalized$/);

    const encoders = await app.invoke("check_encoder_availability");
    assert.equal(encoders.ok, true);
    assert.equal(typeof encoders.value, "object");

    assert.deepEqual(await app.invoke("make_coffee"), { ok: false, error: "command make_coffee not found" });
    assert.deepEqual(await app.invoke("open_folder_in_explorer", { folderPath: "   " }), {
      ok: false,
      error: "Destination folder path is empty",
    });
  });

  it("pushes events and channel messages before the command's answer", async () => {
    const fixtures = await app.invoke("resolve_demo_fixtures");
    assert.equal(fixtures.ok, true, fixtures.error);
    assert.equal(fixtures.value.length, 5);
    const folder = fixtures.value[0].slice(0, fixtures.value[0].lastIndexOf("/"));

    await app.recordPushes();
    const streamed = await app.invoke("discover_files_stream", {
      paths: [folder],
      recursive: true,
      requestId: "e2e-stream",
      onProgress: { __lumetraChannel: 4242 },
    });
    assert.equal(streamed.ok, true, streamed.error);
    assert.equal(streamed.value.succeeded.length, 5);
    const channel = (await app.pushes()).filter((m) => m.kind === "channel" && m.id === 4242);
    assert.ok(channel.length > 0, "progress messages arrived before the answer");
    assert.equal(channel.at(-1).message.requestId, "e2e-stream");

    const batch = await app.invoke("discover_files", { paths: [folder], recursive: true, requestId: "e2e-event" });
    assert.equal(batch.ok, true, batch.error);
    const events = (await app.pushes()).filter(
      (m) => m.kind === "event" && m.event === "lumetra://import-progress" && m.payload.requestId === "e2e-event",
    );
    assert.ok(events.length > 0, "import progress events reached the page");
    assert.equal(events[0].scope, "app");
  });
});

describe("closing the window", () => {
  it("waits for a stuck worker, shows the banner, and closes once it has finished", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    // A source that never delivers a byte until the test writes to it: the waveform worker
    // blocks reading it, as it would on a stalled network share.
    const fifo = join(app.home, "stalled.wav");
    execFileSync("mkfifo", [fifo]);
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.lumetra
         .postMessage({ command: "get_waveform", args: { path: arguments[0], fingerprint: "${"a".repeat(64)}", requestId: "stuck" } })
         .then(() => done("answered"), (e) => done(String(e)));`,
      fifo,
    ).catch(() => {});
    // The worker is admitted and blocked once one of the program's threads waits in the
    // FIFO's open for a writer (the kernel names that wait "wait_for_partner").
    const pid = app.programPid();
    assert.ok(pid, "the driver started lumetra");
    const waitsForWriter = () =>
      readdirSync(`/proc/${pid}/task`).some((task) => {
        try {
          return readFileSync(`/proc/${pid}/task/${task}/wchan`, "utf8") === "wait_for_partner";
        } catch {
          return false;  // the thread ended meanwhile
        }
      });
    await driver.wait(waitsForWriter, 20000);

    await driver.findElement(byTestId("close-button")).click();
    const banner = await driver.wait(until.elementLocated(byTestId("banner-shutdown")), 20000);
    assert.equal(
      await banner.getText(),
      "Closing delayed: safely waiting for 1 active audio processing worker to complete cleanup...",
    );
    await saveScreenshot(driver, "window-close-delayed");

    // Release the worker: it reads an empty file, fails, and the window closes by itself.
    const writer = spawn("sh", ["-c", `exec 3>"${fifo}"; exec 3>&-`]);
    await new Promise((r) => writer.on("exit", r));
    await driver.wait(async () => {
      try {
        await driver.getTitle();
        return false;
      } catch {
        return true;
      }
    }, 20000);
  });
});
