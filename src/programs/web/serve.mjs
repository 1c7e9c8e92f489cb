// Serves the browser edition's site on 127.0.0.1 with the headers it needs: cross-origin
// isolation (COOP and COEP), without which the page gets no SharedArrayBuffer for the
// worker's console, and the types of its files. Only files inside the site are served.
//
// Only requests that name this server itself in their Host header are answered
// (127.0.0.1:PORT or localhost:PORT): a page of another site whose name is made to point at
// 127.0.0.1 (DNS rebinding) is refused, so it cannot read the site through the browser.
//
// node serve.mjs SITE_DIR [PORT]     (PORT: decimal, 1-65535, or 0 for any free port; the
//                                     address is printed)
import { createServer } from "node:http";
import { readFile, realpath } from "node:fs/promises";
import { extname, join, sep } from "node:path";

const [site, portText = "8740", ...rest] = process.argv.slice(2);
if (!site || rest.length > 0) {
  console.error("usage: node serve.mjs SITE_DIR [PORT]");
  process.exit(64);
}
// Decimal digits only: no sign, no blanks, no 0x, no exponent, nothing past 65535.
const port = /^[0-9]{1,5}$/.test(portText) ? Number(portText) : -1;
if (port < 0 || port > 65535) {
  console.error(`serve.mjs: port '${portText}' is not a decimal number from 1 to 65535 (0: any free port)`);
  process.exit(64);
}
let root;
try {
  root = await realpath(site);
} catch (error) {
  console.error(`serve.mjs: ${site}: ${error.code === "ENOENT" ? "no such directory" : error.message}`);
  process.exit(66);
}
const types = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8", ".wasm": "application/wasm", ".svg": "image/svg+xml",
};

const server = createServer(async (request, response) => {
  const headers = {
    "Cross-Origin-Opener-Policy": "same-origin",
    "Cross-Origin-Embedder-Policy": "require-corp",
    "Cross-Origin-Resource-Policy": "same-origin",
    "X-Content-Type-Options": "nosniff",
    "Cache-Control": "no-store",
  };
  try {
    if (!ownHost(request.headers.host)) throw Object.assign(new Error(), { status: 421 });
    if (request.method !== "GET" && request.method !== "HEAD") throw Object.assign(new Error(), { status: 405 });
    let path = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    if (path.endsWith("/")) path += "index.html";
    const file = await realpath(join(root, path));
    if (file !== root && !file.startsWith(root + sep)) throw Object.assign(new Error(), { status: 404 });
    const body = await readFile(file);
    response.writeHead(200, { ...headers, "Content-Type": types[extname(file)] ?? "application/octet-stream" });
    response.end(request.method === "HEAD" ? undefined : body);
  } catch (error) {
    const code = error.status ?? 404;
    response.writeHead(code, { ...headers, "Content-Type": "text/plain" });
    const text = { 405: "method not allowed\n", 421: "this server answers for 127.0.0.1 and localhost only\n" };
    response.end(text[code] ?? "not found\n");
  }
});
// The names this server answers for: its address and localhost, with its port (a browser
// leaves the port out only for 80).
function ownHost(host) {
  if (typeof host !== "string") return false;
  const served = server.address().port;
  const match = /^(127\.0\.0\.1|localhost)(?::([0-9]{1,5}))?$/i.exec(host);
  if (!match) return false;
  return match[2] === undefined ? served === 80 : Number(match[2]) === served;
}

server.on("error", (error) => {
  console.error(`serve.mjs: 127.0.0.1:${port}: ${error.code === "EADDRINUSE" ? "the port is in use" : error.message}`);
  process.exit(74);
});
server.listen(port, "127.0.0.1", () => {
  console.log(`serving ${root} at http://127.0.0.1:${server.address().port}/`);
});
