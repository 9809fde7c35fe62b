// l0view against the Foxglove WebSocket protocol's own TypeScript client (@foxglove/ws-protocol
// on ws) and the real stack: motion_sim, level0_node, l0view, l0ctl. One case per run:
//   node l0view_test.mjs CASE   with L0VIEW, LEVEL0_NODE, MOTION_SIM, L0CTL, ROBOT_SERIAL_PORT
// in the environment. Each case owns its processes and removes them, pass or fail.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import Ajv from "ajv";
import WebSocket from "ws";

import {
  L0CTL,
  NODE_HZ,
  Stack,
  SUBPROTOCOLS,
  TOPICS,
  connect,
  l0ctlAsync,
  l0ctlStatus,
  nowMs,
  rate,
  rssKb,
  sleep,
  stampNs,
  until,
} from "./l0view_kit.mjs";

const cases = {
  // Each subprotocol name is answered; serverInfo and every channel with its schema.
  async handshake(stack) {
    await stack.start();
    const ajv = new Ajv({ strict: false });
    for (const proto of SUBPROTOCOLS) {
      const c = connect(stack.url, proto);
      await c.ready();
      assert.equal(c.ws.protocol, proto);
      assert.deepEqual(c.serverInfo.capabilities, ["time"]);
      assert.equal(c.serverInfo.supportedEncodings, undefined);
      assert.deepEqual([...c.byTopic.keys()].sort(), [...TOPICS].sort());
      for (const ch of c.channels.values()) {
        assert.equal(ch.encoding, "json", ch.topic);
        assert.equal(ch.schemaEncoding, "jsonschema", ch.topic);
        assert.ok(ch.schemaName.length > 0, ch.topic);
        assert.doesNotThrow(() => ajv.compile(JSON.parse(ch.schema)), ch.topic);
      }
      c.client.close();
    }
    // A client that offers neither name is turned away in the handshake.
    const bad = new WebSocket(stack.url, ["something.else.v1"]);
    const err = await new Promise((r) => bad.on("error", r));
    assert.match(String(err.message), /400/);
  },

  // Subscribed messages at the node's rate, valid against their schemas, stamped on the robot's
  // clock as the time messages are, and saying what l0ctl status says.
  async stream(stack) {
    await stack.start();
    const c = connect(stack.url);
    await c.ready();
    c.subscribe(TOPICS);
    const ajv = new Ajv({ strict: false });
    const validators = new Map(
      [...c.byTopic].map(([topic, ch]) => [topic, ajv.compile(JSON.parse(ch.schema))]),
    );
    const t0 = nowMs();
    execFileSync(L0CTL, ["send", "forward", "200"]);
    await sleep(3000);
    const t1 = nowMs();
    for (const topic of ["/pose", "/tf", "/status", "/sensors"]) {
      const hz = rate(c.of(topic), t0 + 500, t1);
      assert.ok(hz > NODE_HZ * 0.9 && hz < NODE_HZ * 1.1, `${topic} at ${hz.toFixed(1)} Hz`);
    }
    const timeHz = rate(c.times, t0 + 500, t1);
    assert.ok(timeHz > NODE_HZ * 0.9, `time at ${timeHz.toFixed(1)} Hz`);
    for (let i = 1; i < c.times.length; ++i)
      assert.ok(c.times[i].stamp >= c.times[i - 1].stamp, "time goes forward");
    const timeStamps = new Set(c.times.map((x) => x.stamp));
    for (const topic of TOPICS) {
      const validate = validators.get(topic);
      for (const m of c.of(topic)) {
        assert.ok(validate(m.json), `${topic}: ${ajv.errorsText(validate.errors)}`);
      }
    }
    for (const topic of ["/pose", "/status", "/sensors"]) {
      for (const m of c.of(topic)) {
        // The message's own stamp is the protocol's receive stamp and a time the server gave.
        assert.equal(stampNs(m.json), m.stamp, topic);
        assert.ok(timeStamps.has(m.stamp), `${topic} stamp ${m.stamp} among the time messages`);
      }
    }
    // The robot's clock is the wall clock of its frames: within a second of this machine's.
    const last = c.of("/pose").at(-1);
    assert.ok(Math.abs(Number(last.stamp / 1000000n) - Date.now()) < 1000);
    assert.ok(c.of("/path").length >= 1 && c.of("/scene").length >= 2 && c.of("/link").length >= 2);

    // Standing again: the last pose is the node's pose, the link's counters its counters.
    const st = l0ctlStatus();
    const pose = c.of("/pose").at(-1).json.pose;
    assert.ok(st.pose.x_mm > 150, `the robot drove: ${st.pose.x_mm} mm`);
    assert.ok(Math.abs(pose.position.x * 1000 - st.pose.x_mm) < 1, `${pose.position.x} m`);
    assert.ok(Math.abs(pose.position.y * 1000 - st.pose.y_mm) < 1);
    const yaw = 2 * Math.atan2(pose.orientation.z, pose.orientation.w);
    assert.ok(Math.abs((yaw * 180) / Math.PI - st.pose.heading_deg) < 0.1);
    // The first /link that counts the frames l0ctl saw counts at most a second's more.
    const counts = () => c.of("/link").find((m) => m.json.frames_good >= st.frames_good);
    await until("a /link with l0ctl's frames", counts, 2500);
    const link = counts().json;
    assert.ok(
      link.frames_good <= st.frames_good + NODE_HZ * 1.3,
      `frames_good ${link.frames_good} against ${st.frames_good}`,
    );
    assert.equal(link.frames_broken, st.frames_broken);
    assert.equal(link.state, st.link);
    const status = c.of("/status").at(-1).json;
    assert.equal(status.serial, st.commands.last_serial);
    assert.equal(status.motion_state, "STAT_MOVE_STOP");
    c.client.close();
  },

  // A late subscriber has each channel's latest message at once, also those that change
  // rarely (the track of a robot standing still, the scene, the link once a second).
  async late(stack) {
    await stack.start();
    const first = connect(stack.url);
    await first.ready();
    first.subscribe(TOPICS);
    await sleep(1500);
    const c = connect(stack.url);
    await c.ready();
    const t = nowMs();
    c.subscribe(["/path", "/scene", "/link", "/pose"]);
    await until("the latest of each", () =>
      ["/path", "/scene", "/link", "/pose"].every((topic) => c.of(topic).length > 0),
    2000);
    for (const topic of ["/path", "/scene", "/link"]) {
      const dt = c.of(topic)[0].t - t;
      assert.ok(dt < 200, `${topic} first after ${dt.toFixed(0)} ms`);
      // The message the first client had last, not a later one.
      assert.deepEqual(c.of(topic)[0].json, first.of(topic).at(-1).json, topic);
    }
    first.client.close();
    c.client.close();
  },

  // Teleop drives the robot, is refused for bad values with a status to its client only, is
  // held by one client at a time, and the robot stops when the client goes.
  async teleop(stack) {
    await stack.start(["--allow-teleop"]);
    const observer = connect(stack.url);
    await observer.ready();
    observer.subscribe(["/pose", "/status"]);
    const d = connect(stack.url);
    await d.ready();
    assert.deepEqual([...d.serverInfo.capabilities].sort(), ["clientPublish", "time"]);
    assert.deepEqual(d.serverInfo.supportedEncodings, ["json"]);
    const ch = d.client.advertise({
      topic: "/cmd_vel",
      encoding: "json",
      schemaName: "geometry_msgs/Twist",
    });
    const twist = (x, z = 0) =>
      new TextEncoder().encode(
        JSON.stringify({ linear: { x, y: 0, z: 0 }, angular: { x: 0, y: 0, z } }),
      );
    const drive = async (ms, x) => {
      const end = Date.now() + ms;
      while (Date.now() < end) {
        d.client.sendMessage(ch, twist(x));
        await sleep(50);
      }
    };
    // While it drives, as an operator of the node's command authority: the node names it, and
    // another operator's motion is refused meanwhile.
    const asked = sleep(700).then(async () => {
      const st = JSON.parse((await l0ctlAsync(["status", "--json"])).out);
      const send = await l0ctlAsync(["send", "forward", "100"]);
      return { driver: st.driver, send };
    });
    await drive(1500, 0.2);
    const xMoving = observer.of("/pose").at(-1).json.pose.position.x;
    assert.ok(xMoving > 0.15, `drove to ${xMoving} m`);
    const { driver, send } = await asked;
    assert.equal(driver?.class, "operator");
    assert.equal(driver?.pid, stack.view.pid);
    assert.notEqual(send.code, 0, "l0ctl send refused while l0view drives");
    assert.match(send.out, /l0view/);

    // Another client may not take over.
    const other = connect(stack.url);
    await other.ready();
    other.client.advertise({ topic: "/cmd_vel", encoding: "json", schemaName: "geometry_msgs/Twist" });
    await until("the second driver's refusal", () => other.statuses.length > 0);
    assert.equal(other.statuses[0].level, 2);
    assert.match(other.statuses[0].message, /drives the robot/);

    // Beyond the limit, not finite (JSON's null), not a twist: refused to this client, stop.
    const bad = [
      [twist(5), /beyond the limit/],
      [twist(NaN), /not a number/],
      [new TextEncoder().encode("{\"linear\":1}"), /refused/],
    ];
    for (const [payload, why] of bad) {
      await drive(300, 0.2);
      const before = d.statuses.length;
      d.client.sendMessage(ch, payload);
      await until("a refusal", () => d.statuses.length > before);
      assert.equal(d.statuses.at(-1).level, 2);
      assert.match(d.statuses.at(-1).message, why);
      await until(
        "the stop after a refusal",
        () => observer.of("/status").at(-1).json.motion_state === "STAT_MOVE_STOP",
        1000,
      );
    }
    assert.equal(observer.statuses.length, 0, "refusals go to the sender alone");

    // Driving, then the client vanishes without a close: the robot stops at once, well before
    // the half second that a twist's command reaches ahead.
    await drive(800, 0.2);
    assert.equal(observer.of("/status").at(-1).json.motion_state, "STAT_MOVE_FORWARD");
    const gone = nowMs();
    d.ws.terminate();
    await until(
      "the stop on disconnect",
      () => observer.of("/status").some((m) => m.t > gone && m.json.motion_state === "STAT_MOVE_STOP"),
      1000,
    );
    const stoppedAt = observer.of("/status").find((m) => m.t > gone && m.json.motion_state === "STAT_MOVE_STOP").t;
    assert.ok(stoppedAt - gone < 250, `stopped ${(stoppedAt - gone).toFixed(0)} ms after`);
    await until("l0view's word", () => stack.output("l0view").includes("its teleop client disconnected"));
    await until("the robot released", () => l0ctlStatus().driver === null, 1000);
    observer.client.close();
    other.client.close();
  },

  // Without --allow-teleop nothing a client sends moves the robot, and the client is told.
  async noteleop(stack) {
    await stack.start();
    const c = connect(stack.url);
    await c.ready();
    c.subscribe(["/pose"]);
    assert.ok(!c.serverInfo.capabilities.includes("clientPublish"));
    const ch = c.client.advertise({ topic: "/cmd_vel", encoding: "json", schemaName: "geometry_msgs/Twist" });
    await until("the refusal", () => c.statuses.length > 0);
    assert.equal(c.statuses[0].level, 2);
    assert.match(c.statuses[0].message, /--allow-teleop/);
    const payload = new TextEncoder().encode(
      JSON.stringify({ linear: { x: 0.2, y: 0, z: 0 }, angular: { x: 0, y: 0, z: 0 } }),
    );
    for (let i = 0; i < 20; ++i) {
      c.client.sendMessage(ch, payload);
      await sleep(50);
    }
    assert.ok(c.statuses.length >= 2, "each message refused");
    assert.equal(c.of("/pose").at(-1).json.pose.position.x, 0);
    assert.equal(l0ctlStatus().commands.sent_queue, 0);
    c.client.close();
  },

  // The node stops and starts again: the clients are told both, and the channels follow the
  // new node (its own counters, its pose from the origin) without a reconnection.
  async restart(stack) {
    await stack.start();
    const c = connect(stack.url);
    await c.ready();
    c.subscribe(["/pose", "/link"]);
    execFileSync(L0CTL, ["send", "forward", "100"]);
    await until("the robot away from the origin", () =>
      c.of("/pose").at(-1)?.json.pose.position.x > 0.09,
    3000);
    await stack.stopNode();
    await until("the word that the node is gone", () =>
      c.statuses.some((s) => /^the node is not running/.test(s.message)),
    3000);
    assert.equal(c.statuses.at(-1).level, 1);
    const before = c.of("/pose").length;
    await sleep(300);
    assert.equal(c.of("/pose").length, before, "no pose without a node");
    await stack.startNode();
    await until("the word that the node is back", () =>
      c.statuses.some((s) => s.message === "the node runs again"),
    3000);
    await until("poses of the new node", () => c.of("/pose").length > before + 10, 3000);
    assert.equal(c.of("/pose").at(-1).json.pose.position.x, 0);
    await until("the new node's /link", () => c.of("/link").at(-1).json.frames_good < 100, 2500);
    assert.equal(c.closed, null);
    c.client.close();
  },

  // More clients than --max-clients: the one too many is told why and closed; the others stay.
  async maxclients(stack) {
    await stack.start(["--max-clients", "2"]);
    const a = connect(stack.url);
    const b = connect(stack.url);
    await a.ready();
    await b.ready();
    const c = connect(stack.url);
    await until("the refusal", () => c.closed);
    assert.equal(c.closed.code, 1013);
    assert.match(c.closed.reason, /too many clients: l0view serves at most 2/);
    assert.equal(c.serverInfo, null);
    a.subscribe(["/pose"]);
    await sleep(300);
    assert.ok(a.of("/pose").length > 5 && a.closed === null && b.closed === null);
    a.client.close();
    await until("a's close", () => a.closed);
    const d = connect(stack.url);
    await d.ready();
    d.client.close();
    b.client.close();
  },

  // A client that never reads (its receive window full) is dropped after the bound; another
  // keeps the node's rate meanwhile; l0view's memory stays bounded; a client that reads in
  // bursts hears how many messages it missed.
  async slow(stack) {
    // The sanitizer's quarantine holds freed memory on purpose and would grow for a minute:
    // without it the resident size shows what l0view itself holds.
    await stack.start(["--stall-timeout", "2"], { ASAN_OPTIONS: "quarantine_size_mb=0" });
    // One after the other, so that l0view numbers them 1, 2, 3.
    const clients = [];
    for (let i = 0; i < 3; ++i) {
      const c = connect(stack.url);
      await c.ready();
      c.subscribe(TOPICS);
      clients.push(c);
    }
    const [fast, stalled, bursty] = clients;
    await sleep(1000);
    const rss0 = rssKb(stack.view.pid);
    stalled.ws._socket.pause();
    bursty.ws._socket.pause();
    const t0 = nowMs();
    const rss = [];
    let resumed = false;
    await until(
      "the stalled client dropped",
      async () => {
        rss.push(rssKb(stack.view.pid));
        // Reading again once l0view drops messages for it, well before the bound.
        if (!resumed && / client 3 \(.*\) falls behind/.test(stack.output("l0view"))) {
          bursty.ws._socket.resume();
          resumed = true;
        }
        await sleep(200);
        return stack.output("l0view").includes("accepted nothing for 2 s");
      },
      25000,
    );
    const t1 = nowMs();
    const hz = rate(fast.of("/pose"), t0, t1);
    assert.ok(hz > NODE_HZ * 0.9, `the reading client at ${hz.toFixed(1)} Hz`);
    // Frames of no more than a few tens of milliseconds' gap for the reading client.
    const poses = fast.of("/pose").filter((m) => m.t >= t0 && m.t <= t1);
    for (let i = 1; i < poses.length; ++i)
      assert.ok(poses[i].t - poses[i - 1].t < 150, `a gap of ${poses[i].t - poses[i - 1].t} ms`);
    const grown = Math.max(...rss) - rss0;
    assert.ok(grown < 4096, `l0view grew by ${grown} kB while a client read nothing`);
    assert.equal(bursty.closed, null, "a client that reads again stays");
    await until("the bursty client's drop report", () =>
      bursty.statuses.some((s) => /messages dropped for it/.test(s.message)),
    3000);
    const s = bursty.statuses.find((x) => /messages dropped for it/.test(x.message));
    assert.equal(s.level, 1);
    assert.equal(fast.statuses.length, 0, "the reading client dropped nothing");
    fast.client.close();
    bursty.client.close();
  },
};

const name = process.argv[2];
if (!cases[name]) {
  console.error(`usage: node l0view_test.mjs ${Object.keys(cases).join("|")}`);
  process.exit(2);
}
const stack = new Stack();
let failed = null;
try {
  await cases[name](stack);
} catch (e) {
  failed = e;
}
await stack.stop();
if (failed) {
  console.error(`FAIL ${name}: ${failed.stack ?? failed}`);
  for (const f of fs.readdirSync(stack.dir))
    console.error(`---- ${f}\n${fs.readFileSync(path.join(stack.dir, f), "utf8").slice(-3000)}`);
}
fs.rmSync(stack.dir, { recursive: true, force: true });
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
