// Drives an aria2 JSON-RPC server with the npm aria2 client, as a web UI would: three
// downloads added over HTTP and WebSocket, one paused and continued, one removed, the
// notifications they bring, and a client with the wrong secret refused. The server and the
// three URLs come from the environment; the caller checks the files. Any failed expectation
// ends the script with status 1 and says which.
"use strict";

const assert = require("node:assert/strict");
const Aria2 = require("aria2");

const port = Number(process.env.RPC_PORT);
const secret = process.env.RPC_SECRET;
const [urlA, urlB, urlC] = [process.env.URL_A, process.env.URL_B, process.env.URL_C];
const dir = process.env.DOWNLOAD_DIR;

// Every wait is bounded: a server that never tells ends the test, not the suite.
function within(ms, promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error("timed out waiting for " + what)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

async function main() {
  const aria2 = new Aria2({ host: "127.0.0.1", port, secret });
  const seen = [];
  const waiters = [];
  const notified = (event, gid) =>
    within(30000, new Promise((resolve) => {
      const done = seen.some((s) => s.event === event && s.gid === gid);
      if (done) resolve();
      else waiters.push({ event, gid, resolve });
    }), event + " of " + gid);
  for (const event of ["onDownloadStart", "onDownloadPause", "onDownloadStop",
                       "onDownloadComplete", "onDownloadError"]) {
    aria2.on(event, ([{ gid }]) => {
      seen.push({ event, gid });
      for (const w of waiters.filter((w) => w.event === event && w.gid === gid)) w.resolve();
    });
  }

  // Over HTTP: the client has no WebSocket open yet.
  const version = await aria2.call("getVersion");
  assert.equal(typeof version.version, "string");
  const gidA = await aria2.call("addUri", [urlA], { dir });
  assert.match(gidA, /^[0-9a-f]{16}$/);

  await aria2.open();
  const gidB = await aria2.call("addUri", [urlB], { dir, split: "2" });
  const gidC = await aria2.call("addUri", [urlC], { dir });
  assert.notEqual(gidB, gidC);

  await notified("onDownloadStart", gidB);
  assert.equal(await aria2.call("pause", gidB), gidB);
  await notified("onDownloadPause", gidB);
  assert.equal((await aria2.call("tellStatus", gidB, ["status"])).status, "paused");
  // Each call of a multicall answers with an array of its one result.
  const [[waiting]] = await aria2.multicall([["tellWaiting", 0, 10, ["gid", "status"]]]);
  assert.ok(waiting.some((w) => w.gid === gidB && w.status === "paused"));
  assert.equal(await aria2.call("unpause", gidB), gidB);

  await notified("onDownloadStart", gidC);
  assert.equal(await aria2.call("remove", gidC), gidC);
  await notified("onDownloadStop", gidC);
  assert.equal((await aria2.call("tellStatus", gidC, ["status"])).status, "removed");

  // A may have ended before the WebSocket opened, when nothing could tell of it.
  await within(30000, (async () => {
    while ((await aria2.call("tellStatus", gidA, ["status"])).status !== "complete")
      await new Promise((resolve) => setTimeout(resolve, 100));
  })(), "the end of " + gidA);
  await notified("onDownloadComplete", gidB);
  const status = await aria2.call("tellStatus", gidB);
  assert.equal(status.status, "complete");
  assert.equal(status.completedLength, status.totalLength);
  assert.equal(status.files[0].uris[0].uri, urlB);
  const stopped = await aria2.call("tellStopped", 0, 10, ["gid"]);
  assert.deepEqual(new Set(stopped.map((s) => s.gid)), new Set([gidA, gidB, gidC]));
  const stat = await aria2.call("getGlobalStat");
  assert.equal(stat.numActive, "0");

  // The secret is checked on every call, over either transport.
  const intruder = new Aria2({ host: "127.0.0.1", port, secret: secret + "x" });
  await assert.rejects(intruder.call("tellActive"), /Unauthorized/);
  await intruder.open();
  await assert.rejects(intruder.call("addUri", [urlA]), /Unauthorized/);
  await intruder.close();

  // Answered before the server ends.
  assert.equal(await aria2.call("shutdown"), "OK");
  await aria2.close();
  console.log(JSON.stringify({ gidA, gidB, gidC, seen }));
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
