// l0view's cost, measured on the real stack with the Foxglove protocol's own client:
//   node l0view_perf.mjs latency CLIENTS SECONDS   latency frame -> client, l0view's CPU, memory
//   node l0view_perf.mjs stall SECONDS             memory with one client that never reads
// with L0VIEW, LEVEL0_NODE, MOTION_SIM, L0CTL, ROBOT_SERIAL_PORT in the environment (make
// view-perf). Each client is a process of its own, so that one client's JavaScript does not
// delay another's messages.
import { spawn } from "node:child_process";
import fs from "node:fs";
import { fileURLToPath } from "node:url";

import WebSocket from "ws";

import { FoxgloveClient, Stack, nowMs, rssKb, sleep } from "./l0view_kit.mjs";

const TICKS_PER_S = 100; // USER_HZ of /proc/PID/stat on Linux

function cpuTicks(pid) {
  // Fields after the command name, which may hold blanks: utime and stime are 14 and 15.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(f[11]) + Number(f[12]);
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// One reading client: every channel subscribed; prints the /pose latencies in ms as JSON.
async function client(url, seconds) {
  const ws = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
  const c = new FoxgloveClient({ ws });
  const lat = [];
  let pose = -1;
  c.on("advertise", (chs) => {
    for (const ch of chs) {
      const id = c.subscribe(ch.id);
      if (ch.topic === "/pose") pose = id;
    }
  });
  c.on("message", (m) => {
    if (m.subscriptionId === pose) lat.push(nowMs() - Number(m.timestamp) / 1e6);
  });
  await new Promise((r) => ws.on("open", r));
  await sleep(seconds * 1000);
  c.close();
  process.stdout.write(JSON.stringify(lat));
}

async function latency(clients, seconds) {
  const stack = new Stack();
  await stack.start();
  const self = fileURLToPath(import.meta.url);
  const runs = [];
  for (let i = 0; i < clients; ++i) {
    runs.push(
      new Promise((resolve) => {
        const p = spawn(process.execPath, [self, "client", stack.url, String(seconds + 2)]);
        let out = "";
        p.stdout.on("data", (d) => (out += d));
        p.on("exit", () => resolve(JSON.parse(out || "[]")));
      }),
    );
  }
  // Past the clients' start: the cost while they read.
  await sleep(2000);
  const rss0 = rssKb(stack.view.pid);
  const cpu0 = cpuTicks(stack.view.pid);
  const t0 = nowMs();
  await sleep(seconds * 1000);
  const cpu = (cpuTicks(stack.view.pid) - cpu0) / TICKS_PER_S / ((nowMs() - t0) / 1000);
  const rss1 = rssKb(stack.view.pid);
  const all = (await Promise.all(runs)).flat().sort((a, b) => a - b);
  await stack.stop();
  fs.rmSync(stack.dir, { recursive: true, force: true });
  console.log(
    `l0view, ${clients} client(s) on every channel, ${seconds} s at the node's 50 Hz: ` +
      `frame -> client /pose median ${percentile(all, 50).toFixed(3)} ms, ` +
      `p99 ${percentile(all, 99).toFixed(3)} ms (${all.length} messages); ` +
      `CPU ${(cpu * 100).toFixed(2)} % of a core; RSS ${rss0} -> ${rss1} kB`,
  );
}

async function stall(seconds) {
  const stack = new Stack();
  // The stalled client stays: what is measured is what its queue holds.
  await stack.start(["--stall-timeout", String(seconds + 60)]);
  const reader = new WebSocket(stack.url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
  const stalled = new WebSocket(stack.url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
  let got = 0;
  for (const ws of [reader, stalled]) {
    const c = new FoxgloveClient({ ws });
    c.on("advertise", (chs) => chs.forEach((ch) => c.subscribe(ch.id)));
    if (ws === reader) c.on("message", () => ++got);
  }
  await sleep(2000);
  stalled._socket.pause();
  const samples = [];
  const t0 = nowMs();
  const every = Math.max(1, Math.floor(seconds / 20));
  while (nowMs() - t0 < seconds * 1000) {
    samples.push([Math.round((nowMs() - t0) / 1000), rssKb(stack.view.pid)]);
    await sleep(every * 1000);
  }
  samples.push([Math.round((nowMs() - t0) / 1000), rssKb(stack.view.pid)]);
  const rate = got / ((nowMs() - t0) / 1000 + 2);
  await stack.stop();
  fs.rmSync(stack.dir, { recursive: true, force: true });
  const rss = samples.map((s) => s[1]);
  console.log(
    `l0view, one client stalled for ${seconds} s beside one reading (${rate.toFixed(0)} msg/s): ` +
      `RSS min ${Math.min(...rss)} max ${Math.max(...rss)} kB; ` +
      `first ${rss[0]} last ${rss.at(-1)} kB; samples (s, kB): ` +
      samples.map((s) => `${s[0]}:${s[1]}`).join(" "),
  );
  process.exit(0);
}

const [mode, a, b] = process.argv.slice(2);
if (mode === "client") await client(a, Number(b));
else if (mode === "latency") await latency(Number(a), Number(b));
else if (mode === "stall") await stall(Number(a));
else {
  console.error("usage: node l0view_perf.mjs latency CLIENTS SECONDS | stall SECONDS");
  process.exit(2);
}
