#!/usr/bin/env node
// Reads an MCAP file with the MCAP project's own reader, twice: through its indexed reader
// (which refuses a file without a summary and chunk indexes) and through its stream reader
// with every CRC checked. Every message must parse as JSON and validate against the schema of
// its channel, and for Foxglove's schemas also against Foxglove's own published schema; both
// readers must give the same messages. Prints one JSON line with what it found:
//   {"compression": [...], "chunks": N, "statistics": {...}, "topics": {topic: count},
//    "last": {topic: message}, "first_log_time": "ns", "last_log_time": "ns"}
// and exits 1 with the reason on standard error at the first fault.
"use strict";

const fs = require("fs");
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const { FileHandleReadable } = require("@mcap/nodejs");
const { loadDecompressHandlers } = require("@mcap/support");
const Ajv = require("ajv");
const foxglove = require("@foxglove/schemas/jsonschema");
const { crc32 } = require("@foxglove/crc");

function fail(why) {
  process.stderr.write(`check_mcap: ${why}\n`);
  process.exit(1);
}

function ajv() {
  // Our schemas and Foxglove's use no format keywords; strict mode would refuse their "title"s
  // of nested objects, which JSON Schema allows.
  return new Ajv({ strict: false, allErrors: false });
}

async function main() {
  const path = process.argv[2];
  if (!path) fail("usage: check_mcap.js FILE.mcap");
  const decompressHandlers = await loadDecompressHandlers();

  // The indexed reader: summary, chunk indexes, message indexes.
  const fh = await fs.promises.open(path, "r");
  let indexed;
  try {
    indexed = await McapIndexedReader.Initialize({
      readable: new FileHandleReadable(fh),
      decompressHandlers,
    });
  } catch (e) {
    fail(`the indexed reader refuses ${path}: ${e.message}`);
  }
  if (indexed.chunkIndexes.length === 0 && (indexed.statistics?.messageCount ?? 0n) > 0n)
    fail("messages without chunk indexes");
  if (indexed.statistics === undefined) fail("no statistics record");

  const validators = new Map(); // channel id -> [check against ours, against Foxglove's]
  for (const [id, channel] of indexed.channelsById) {
    const schema = indexed.schemasById.get(channel.schemaId);
    if (!schema) fail(`channel ${channel.topic} has no schema`);
    if (channel.messageEncoding !== "json") fail(`${channel.topic}: encoding ${channel.messageEncoding}`);
    if (schema.encoding !== "jsonschema") fail(`${channel.topic}: schema encoding ${schema.encoding}`);
    let ours;
    try {
      ours = JSON.parse(new TextDecoder().decode(schema.data));
    } catch (e) {
      fail(`${channel.topic}: its schema is no JSON: ${e.message}`);
    }
    const checks = [ajv().compile(ours)];
    if (schema.name.startsWith("foxglove.")) {
      const theirs = foxglove[schema.name.slice("foxglove.".length)];
      if (!theirs) fail(`${channel.topic}: Foxglove has no schema ${schema.name}`);
      checks.push(ajv().compile(theirs));
    }
    validators.set(id, { topic: channel.topic, checks });
  }

  const topics = {};
  const last = {};
  const seen = []; // [channel, logTime, sequence, text] in the indexed reader's order
  let first_log_time = null;
  let last_log_time = null;
  for (const ch of validators.values()) topics[ch.topic] = 0;
  for await (const m of indexed.readMessages({ validateCrcs: true })) {
    const ch = validators.get(m.channelId);
    if (!ch) fail(`message on unknown channel ${m.channelId}`);
    const text = new TextDecoder().decode(m.data);
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      fail(`${ch.topic}: message is no JSON: ${text.slice(0, 200)}`);
    }
    for (const check of ch.checks) {
      if (!check(value))
        fail(`${ch.topic}: ${JSON.stringify(check.errors)} in ${text.slice(0, 300)}`);
    }
    if (m.publishTime !== m.logTime) fail(`${ch.topic}: publish time differs from log time`);
    if (value.timestamp !== undefined) {
      const stamp = BigInt(value.timestamp.sec) * 1000000000n + BigInt(value.timestamp.nsec);
      if (stamp !== m.logTime) fail(`${ch.topic}: timestamp ${stamp} is not the log time ${m.logTime}`);
    }
    if (first_log_time === null || m.logTime < first_log_time) first_log_time = m.logTime;
    if (last_log_time === null || m.logTime > last_log_time) last_log_time = m.logTime;
    topics[ch.topic] += 1;
    last[ch.topic] = value;
    seen.push([m.channelId, m.logTime, m.sequence, text]);
  }
  const stats = indexed.statistics;
  if (BigInt(seen.length) !== stats.messageCount)
    fail(`statistics count ${stats.messageCount} messages, the index gave ${seen.length}`);
  for (const [id, count] of stats.channelMessageCounts) {
    const ch = validators.get(id);
    if (!ch) fail(`statistics name unknown channel ${id}`);
    if (BigInt(topics[ch.topic]) !== count)
      fail(`${ch.topic}: statistics say ${count}, the index gave ${topics[ch.topic]}`);
  }
  await fh.close();

  // What neither reader checks: the data section's CRC (from the file's first byte up to the
  // data end record), and that each summary offset points at a whole group of its records.
  const bytes = await fs.promises.readFile(path);
  if (indexed.dataSectionCrc === undefined) fail("no data section CRC");
  const dataCrc = crc32(bytes.subarray(0, Number(indexed.dataEndOffset)));
  if (dataCrc !== indexed.dataSectionCrc)
    fail(`data section CRC ${dataCrc}, the file says ${indexed.dataSectionCrc}`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (const want of [0x03, 0x04, 0x08, 0x0b]) {
    if (want === 0x08 && indexed.chunkIndexes.length === 0) continue;
    const group = indexed.summaryOffsetsByOpcode.get(want);
    if (!group) fail(`no summary offset for opcode ${want}`);
    let at = Number(group.groupStart);
    const end = at + Number(group.groupLength);
    let n = 0;
    while (at < end) {
      if (bytes[at] !== want) fail(`summary group ${want}: opcode ${bytes[at]} at ${at}`);
      at += 9 + Number(view.getBigUint64(at + 1, true));
      ++n;
    }
    if (at !== end || n === 0) fail(`summary group ${want} does not end at its length`);
  }

  // The stream reader over the whole file, every CRC checked (chunks' and, at the end, the
  // summary's through the footer).
  const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  stream.append(bytes);
  const streamed = [];
  let footer = false;
  let dataEnd = false;
  for (;;) {
    let record;
    try {
      record = stream.nextRecord();
    } catch (e) {
      fail(`the stream reader: ${e.message}`);
    }
    if (!record) break;
    if (record.type === "Message")
      streamed.push([record.channelId, record.logTime, record.sequence,
                     new TextDecoder().decode(record.data)]);
    if (record.type === "DataEnd") dataEnd = true;
    if (record.type === "Footer") footer = true;
  }
  if (!stream.done()) fail("the stream reader did not reach the end of the file");
  if (!dataEnd || !footer) fail("no data end or no footer");
  // The indexed reader gives log time order; a stream gives file order. Same set, same order
  // per channel.
  const key = (m) => `${m[0]}/${m[2]}`;
  const byKey = new Map(streamed.map((m) => [key(m), m]));
  if (byKey.size !== streamed.length || streamed.length !== seen.length)
    fail(`the stream reader found ${streamed.length} messages, the index ${seen.length}`);
  for (const m of seen) {
    const s = byKey.get(key(m));
    if (!s || s[1] !== m[1] || s[3] !== m[3]) fail(`message ${key(m)} differs between the readers`);
  }

  const compression = [...new Set(indexed.chunkIndexes.map((c) => c.compression))];
  process.stdout.write(
    JSON.stringify({
      compression,
      chunks: indexed.chunkIndexes.length,
      statistics: {
        messages: Number(stats.messageCount),
        channels: stats.channelCount,
        schemas: stats.schemaCount,
        chunks: stats.chunkCount,
      },
      topics,
      last,
      first_log_time: first_log_time === null ? null : first_log_time.toString(),
      last_log_time: last_log_time === null ? null : last_log_time.toString(),
    }) + "\n",
  );
}

main().catch((e) => fail(e.stack || String(e)));
