// The npm "webdav" worker of the soak benchmark (bench/soak.sh): Digest over
// HTTPS, in its own folder of the share, in rounds until a deadline. A round
// writes a small tree of files of varied sizes and random content, reads
// each back, lists the folder, renames a file and a folder, overwrites a
// file, deletes a file and the round before last. What it believes it left
// (the requests that succeeded) is written at the end as a manifest in
// sha256sum's format, with the counts of requests and errors.
//   node soak-webdav-npm.mjs URL USER PASSWORD CERT FOLDER DEADLINE PAUSE OUT
// DEADLINE in seconds since the epoch, PAUSE in seconds between rounds; OUT
// is the prefix of the files written: OUT.manifest and OUT.counts.
import { createClient, AuthType } from "webdav";
import { Agent } from "node:https";
import { readFileSync, writeFileSync, renameSync } from "node:fs";
import { createHash, randomBytes } from "node:crypto";

const [url, username, password, cert, folder, deadlineText, pauseText, out] =
  process.argv.slice(2);
const deadline = Number(deadlineText) * 1000;
const pauseMs = Number(pauseText) * 1000;
const client = createClient(url, {
  username,
  password,
  authType: AuthType.Digest,
  httpsAgent: new Agent({ ca: readFileSync(cert), keepAlive: true }),
});

const sizes = [0, 1, 700, 4096, 65536, 262144, 1048576, 3000000];
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
// Path below the worker's folder -> sha256 of the bytes it holds.
const expected = new Map();
let requests = 0;
let errors = 0;

function writeCounts() {
  writeFileSync(`${out}.counts.tmp`, `requests=${requests} errors=${errors}\n`);
  renameSync(`${out}.counts.tmp`, `${out}.counts`);
}

// Runs one request; a failure is counted and logged, and the worker goes on.
async function request(label, body) {
  requests += 1;
  try {
    await body();
    return true;
  } catch (error) {
    errors += 1;
    const status = error.status ?? error.response?.status;
    console.log(`${new Date().toISOString()} FAILED ${label}: ${status ?? ""} ${error.message}`);
    return false;
  }
}

const remote = (path) => `${folder}/${path}`;

async function put(path, bytes) {
  if (await request(`PUT ${path}`, () => client.putFileContents(remote(path), bytes))) {
    expected.set(path, sha256(bytes));
  }
}

async function readBack(path) {
  await request(`GET ${path}`, async () => {
    const got = Buffer.from(await client.getFileContents(remote(path)));
    if (sha256(got) !== expected.get(path)) {
      throw new Error(`${got.length} bytes that differ from what was written`);
    }
  });
}

// Renames a file or a folder, and everything the belief holds below it.
async function move(from, to) {
  if (await request(`MOVE ${from}`, () => client.moveFile(remote(from), remote(to)))) {
    for (const [path, sum] of [...expected]) {
      if (path === from || path.startsWith(`${from}/`)) {
        expected.delete(path);
        expected.set(to + path.slice(from.length), sum);
      }
    }
  }
}

async function remove(path) {
  if (await request(`DELETE ${path}`, () => client.deleteFile(remote(path)))) {
    for (const known of [...expected.keys()]) {
      if (known === path || known.startsWith(`${path}/`)) expected.delete(known);
    }
  }
}

async function sameListing(dir) {
  await request(`PROPFIND ${dir}`, async () => {
    const listed = (await client.getDirectoryContents(remote(dir)))
      .filter((item) => item.type === "file")
      .map((item) => item.basename)
      .sort();
    const believed = [...expected.keys()]
      .filter((path) => path.startsWith(`${dir}/`) && !path.slice(dir.length + 1).includes("/"))
      .map((path) => path.slice(dir.length + 1))
      .sort();
    if (JSON.stringify(listed) !== JSON.stringify(believed)) {
      throw new Error(`listed ${JSON.stringify(listed)}, written ${JSON.stringify(believed)}`);
    }
  });
}

for (let round = 1; Date.now() < deadline; round += 1) {
  const dir = `round-${round}`;
  await request(`MKCOL ${dir}`, () => client.createDirectory(remote(`${dir}/sub`), { recursive: true }));
  const files = [0, 1, 2, 3, 4, 5].map((i) => `${dir}/${i % 2 ? "sub/" : ""}f${i}.bin`);
  for (const [i, path] of files.entries()) {
    await put(path, randomBytes(sizes[(round * 7 + i * 3) % sizes.length]));
  }
  for (const path of files) await readBack(path);
  await sameListing(dir);
  await move(`${dir}/f0.bin`, `${dir}/f0 renamed.bin`);
  await move(`${dir}/sub`, `${dir}/sub-moved`);
  await put(`${dir}/f2.bin`, randomBytes(sizes[(round * 5) % sizes.length]));
  await readBack(`${dir}/f2.bin`);
  await remove(`${dir}/f4.bin`);
  await sameListing(dir);
  if (round > 2) await remove(`round-${round - 2}`);
  writeCounts();
  await new Promise((resolve) => setTimeout(resolve, pauseMs));
}

const manifest = [...expected]
  .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
  .map(([path, sum]) => `${sum}  ${path}\n`)
  .join("");
writeFileSync(`${out}.manifest`, manifest);
writeCounts();
