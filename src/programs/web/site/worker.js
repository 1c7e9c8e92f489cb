// The worker that runs the utility: its drives in the in-memory file system, its console
// the page's terminal through the shared ring (see web_console.cpp). After the run it stays,
// with the drive in its file system, for the Files panel's requests (see web_files.cpp).
"use strict";

let drive = null; // the unit's image in the file system, once the run is over
let driveName = null; // its name on the page

self.onmessage = (e) => {
  const m = e.data;
  if (m.t === "files") {
    answerFiles(m);
    return;
  }
  if (m.t !== "start") return;
  self.vm7400Control = new Int32Array(m.shared, 0, 4);
  self.vm7400Ring = new Uint8Array(m.shared, 16, 4096);
  self.Module = {
    print: (text) => postMessage({ t: "err", text }),
    printErr: (text) => postMessage({ t: "err", text }),
    onRuntimeInitialized: () => {
      try {
        runUtility(m);
      } catch (error) {
        postMessage({ t: "err", text: `worker: ${error}` });
        postMessage({ t: "done", status: -1, files: [] });
      }
    },
  };
  importScripts("vm7400web.js");
};

function runUtility(m) {
  const FS = Module.FS;
  FS.mkdir("/drives");
  FS.mkdir("/transfer");
  for (const f of m.files) FS.writeFile(f.path, f.bytes);
  const trace = `/drives/unit${m.unit}.trace`;
  const status = Module.ccall("vm7400_web_run", "number", ["string", "string"],
                              [m.options.join("\n"), trace]);
  const files = [];
  const base = `/drives/unit${m.unit}.img`;
  // Named as the page asks: the image's name, its description's beside it, the trace's.
  const stem = m.name.replace(/\.img$/, "");
  for (const [path, name] of [[base, m.name], [base + ".drive", `${m.name}.drive`],
                              [trace, `${stem}.trace`]]) {
    try { files.push({ name, bytes: FS.readFile(path) }); } catch (error) { /* not made */ }
  }
  if (files.length > 0 && files[0].name === m.name) [drive, driveName] = [base, m.name];
  const busyMs = Module.ccall("vm7400_web_busy_ms", "number", [], []);
  postMessage({ t: "done", status, busyMs, files }, files.map((f) => f.bytes.buffer));
}

// One call of web_files.cpp: its JSON answer.
function call(name, types, args) {
  return JSON.parse(Module.ccall(name, "string", types, args));
}

// A request of the Files panel: {id, op, ...}, answered with {t: "files", id, ...}. A
// change answers with the drive's bytes as they now are, for the page's download.
function answerFiles(m) {
  const FS = Module.FS;
  const transfers = [];
  let answer;
  const take = (path) => { const bytes = FS.readFile(path); FS.unlink(path); transfers.push(bytes.buffer); return bytes; };
  try {
    if (drive === null) {
      answer = { ok: false, why: "no drive was attached" };
    } else if (m.op === "partitions") {
      answer = call("vm7400_files_partitions", ["string"], [drive]);
    } else if (m.op === "list") {
      answer = call("vm7400_files_list", ["string", "number", "string"], [drive, m.partition, m.path]);
    } else if (m.op === "get" || m.op === "export") {
      const out = "/transfer/out";
      answer = m.op === "get"
        ? call("vm7400_files_get", ["string", "number", "string", "string"], [drive, m.partition, m.path, out])
        : call("vm7400_files_export", ["string", "number", "string"], [drive, m.partition, out]);
      if (answer.ok) answer.bytes = take(out);
    } else if (m.op === "put") {
      // Each file in turn; the first refused stops the rest.
      answer = { ok: true, put: 0 };
      for (const f of m.files) {
        const input = "/transfer/in";
        FS.writeFile(input, f.bytes);
        const one = call("vm7400_files_put", ["string", "number", "string", "string", "string", "number"],
                         [drive, m.partition, m.path, f.name, input, f.seconds]);
        FS.unlink(input);
        if (!one.ok) { answer = { ...one, put: answer.put }; break; }
        answer.put++;
      }
    } else if (m.op === "remove") {
      answer = call("vm7400_files_remove", ["string", "number", "string"], [drive, m.partition, m.path]);
    } else if (m.op === "mkdir") {
      answer = call("vm7400_files_mkdir", ["string", "number", "string", "number"],
                    [drive, m.partition, m.path, m.seconds]);
    } else {
      answer = { ok: false, why: `no request ${m.op}` };
    }
    if (["put", "remove", "mkdir"].includes(m.op)) answer.image = FS.readFile(drive);
    if (answer.image) transfers.push(answer.image.buffer);
  } catch (error) {
    answer = { ok: false, why: `worker: ${error}` };
  }
  // A reason names the drive as the page does, not by its place in this file system.
  if (answer.why && drive !== null) answer.why = answer.why.replaceAll(drive, driveName);
  postMessage({ t: "files", id: m.id, ...answer }, transfers);
}
