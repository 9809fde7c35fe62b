// What l0view's test, its measurement and its demo share: the stack they run (motion_sim, the
// node, l0view, each writing to a file of a folder of its own) and a client of the Foxglove
// protocol's own library that keeps everything it heard. Paths from the environment: L0VIEW,
// LEVEL0_NODE, MOTION_SIM, L0CTL, ROBOT_SERIAL_PORT.
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import wsProtocol from "@foxglove/ws-protocol";
import WebSocket from "ws";

export const { FoxgloveClient } = wsProtocol;
const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const L0VIEW = env("L0VIEW");
const LEVEL0_NODE = env("LEVEL0_NODE");
const MOTION_SIM = env("MOTION_SIM");
export const L0CTL = env("L0CTL");
const SERIAL = env("ROBOT_SERIAL_PORT");

export const TOPICS = ["/pose", "/tf", "/path", "/scene", "/status", "/sensors", "/link", "/log"];
export const SUBPROTOCOLS = ["foxglove.websocket.v1", "foxglove.sdk.v1"];
export const NODE_HZ = 50;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const nowMs = () => performance.timeOrigin + performance.now();

export async function until(what, fn, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// l0ctl without holding up this process's event loop: a client goes on sending meanwhile.
export function l0ctlAsync(args) {
  return new Promise((resolve) =>
    execFile(L0CTL, args, { encoding: "utf8" }, (err, stdout, stderr) =>
      resolve({ code: err ? (err.code ?? 1) : 0, out: `${stdout}${stderr}` }),
    ),
  );
}

export function l0ctlStatus() {
  try {
    return JSON.parse(execFileSync(L0CTL, ["status", "--json"], { encoding: "utf8" }));
  } catch (e) {
    return e.stdout ? JSON.parse(e.stdout) : { running: false };
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function rssKb(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) : NaN;
}

// motion_sim, the node and l0view, each writing to a file of the case's own folder.
export class Stack {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "l0view_test."));
    this.children = [];
  }

  spawn(name, exe, args, extraEnv = {}) {
    const out = fs.openSync(path.join(this.dir, `${name}.out`), "w");
    const child = spawn(exe, args, {
      stdio: ["ignore", out, out],
      env: { ...process.env, ...extraEnv },
    });
    fs.closeSync(out);
    child.exited = new Promise((r) => child.on("exit", (code, sig) => r(code ?? sig)));
    this.children.push(child);
    return child;
  }

  output(name) {
    return fs.readFileSync(path.join(this.dir, `${name}.out`), "utf8");
  }

  async start(viewArgs = [], viewEnv = {}) {
    this.spawn("sim", MOTION_SIM, []);
    await until("motion_sim's port", () => fs.existsSync(SERIAL));
    await this.startNode();
    this.port = await freePort();
    this.view = this.spawn(
      "l0view",
      L0VIEW,
      ["--listen", `127.0.0.1:${this.port}`, ...viewArgs],
      viewEnv,
    );
    await until("l0view's port", () => this.output("l0view").includes("listening on"));
    this.url = `ws://127.0.0.1:${this.port}`;
  }

  async startNode() {
    this.node = this.spawn("node", LEVEL0_NODE, []);
    await until("the node", () => l0ctlStatus().running, 10000);
  }

  async stopNode() {
    this.node.kill("SIGTERM");
    await this.node.exited;
  }

  async stop() {
    // l0view first, so that its stop on exit reaches a running node.
    for (const c of [...this.children].reverse()) {
      if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
      const done = await Promise.race([c.exited.then(() => true), sleep(3000).then(() => false)]);
      if (!done) c.kill("SIGKILL");
    }
    try {
      fs.unlinkSync(SERIAL);
    } catch {}
  }
}

// A client of the protocol's own library and everything it heard, in order.
export function connect(url, subprotocol = SUBPROTOCOLS[0]) {
  const ws = new WebSocket(url, [subprotocol]);
  const client = new FoxgloveClient({ ws });
  const c = {
    ws,
    client,
    channels: new Map(), // id -> channel
    byTopic: new Map(), // topic -> channel
    subs: new Map(), // subscription id -> topic
    messages: new Map(), // topic -> [{t, stamp, json}]
    times: [],
    statuses: [],
    serverInfo: null,
    closed: null,
  };
  client.on("serverInfo", (i) => (c.serverInfo = i));
  client.on("advertise", (list) => {
    for (const ch of list) {
      c.channels.set(ch.id, ch);
      c.byTopic.set(ch.topic, ch);
    }
  });
  client.on("message", (m) => {
    const topic = c.subs.get(m.subscriptionId);
    const text = new TextDecoder().decode(m.data);
    if (!c.messages.has(topic)) c.messages.set(topic, []);
    c.messages.get(topic).push({ t: nowMs(), stamp: m.timestamp, json: JSON.parse(text) });
  });
  client.on("time", (t) => c.times.push({ t: nowMs(), stamp: t.timestamp }));
  client.on("status", (s) => c.statuses.push(s));
  client.on("close", (e) => (c.closed = { code: e.code, reason: e.reason }));
  ws.on("error", (e) => (c.error = e));
  c.ready = () => until("serverInfo and advertise", () => c.serverInfo && c.byTopic.size > 0);
  c.subscribe = (topics) => {
    for (const topic of topics) {
      const ch = c.byTopic.get(topic);
      assert.ok(ch, `${topic} advertised`);
      c.subs.set(client.subscribe(ch.id), topic);
    }
  };
  c.of = (topic) => c.messages.get(topic) ?? [];
  return c;
}

export function stampNs(j) {
  return BigInt(j.timestamp.sec) * 1000000000n + BigInt(j.timestamp.nsec);
}

// Messages a second within [from, to] of the client's clock.
export function rate(list, from, to) {
  return list.filter((m) => m.t >= from && m.t <= to).length / ((to - from) / 1000);
}

