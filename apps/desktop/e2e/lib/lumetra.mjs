// Starts the real lumetra program under WebKitWebDriver and gives the tests a driver plus a
// few helpers. Every session gets its own data, config and cache folders, so tests never see
// the user's library or each other's.
import { execFileSync, spawn } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Builder, By, until } from "selenium-webdriver";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../../..");
export const lumetraBinary = process.env.LUMETRA_BIN ?? join(repoRoot, "build/bin/lumetra");
export const cliBinary = join(dirname(lumetraBinary), "lumetra-cli");

/** Runs one command through lumetra-cli against the folders of `env`; its JSON answer. */
export function cliCall(env, command, args) {
  const out = execFileSync(cliBinary, ["call", command, "-"], {
    env,
    input: JSON.stringify(args),
    maxBuffer: 256 * 1024 * 1024,
  });
  return JSON.parse(out.toString());
}
export const artifactsDir = process.env.LUMETRA_E2E_ARTIFACTS ?? join(repoRoot, "build/e2e-artifacts");

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

async function waitForDriver(port, child) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) {
      throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    }
    try {
      const response = await fetch(`http://127.0.0.1:${port}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("WebKitWebDriver did not start");
}

/**
 * Starts lumetra. `env` adds environment variables for the program (it inherits the driver's).
 * Returns { driver, home, stop, invoke, receiveLog, waitFor }.
 */
export async function startLumetra({ env = {}, prepare } = {}) {
  const home = await mkdtemp(join(tmpdir(), "lumetra-e2e-"));
  const port = await freePort();
  const childEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    ...env,
  };
  // Work on the user's folders before the program starts (e.g. a saved library).
  if (prepare) await prepare({ home, env: childEnv });
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: childEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const output = [];
  driverProcess.stdout.on("data", (chunk) => output.push(chunk.toString()));
  driverProcess.stderr.on("data", (chunk) => output.push(chunk.toString()));
  await waitForDriver(port, driverProcess);

  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: "Lumetra",
      "webkitgtk:browserOptions": { binary: lumetraBinary, args: ["--automation"] },
    })
    .build();
  await driver.manage().setTimeouts({ script: 30000 });
  await driver.wait(until.elementLocated(By.css('[data-testid="app-header"]')), 20000);

  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    try {
      await driver.quit();
    } catch {
      // the window may already be gone
    }
    driverProcess.kill();
    await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };

  /** Calls a back-end command through the page's bridge: { ok, value } or { ok: false, error }. */
  const invoke = (command, args = {}) =>
    driver.executeAsyncScript(
      `const [command, args, done] = arguments;
       window.webkit.messageHandlers.lumetra.postMessage({ command, args }).then(
         (value) => done({ ok: true, value }),
         (e) => done({ ok: false, error: typeof e === "string" ? e : (e && e.message) || String(e) }));`,
      command,
      args,
    );

  /** Records every message the shell pushes, from now on, in window.__e2eReceived. */
  const recordPushes = () =>
    driver.executeScript(`
      if (!window.__e2eReceived) {
        window.__e2eReceived = [];
        const original = window.__lumetraReceive;
        window.__lumetraReceive = (message) => {
          window.__e2eReceived.push(message);
          if (original) original(message);
        };
      }`);
  const pushes = () => driver.executeScript("return window.__e2eReceived || []");

  const byTestId = (id) => By.css(`[data-testid="${id}"]`);

  /** The lumetra process the driver started (its child), or undefined. */
  const programPid = () => {
    try {
      // The kernel keeps the first 15 characters of a program's name.
      const name = basename(lumetraBinary).slice(0, 15);
      const out = execFileSync("pgrep", ["-P", String(driverProcess.pid), "-x", name]).toString();
      return Number(out.trim().split("\n")[0]) || undefined;
    } catch {
      return undefined;
    }
  };

  return { driver, home, env: childEnv, stop, invoke, recordPushes, pushes, byTestId, output, programPid };
}

export async function saveScreenshot(driver, name) {
  const { mkdir } = await import("node:fs/promises");
  await mkdir(artifactsDir, { recursive: true });
  const file = join(artifactsDir, `${name}.png`);
  await mkdir(dirname(file), { recursive: true });
  await writeFile(file, await driver.takeScreenshot(), "base64");
  return file;
}

/**
 * A screenshot for the documentation: into the artifacts folder and, with LUMETRA_SCREENS_DIR
 * set (the folder of docs/screenshots being renewed), there too as `name`.png.
 */
export async function saveDocsScreenshot(driver, name) {
  await saveScreenshot(driver, name);
  const screens = process.env.LUMETRA_SCREENS_DIR;
  if (!screens) return;
  const { mkdir } = await import("node:fs/promises");
  await mkdir(screens, { recursive: true });
  await writeFile(join(screens, `${name}.png`), await driver.takeScreenshot(), "base64");
}
