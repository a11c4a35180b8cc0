// A small WebDriver client over fetch, and the harness that starts WebKitWebDriver with the
// application in a temporary home, so every test gets a fresh data folder.

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const appBinary = process.env.AMBREL_BIN;

export function scratchHome() {
  const root = mkdtempSync(join(tmpdir(), "ambrel-e2e-"));
  for (const dir of ["home", "data", "config", "cache", "runtime"]) mkdirSync(join(root, dir), { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: join(root, "home"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
    XDG_RUNTIME_DIR: join(root, "runtime"),
  };
  // The web process may still be writing its caches for a moment after the application ended.
  const cleanup = () => {
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {}
  };
  return { root, env, cleanup };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Driver {
  constructor(base, driverProcess, exitFile, scratch) {
    this.base = base;
    this.process = driverProcess;
    this.exitFile = exitFile;
    this.scratch = scratch;
    this.session = null;
  }

  // Starts WebKitWebDriver and a session whose browser is the application, launched through a
  // wrapper that records its exit status.
  static async start({ env: extraEnv = {}, pageLoadStrategy = "normal", beforeStart } = {}) {
    const scratch = scratchHome();
    if (beforeStart) beforeStart(scratch);
    const exitFile = join(scratch.root, "exit-status");
    const port = await freePort();
    const env = { ...scratch.env, ...extraEnv, AMBREL_BIN: appBinary, AMBREL_EXIT_FILE: exitFile };
    const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    driverProcess.stderr.on("data", (chunk) => (stderr += chunk));
    const driver = new Driver(`http://127.0.0.1:${port}`, driverProcess, exitFile, scratch);
    for (let i = 0; ; i++) {
      try {
        const status = await fetch(`${driver.base}/status`);
        if (status.ok) break;
      } catch {}
      if (i > 100) throw new Error(`WebKitWebDriver did not start: ${stderr}`);
      await sleep(50);
    }
    const created = await driver.request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          pageLoadStrategy,
          "webkitgtk:browserOptions": { binary: join(here, "launch.sh"), args: ["--automation"] },
        },
      },
    });
    driver.session = created.sessionId;
    return driver;
  }

  async request(method, path, body) {
    const response = await fetch(`${this.base}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  command(method, path, body) {
    return this.request(method, `/session/${this.session}${path}`, body);
  }

  title() {
    return this.command("GET", "/title");
  }

  execute(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  executeAsync(script, args = []) {
    return this.command("POST", "/execute/async", { script, args });
  }

  // Calls a command over the bridge; answers { ok, value } or { ok: false, error, isError }.
  invoke(cmd, args) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.ipc.postMessage({ cmd: arguments[0], args: arguments[1] })
         .then((value) => done({ ok: true, value }),
               (error) => done({ ok: false, error: error && error.message, isError: error instanceof Error }));`,
      [cmd, args],
    );
  }

  async waitFor(predicate, what, timeoutMs = 30000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      // A page that is navigating (a reload, the empty document giving way to the app) drops a
      // script run in it; that only means "not yet", so the check is asked again.
      const value = await Promise.resolve().then(predicate).catch((error) => {
        if (/no such frame|unload event/.test(String(error?.message))) return undefined;
        throw error;
      });
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(50);
    }
  }

  // Closes the window and answers the application's exit status.
  async closeWindowAndWaitForExit() {
    await this.command("DELETE", "/window").catch(() => undefined);
    const status = await this.waitFor(
      () => existsSync(this.exitFile) && readFileSync(this.exitFile, "utf8").trim(),
      "the application to exit",
    );
    return Number(status);
  }

  async stop() {
    if (this.session) await this.request("DELETE", `/session/${this.session}`).catch(() => undefined);
    if (this.process.exitCode === null) {
      const ended = new Promise((resolve) => this.process.once("exit", resolve));
      this.process.kill("SIGTERM");
      await ended;
    }
    this.scratch.cleanup();
  }
}
