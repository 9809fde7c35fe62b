// The scripted viewer of `make view-demo`: connects to l0view as Foxglove or Lichtblick would,
// says what the server offers, subscribes to every channel, drives the robot a little on
// /cmd_vel when the server allows it, and prints what arrives.
//   node view_demo_client.mjs ws://127.0.0.1:8765 [SECONDS]
import wsProtocol from "@foxglove/ws-protocol";
import WebSocket from "ws";

const { FoxgloveClient } = wsProtocol;
const url = process.argv[2] ?? "ws://127.0.0.1:8765";
const seconds = Number(process.argv[3] ?? 8);
const ws = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
const client = new FoxgloveClient({ ws });
const t0 = Date.now();
const at = () => ((Date.now() - t0) / 1000).toFixed(2).padStart(6);
const topics = new Map(); // subscription -> topic
const count = new Map();
const latest = new Map();
let times = 0;
let canDrive = false;

client.on("serverInfo", (i) => {
  console.log(`${at()} serverInfo: ${i.name}, capabilities ${i.capabilities.join(", ")}`);
  canDrive = i.capabilities.includes("clientPublish");
});
client.on("advertise", (channels) => {
  for (const ch of channels) {
    console.log(`${at()} channel ${ch.id} ${ch.topic.padEnd(9)} ${ch.schemaName} (${ch.encoding})`);
    const sub = client.subscribe(ch.id);
    topics.set(sub, ch.topic);
    count.set(ch.topic, 0);
  }
});
client.on("message", (m) => {
  const topic = topics.get(m.subscriptionId);
  const json = JSON.parse(new TextDecoder().decode(m.data));
  if (count.get(topic) === 0) console.log(`${at()} first ${topic}: ${JSON.stringify(json).slice(0, 110)}`);
  if (topic === "/log") console.log(`${at()} log: ${json.message}`);
  count.set(topic, count.get(topic) + 1);
  latest.set(topic, json);
});
client.on("time", () => ++times);
client.on("status", (s) => console.log(`${at()} status (level ${s.level}): ${s.message}`));
client.on("close", (e) => console.log(`${at()} closed ${e.code} ${e.reason}`));
ws.on("error", (e) => {
  console.error(`view_demo_client: ${url}: ${e.message}`);
  process.exit(1);
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pose = () => {
  const p = latest.get("/pose")?.pose;
  const s = latest.get("/status");
  if (!p) return "no pose yet";
  const yaw = (2 * Math.atan2(p.orientation.z, p.orientation.w) * 180) / Math.PI;
  return `pose (${(p.position.x * 1000).toFixed(1)} mm, ${(p.position.y * 1000).toFixed(1)} mm, ` +
    `${yaw.toFixed(1)} deg), ${s?.motion_state}, ${s?.speed_mm_s.toFixed(0)} mm/s`;
};

await new Promise((r) => ws.on("open", r));
await sleep(1000);
if (canDrive) {
  const ch = client.advertise({ topic: "/cmd_vel", encoding: "json", schemaName: "geometry_msgs/Twist" });
  const drive = async (label, x, z, ms) => {
    console.log(`${at()} teleop: ${label}`);
    const twist = new TextEncoder().encode(
      JSON.stringify({ linear: { x, y: 0, z: 0 }, angular: { x: 0, y: 0, z } }),
    );
    for (let i = 0; i < ms / 100; ++i) {
      client.sendMessage(ch, twist);
      if (i % 5 === 4) console.log(`${at()} ${pose()}`);
      await sleep(100);
    }
  };
  await drive("forward at 0.15 m/s for 2 s", 0.15, 0, 2000);
  await drive("left at 0.8 rad/s for 1.5 s", 0, 0.8, 1500);
  await drive("a twist beyond the limit", 2, 0, 200);
  await drive("standing", 0, 0, 500);
} else {
  console.log(`${at()} teleop: not offered (l0view without --allow-teleop)`);
}
const rest = Math.max(0, seconds * 1000 - (Date.now() - t0));
await sleep(rest);
console.log(`${at()} ${pose()}`);
const s = (Date.now() - t0) / 1000;
console.log(`${at()} received in ${s.toFixed(1)} s: ` +
  [...count].map(([t, n]) => `${t} ${n}`).join(", ") + `, time ${times}`);
client.close();
