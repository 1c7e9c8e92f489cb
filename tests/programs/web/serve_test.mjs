// The browser edition's server, run as a user runs it: a port that is not a decimal number
// from 0 to 65535 is refused in one line (no stack trace) before anything is served, and
// only requests whose Host names the server itself are answered, so a page whose name is
// made to point at 127.0.0.1 (DNS rebinding) cannot read the site.
//
// node --test tests/programs/web/serve_test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const server = join(dirname(fileURLToPath(import.meta.url)), "../../../src/programs/web/serve.mjs");

// Runs the server with `args` until it ends or says where it serves; resolves to
// { status, out, err, url, stop }.
function start(args) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [server, ...args]);
    let out = "", err = "", done = false;
    const finish = (result) => { if (!done) { done = true; resolve({ out, err, ...result }); } };
    child.stdout.on("data", (d) => {
      out += d;
      const m = /http:\/\/\S+\//.exec(out);
      if (m) finish({ status: null, url: m[0], stop: () => child.kill() });
    });
    child.stderr.on("data", (d) => { err += d; });
    child.on("exit", (status) => finish({ status }));
  });
}

function site() {
  const dir = mkdtempSync(join(tmpdir(), "vm7400-serve-"));
  writeFileSync(join(dir, "index.html"), "<p>the site</p>\n");
  return dir;
}

test("a port that is not a decimal number in range is refused in one line", async () => {
  const dir = site();
  try {
    for (const port of ["0x4a65", "abc", "-1", "65536", "99999", "1e3", "80.0", " 80", "+80", "", "８０"]) {
      const run = await start([dir, port]);
      if (run.stop) run.stop();
      assert.equal(run.status, 64, `port '${port}' was served: ${run.out}`);
      assert.equal(run.out, "", `port '${port}'`);
      assert.match(run.err, /^serve\.mjs: port '.*' is not a decimal number from 1 to 65535 \(0: any free port\)\n$/s,
                   `port '${port}'`);
    }
    const missing = await start([join(dir, "none"), "0"]);
    if (missing.stop) missing.stop();
    assert.equal(missing.status, 66);
    assert.match(missing.err, /^serve\.mjs: .*none: no such directory\n$/);
  } finally {
    rmSync(dir, { recursive: true });
  }
});

function get(url, host) {
  return new Promise((resolve, reject) => {
    const headers = host === undefined ? {} : { host };
    const r = request(url, { headers }, (response) => {
      let body = "";
      response.on("data", (d) => { body += d; });
      response.on("end", () => resolve({ status: response.statusCode, body }));
    });
    r.on("error", reject);
    r.end();
  });
}

// A request as raw bytes, for the forms a client library does not send (no Host at all).
function raw(port, text) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, "127.0.0.1", () => socket.write(text));
    let answer = "";
    socket.on("data", (d) => { answer += d; });
    socket.on("end", () => resolve(answer));
    socket.on("error", reject);
  });
}

test("only requests that name the server itself are answered", async () => {
  const dir = site();
  const run = await start([dir, "0"]);
  try {
    assert.ok(run.url, run.err);
    const port = Number(new URL(run.url).port);
    const own = [`127.0.0.1:${port}`, `localhost:${port}`, `LocalHost:${port}`];
    for (const host of own) {
      const answer = await get(run.url, host);
      assert.equal(answer.status, 200, host);
      assert.equal(answer.body, "<p>the site</p>\n", host);
    }
    const others = [`rebound.example:${port}`, `127.0.0.1:${port + 1}`, "127.0.0.1", "localhost",
                    `127.0.0.1:${port}.rebound.example`, `127.0.0.2:${port}`, `[::1]:${port}`,
                    `localhost.:${port}`];
    for (const host of others) {
      const answer = await get(run.url, host);
      assert.equal(answer.status, 421, `Host '${host}'`);
      assert.doesNotMatch(answer.body, /the site/, `Host '${host}'`);
    }
    for (const text of ["GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nHost: \r\n\r\n",
                        "GET / HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n"]) {
      const answer = await raw(port, text);
      assert.match(answer, /^HTTP\/1\.1 4[0-9][0-9] /, JSON.stringify(text));
      assert.doesNotMatch(answer, /the site/, JSON.stringify(text));
    }
  } finally {
    if (run.stop) run.stop();
    rmSync(dir, { recursive: true });
  }
});
