// Serves the browser edition's site on 127.0.0.1 with the headers it needs: cross-origin
// isolation (COOP and COEP), without which the page gets no SharedArrayBuffer for the
// worker's console, and the types of its files. Only files inside the site are served.
//
// node serve.mjs SITE_DIR [PORT]     (PORT 0: any free port; the address is printed)
import { createServer } from "node:http";
import { readFile, realpath } from "node:fs/promises";
import { extname, join, sep } from "node:path";

const [site, portText = "8740"] = process.argv.slice(2);
if (!site) {
  console.error("usage: node serve.mjs SITE_DIR [PORT]");
  process.exit(64);
}
const root = await realpath(site);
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
    response.end(code === 405 ? "method not allowed\n" : "not found\n");
  }
});
server.listen(Number(portText), "127.0.0.1", () => {
  console.log(`serving ${root} at http://127.0.0.1:${server.address().port}/`);
});
