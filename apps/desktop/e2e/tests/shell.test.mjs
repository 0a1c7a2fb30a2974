// The desktop window itself: the page from the binary, the command bridge, pushed events and
// progress channels, and the close handling that waits for running workers.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import {
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  truncateSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { until } from "selenium-webdriver";
import { tone } from "../lib/fixtures.mjs";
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
    // A long source (six hours of silence, a sparse file): the waveform worker is busy with it
    // far longer than the test needs, as it would be on a slow network share.
    const source = join(app.home, "six-hours.wav");
    const dataBytes = 4_000_000_000;
    const header = Buffer.alloc(44);
    header.write("RIFF", 0);
    header.writeUInt32LE(36 + dataBytes, 4);
    header.write("WAVEfmt ", 8);
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20); // PCM
    header.writeUInt16LE(2, 22);
    header.writeUInt32LE(44100, 24);
    header.writeUInt32LE(44100 * 4, 28);
    header.writeUInt16LE(4, 32);
    header.writeUInt16LE(16, 34);
    header.write("data", 36);
    header.writeUInt32LE(dataBytes, 40);
    writeFileSync(source, header);
    truncateSync(source, 44 + dataBytes);
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.lumetra
         .postMessage({ command: "get_waveform", args: { path: arguments[0], fingerprint: "${"a".repeat(64)}", requestId: "stuck" } })
         .then(() => done("answered"), (e) => done(String(e)));`,
      source,
    ).catch(() => {});
    // The worker is admitted once one of the program's threads reads the source: the one thread
    // that has read hundreds of megabytes while the source is open. That thread is then held
    // still (ptrace stops just it), as a read stuck on a stalled network share would be: the
    // close's cancellation cannot reach it until it is let go.
    const pid = app.programPid();
    assert.ok(pid, "the driver started lumetra");
    const sourceOpen = () =>
      readdirSync(`/proc/${pid}/fd`).some((fd) => {
        try {
          return readlinkSync(`/proc/${pid}/fd/${fd}`) === source;
        } catch {
          return false; // closed meanwhile
        }
      });
    const readBytes = (task) => {
      try {
        return Number(/^rchar: (\d+)$/m.exec(readFileSync(`/proc/${pid}/task/${task}/io`, "utf8"))[1]);
      } catch {
        return 0; // the thread ended meanwhile
      }
    };
    const readerOfSource = () =>
      sourceOpen() ? readdirSync(`/proc/${pid}/task`).find((task) => readBytes(task) > 512 * 1024 * 1024) : undefined;
    const reader = await driver.wait(async () => readerOfSource(), 20000);
    const hold = spawn("python3", [join(import.meta.dirname, "../lib/hold_thread.py"), reader], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    t.after(() => hold.kill());
    const held = await new Promise((resolve) => {
      hold.stdout.once("data", (chunk) => resolve(chunk.toString().trim()));
      hold.once("exit", () => resolve("the helper ended"));
    });
    assert.equal(held, "held");

    await driver.findElement(byTestId("close-button")).click();
    const banner = await driver.wait(until.elementLocated(byTestId("banner-shutdown")), 20000);
    assert.equal(
      await banner.getText(),
      "Closing delayed: safely waiting for 1 active audio processing worker to complete cleanup...",
    );
    await saveScreenshot(driver, "window-close-delayed");

    // Let the worker go: it sees the close's cancellation, ends, and the window closes by itself.
    hold.stdin.end();
    await driver.wait(async () => {
      try {
        await driver.getTitle();
        return false;
      } catch {
        return true;
      }
    }, 20000);
  });

  // Five minutes of FLAC, made once: long enough that processing is still writing when the
  // signal arrives.
  let music;
  const longTrack = () => {
    music ??= mkdtempSync(join(tmpdir(), "lumetra-e2e-signal-"));
    const path = join(music, "long.flac");
    return existsSync(path) ? path : tone(music, "long.flac", { seconds: 300 });
  };
  after(() => music && rmSync(music, { recursive: true, force: true }));

  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    it(`ends on ${signal} as on a close: the running track is cancelled and its temporary output removed`, async (t) => {
      const app = await startLumetra();
      t.after(() => app.stop());
      const { driver } = app;
      const source = longTrack();
      const out = join(app.home, "out");
      const answer = async (command, args) => {
        const reply = await app.invoke(command, args);
        assert.equal(reply.ok, true, `${command}: ${reply.error}`);
        return reply.value;
      };
      const sourceFile = await answer("probe_file", { path: source });
      const analysis = await answer("analyze_track", { path: source });
      const plan = await answer("generate_processing_plan", {
        sourceFile,
        analysis,
        targetLufs: -9,
        ceilingDbtp: -1,
        mode: "MatchTarget",
        destinationDir: out,
      });
      await answer("start_job_session", { jobId: "job_e2e_signal" });
      // Not awaited: the answer never comes, the program ends first.
      driver
        .executeAsyncScript(
          `const done = arguments[arguments.length - 1];
           window.webkit.messageHandlers.lumetra
             .postMessage({ command: "start_processing_track", args: { plan: arguments[0], sourcePath: arguments[1], jobId: "job_e2e_signal" } })
             .then(() => done("answered"), (e) => done(String(e)));`,
          plan,
          source,
        )
        .catch(() => {});
      // FFmpeg is writing the temporary output.
      const temporaryBytes = () =>
        existsSync(out)
          ? readdirSync(out)
              .filter((name) => name.startsWith(".lumetra.tmp."))
              .reduce((total, name) => {
                try {
                  return total + statSync(join(out, name)).size;
                } catch {
                  return total; // removed meanwhile
                }
              }, 0)
          : 0;
      await driver.wait(async () => temporaryBytes() > 0, 60000);

      const pid = app.programPid();
      assert.ok(pid, "the driver started lumetra");
      process.kill(pid, signal);
      // Gone, or a zombie its parent has not reaped yet.
      const ended = () => {
        try {
          return /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
        } catch {
          return true;
        }
      };
      await driver.wait(async () => ended(), 30000, `lumetra still runs after ${signal}`);
      assert.deepEqual(readdirSync(out), [], "nothing is left in the destination");
      // No FFmpeg child is left writing there either.
      const writers = readdirSync("/proc")
        .filter((entry) => /^\d+$/.test(entry))
        .filter((entry) => {
          try {
            return readFileSync(`/proc/${entry}/cmdline`, "utf8").includes(out);
          } catch {
            return false;
          }
        });
      assert.deepEqual(writers, []);
    });
  }
});
