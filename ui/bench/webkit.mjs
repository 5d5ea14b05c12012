// Running a page in WebKitGTK, the engine of the app's window, for the
// benches: Xvfb on a free display, WebKitWebDriver and its MiniBrowser.
// Needs webkit2gtk-driver and libwebkit2gtk-4.1.

/**
 * The MiniBrowser option for a bench's `--cpu-canvas` flag: the canvas drawn by
 * the processor. By default WebKit draws it through OpenGL, which under Xvfb
 * is Mesa's software renderer.
 */
export const CPU_CANVAS = '--enable-2d-canvas-acceleration=false';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';

export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

export const freePort = () =>
  new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

/** Starts Xvfb on a display it picks itself; resolves with the process and the display number. */
export function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ xvfb, display: text.trim() });
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

export async function webdriver(port, method, path, body) {
  const response = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(660_000),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

export async function waitForDriver(port) {
  for (let i = 0; i < 100; i++) {
    try {
      return await webdriver(port, 'GET', '/status');
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('WebKitWebDriver did not start');
}

/**
 * Opens a file's page in a fresh MiniBrowser under its own Xvfb. Resolves with
 * `run(script, args)`, which runs a script in the page and gives its result,
 * and `close()`, which ends the browser, the driver and the display.
 * `browserArgs` go to MiniBrowser as they are, e.g. a WebKit setting.
 */
export async function openInWebKit(file, browserArgs = []) {
  if (!existsSync(MINIBROWSER)) throw new Error(`${MINIBROWSER} is missing`);
  const children = [];
  let port;
  let session;
  const close = async () => {
    if (session) await webdriver(port, 'DELETE', `/session/${session}`).catch(() => {});
    for (const child of children.reverse()) child.kill();
  };
  try {
    const { xvfb, display } = await startXvfb();
    children.push(xvfb);
    port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
      env: { ...process.env, DISPLAY: `:${display}` },
      stdio: 'ignore',
    });
    children.push(driver);
    await waitForDriver(port);
    ({ sessionId: session } = await webdriver(port, 'POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation', ...browserArgs] } },
      },
    }));
    await webdriver(port, 'POST', `/session/${session}/timeouts`, { script: 600_000 });
    await webdriver(port, 'POST', `/session/${session}/url`, { url: `file://${file}` });
  } catch (err) {
    await close();
    throw err;
  }
  const run = (script, args = []) => webdriver(port, 'POST', `/session/${session}/execute/sync`, { script, args });
  const runAsync = (script, args = []) => webdriver(port, 'POST', `/session/${session}/execute/async`, { script, args });
  return { run, runAsync, close };
}
