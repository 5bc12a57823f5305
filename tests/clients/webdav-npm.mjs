// Drives the real server with the npm "webdav" client (version 5, Digest) and
// checks each answer against what the client reports and what is on disk.
//   node webdav-npm.mjs <server URL> <user> <password> <served folder>
// Every check runs even when an earlier one failed; the exit status is 1 when
// any failed.
import { createClient, AuthType } from "webdav";
import { readFileSync, existsSync, readdirSync, statSync, statfsSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { join } from "node:path";

const [url, username, password, root] = process.argv.slice(2);
const client = createClient(url, { username, password, authType: AuthType.Digest });
const onDisk = (path) => join(root, path);
const read = (path) => readFileSync(onDisk(path));

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok: ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAIL: ${name}: ${error.stack ?? error}`);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// Runs body, which must throw an error carrying an HTTP status; returns it.
async function refusal(body) {
  try {
    await body();
  } catch (error) {
    expect(error.status !== undefined, `failed without an HTTP status: ${error}`);
    return error;
  }
  throw new Error("the request succeeded");
}

const big = randomBytes(300000);

await check("putFileContents and createDirectory set up the share", async () => {
  expect((await client.putFileContents("/a.txt", "hello")) === true, "put of a.txt reported failure");
  await client.createDirectory("/dir");
  await client.putFileContents("/dir/inner.txt", "inside");
  await client.putFileContents("/big.bin", big);
  expect(read("a.txt").toString() === "hello", "a.txt holds the wrong bytes");
  expect(read("big.bin").equals(big), "big.bin holds the wrong bytes");
});

await check("copyFile of a file (Depth infinity)", async () => {
  await client.copyFile("/a.txt", "/a-copy.txt");
  expect(read("a-copy.txt").toString() === "hello", "the copy holds the wrong bytes");
});

await check("copyFile of a file with shallow (Depth 0)", async () => {
  await client.copyFile("/a.txt", "/a-shallow.txt", { shallow: true });
  expect(read("a-shallow.txt").toString() === "hello", "the copy holds the wrong bytes");
});

await check("copyFile of a folder copies its members", async () => {
  await client.copyFile("/dir", "/dir-copy");
  expect(read("dir-copy/inner.txt").toString() === "inside", "the member was not copied");
});

await check("copyFile of a folder with shallow makes the folder alone", async () => {
  await client.copyFile("/dir", "/dir-shallow", { shallow: true });
  expect(statSync(onDisk("dir-shallow")).isDirectory(), "no folder at the destination");
  expect(readdirSync(onDisk("dir-shallow")).length === 0, "members were copied too");
  expect(existsSync(onDisk("dir/inner.txt")), "the source lost its member");
});

await check("lock and unlock a file", async () => {
  const lock = await client.lock("/a.txt");
  expect(/^urn:uuid:[0-9a-f-]{36}$/i.test(lock.token), `unexpected token ${lock.token}`);
  expect(/^(Infinite|Second-\d+)$/.test(lock.serverTimeout), `timeout is not one value: ${lock.serverTimeout}`);
  await client.unlock("/a.txt", lock.token);
  expect(read("a.txt").toString() === "hello", "locking changed the file");
});

await check("putFileContents with overwrite false onto an existing file fails", async () => {
  const stored = await client.putFileContents("/a.txt", "replaced", { overwrite: false });
  expect(stored === false, "the client reported the upload as stored");
  expect(read("a.txt").toString() === "hello", `the file changed to "${read("a.txt")}"`);
});

await check("putFileContents with overwrite false onto a new file stores it", async () => {
  const stored = await client.putFileContents("/new.txt", "fresh", { overwrite: false });
  expect(stored === true, "the client reported failure");
  expect(read("new.txt").toString() === "fresh", "new.txt holds the wrong bytes");
});

await check("getDirectoryContents deep is refused with propfind-finite-depth", async () => {
  const error = await refusal(() => client.getDirectoryContents("/", { deep: true }));
  expect(error.status === 403, `answered ${error.status}, not 403`);
  const body = await error.response.text();
  expect(/propfind-finite-depth/.test(body), `the reply does not name the precondition: ${body}`);
  const names = (await client.getDirectoryContents("/")).map((item) => item.basename).sort();
  for (const name of ["a.txt", "big.bin", "dir", "dir-copy"]) {
    expect(names.includes(name), `the depth 1 listing lacks ${name}: ${names}`);
  }
});

await check("stat of a file and of a folder", async () => {
  const file = await client.stat("/big.bin");
  expect(file.type === "file", `big.bin is a ${file.type}`);
  expect(file.size === big.length, `big.bin has size ${file.size}`);
  expect(file.basename === "big.bin", `basename ${file.basename}`);
  const folder = await client.stat("/dir");
  expect(folder.type === "directory", `dir is a ${folder.type}`);
});

await check("stat carries the etag that GET sends", async () => {
  const file = await client.stat("/big.bin");
  const head = await client.customRequest("/big.bin", { method: "HEAD" });
  const sent = head.headers.get("etag");
  expect(sent, "HEAD sent no ETag");
  // The client strips the quotes.
  expect(file.etag === sent.replace(/"/g, ""), `stat has etag ${file.etag}, HEAD sent ${sent}`);
  const folder = await client.stat("/dir");
  expect(typeof folder.etag === "string" && folder.etag.length > 0, `the folder's etag is ${folder.etag}`);
});

await check("getQuota reports the share's file system", async () => {
  const quota = await client.getQuota();
  expect(quota !== null, "no quota reported");
  const disk = statfsSync(root);
  const available = disk.bavail * disk.bsize;
  const used = (disk.blocks - disk.bfree) * disk.bsize;
  // Other processes write to the same disk meanwhile: close, not equal.
  const margin = 256 * 1024 * 1024;
  expect(Math.abs(quota.available - available) < margin, `available ${quota.available}, the disk says ${available}`);
  expect(Math.abs(quota.used - used) < margin, `used ${quota.used}, the disk says ${used}`);
});

await check("a property set with PROPPATCH reads back with stat details", async () => {
  const body = `<?xml version="1.0" encoding="utf-8"?>
<d:propertyupdate xmlns:d="DAV:" xmlns:x="urn:example:tags">
  <d:set><d:prop><x:colour>teal</x:colour><x:note xml:lang="en">kept <x:b>whole</x:b></x:note></d:prop></d:set>
</d:propertyupdate>`;
  const reply = await client.customRequest("/a.txt", {
    method: "PROPPATCH",
    headers: { "Content-Type": "application/xml; charset=utf-8" },
    data: body,
  });
  expect(reply.status === 207, `PROPPATCH answered ${reply.status}`);
  const text = await reply.text();
  expect(!/HTTP\/1.1 (4|5)\d\d/.test(text), `a property was refused: ${text}`);
  const { data } = await client.stat("/a.txt", { details: true });
  expect(String(data.props.colour) === "teal", `props: ${JSON.stringify(data.props)}`);
  expect(JSON.stringify(data.props.note).includes("whole"), `props: ${JSON.stringify(data.props)}`);
  expect(data.etag !== null, "the detailed stat has no etag");
});

await check("a ranged read returns exactly the bytes asked for", async () => {
  const chunks = [];
  const stream = client.createReadStream("/big.bin", { range: { start: 1000, end: 65999 } });
  for await (const chunk of stream) chunks.push(chunk);
  const got = Buffer.concat(chunks);
  expect(got.equals(big.subarray(1000, 66000)), `got ${got.length} bytes that differ from the range`);
  const whole = await client.getFileContents("/big.bin");
  expect(Buffer.from(whole).equals(big), "the whole download differs");
});

await check("moveFile and deleteFile", async () => {
  await client.moveFile("/a-copy.txt", "/dir/moved.txt");
  expect(!existsSync(onDisk("a-copy.txt")), "the source is still there");
  expect(read("dir/moved.txt").toString() === "hello", "the moved file holds the wrong bytes");
  await client.deleteFile("/dir-copy");
  expect(!existsSync(onDisk("dir-copy")), "the folder was not deleted");
});

// --- Partial updates (PATCH with X-Update-Range, chosen by the client from
// the DAV header), kept in one function of their own.
async function checkPartialUpdates() {
  await check("the DAV header offers partial updates", async () => {
    const { compliance } = await client.getDAVCompliance("/");
    expect(compliance.includes("sabredav-partialupdate"), `DAV: ${compliance}`);
  });
  await check("partialUpdateFileContents patches and grows a file", async () => {
    await client.putFileContents("/partial.txt", "0123456789");
    const before = (await client.stat("/partial.txt", { details: true })).data.etag;
    await client.partialUpdateFileContents("/partial.txt", 2, 4, "abc");
    expect(read("partial.txt").toString() === "01abc56789", `holds "${read("partial.txt")}"`);
    await client.partialUpdateFileContents("/partial.txt", 10, 12, Buffer.from("XYZ"));
    expect(read("partial.txt").toString() === "01abc56789XYZ", `holds "${read("partial.txt")}"`);
    const after = (await client.stat("/partial.txt", { details: true })).data.etag;
    expect(after === null || after !== before, "the entity tag did not change");
  });
  await check("partialUpdateFileContents past the end is refused with 416", async () => {
    const error = await refusal(() => client.partialUpdateFileContents("/partial.txt", 20, 21, "!!"));
    expect(error.status === 416, `answered ${error.status}, not 416`);
    expect(read("partial.txt").toString() === "01abc56789XYZ", "the file changed");
  });
}
await checkPartialUpdates();
// --- end of partial updates

console.log(failures === 0 ? "every check passed" : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
