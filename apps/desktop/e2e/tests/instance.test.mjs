// One Lumetra per user: a second launch hands over to the running window and exits; closing
// with nothing running ends the program at once.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { describe, it } from "node:test";
import { join as joinPath } from "node:path";
import { By } from "selenium-webdriver";
import { tone } from "../lib/fixtures.mjs";
import { cliCall, lumetraBinary, startLumetra } from "../lib/lumetra.mjs";
import { dropPaths, waitForStages } from "../lib/page.mjs";

const exited = (child, ms) =>
  new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    const timer = setTimeout(() => resolve(undefined), ms);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });

/** A home folder of its own for a program started here, and the environment pointing at it. */
const freshHome = async (prefix) => {
  const home = await mkdtemp(join(tmpdir(), prefix));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
  };
  return { home, env };
};

/** Polls `condition` until it holds; fails naming `what` after `ms`. */
const waitUntil = async (condition, ms, what) => {
  const deadline = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting until ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

const ownsAppId = () =>
  execFileSync("gdbus", [
    "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.NameHasOwner", "com.lumetra.app",
  ]).toString().includes("true");

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

describe("single instance", () => {
  it("a second launch exits 0 and leaves the first window running", async (t) => {
    const { home, env } = await freshHome("lumetra-e2e-instance-");
    const first = spawn(lumetraBinary, [], { env, stdio: "ignore" });
    t.after(async () => {
      first.kill("SIGTERM");
      await exited(first, 5000);
      await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    });
    // The first instance owns the application id on the session bus once it has registered.
    await waitUntil(() => first.exitCode !== null || ownsAppId(), 20000, "the first instance owns com.lumetra.app");
    assert.equal(first.exitCode, null, "the first instance is running");

    // The window's class is the one the desktop entry names, so a dock groups the window
    // under the installed icon.
    const entry = readFileSync(join(dirname(lumetraBinary), "../apps/desktop/data/com.lumetra.app.desktop"), "utf8");
    const wmClass = entry.match(/^StartupWMClass=(.+)$/m)?.[1];
    assert.ok(wmClass, "the desktop entry names the window class");
    const windowClasses = () => {
      const tree = execFileSync("xwininfo", ["-root", "-tree"]).toString();
      return [...tree.matchAll(/"Lumetra[^"]*": \("[^"]*" "([^"]*)"\)/g)].map((m) => m[1]);
    };
    await waitUntil(() => windowClasses().length > 0, 20000, "the window is mapped");
    assert.deepEqual([...new Set(windowClasses())], [wmClass]);

    const second = spawn(lumetraBinary, [], { env, stdio: "ignore" });
    assert.equal(await exited(second, 15000), 0, "the second launch hands over and exits 0");
    assert.equal(first.exitCode, null, "the first window is still there");
  });
});

describe("closing with nothing running", () => {
  it("ends the program at once", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const pid = app.programPid();
    assert.ok(pid, "the driver started lumetra");
    const started = Date.now();
    // The window may be gone before the click's answer arrives.
    await app.driver
      .findElement(app.byTestId("close-button"))
      .then((button) => button.click())
      .catch(() => {});
    await waitUntil(() => !alive(pid), 10000, "lumetra exited");
    assert.ok(Date.now() - started < 3000, `exit took ${Date.now() - started} ms`);
  });
});

describe("closing right after a change", () => {
  it("keeps the change in the saved library", async (t) => {
    const app = await startLumetra();
    t.after(() => app.stop());
    const { driver, byTestId } = app;
    const music = joinPath(app.home, "music", "Keep");
    tone(music, "keep.wav", { seconds: 2 });
    const gone = tone(music, "skip.wav", { seconds: 2, frequency: 300 });
    await dropPaths(driver, [music]);
    await waitForStages(driver, 2, (stage) => stage === "Ready");
    // The import itself is saved before the change below is made.
    await waitUntil(() => cliCall(app.env, "get_saved_library_session", {}).length === 2, 10000, "the import is saved");

    // Uncheck a track and close at once, well inside the page's half-second save delay.
    const pid = app.programPid();
    await driver.findElement(By.css(`[data-testid="track-row"][data-track-id="${gone}"] input.row-check`)).click();
    await driver
      .findElement(byTestId("close-button"))
      .then((button) => button.click())
      .catch(() => {});
    await waitUntil(() => !alive(pid), 10000, "lumetra exited");

    const saved = cliCall(app.env, "get_saved_library_session", {});
    assert.deepEqual(
      saved.map((item) => [item.id, item.selected]),
      [
        [joinPath(music, "keep.wav"), true],
        [gone, false],
      ],
    );
  });
});

describe("files opened with the program", () => {
  it("imports files named at launch and the folder a second launch hands over", async (t) => {
    const { home, env } = await freshHome("lumetra-e2e-open-");
    const first = tone(join(home, "music"), "first.wav", { seconds: 2 });
    const folder = join(home, "music", "Later", "Nested");
    const later = tone(folder, "later.wav", { seconds: 2, frequency: 300 });
    const program = spawn(lumetraBinary, [first], { env, stdio: "ignore" });
    t.after(async () => {
      program.kill("SIGTERM");
      await exited(program, 5000);
      await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    });
    // The window saves every change of its library: the saved list shows what it imported.
    const savedIds = () => cliCall(env, "get_saved_library_session", {}).map((item) => item.id);
    const waitForSaved = (wanted) =>
      waitUntil(
        () => {
          assert.equal(program.exitCode, null, "lumetra is running");
          return JSON.stringify(savedIds().sort()) === JSON.stringify(wanted);
        },
        30000,
        `the saved library holds ${wanted.join(", ")}`,
      );
    await waitForSaved([first]);

    const second = spawn(lumetraBinary, [join(home, "music", "Later")], { env, stdio: "ignore" });
    assert.equal(await exited(second, 15000), 0, "the second launch hands the folder over and exits 0");
    await waitForSaved([first, later].sort());
  });

  it("imports the demo tracks with the files named when started with --demo", async (t) => {
    const { home, env } = await freshHome("lumetra-e2e-demo-");
    const own = tone(join(home, "music"), "own.wav", { seconds: 2 });
    // From a folder without prepared fixtures: the generated demo tracks in the data folder.
    const program = spawn(lumetraBinary, ["--demo", own], { env, stdio: "ignore", cwd: home });
    t.after(async () => {
      program.kill("SIGTERM");
      await exited(program, 5000);
      await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    });
    const demoFolder = join(home, "data", "com.lumetra.app", "demo-fixtures");
    let saved = [];
    await waitUntil(
      () => {
        assert.equal(program.exitCode, null, "lumetra is running");
        saved = cliCall(env, "get_saved_library_session", {}).map((item) => item.id);
        return saved.length === 6;
      },
      30000,
      "the saved library holds the file named and five demo tracks",
    );
    assert.ok(saved.includes(own), saved.join("\n"));
    const demo = saved.filter((id) => id !== own);
    assert.ok(demo.every((id) => dirname(id) === demoFolder && id.endsWith(".wav")), demo.join("\n"));
  });
});
