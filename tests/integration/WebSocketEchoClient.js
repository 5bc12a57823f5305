// A real RFC 6455 client against the echo endpoint of a running test server.
// Usage: node WebSocketEchoClient.js <dir holding node_modules/ws> <port> <user> <password>
// Prints one line per check and "DONE" when all passed; exits non-zero on the
// first failure.
'use strict';

const path = require('path');
const http = require('http');
const crypto = require('crypto');

const WebSocket = require(path.join(process.argv[2], 'node_modules', 'ws'));
const [port, user, password] = process.argv.slice(3);
const WAIT_MS = 10000;

const md5 = (text) => crypto.createHash('md5').update(text).digest('hex');

// The Digest challenge of an unauthenticated request for the same URI.
function challenge(uri) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: uri, agent: false }, (res) => {
      res.resume();
      const header = res.headers['www-authenticate'];
      if (res.statusCode !== 401 || !header || !header.startsWith('Digest ')) {
        reject(new Error(`expected a Digest challenge, got ${res.statusCode} ${header}`));
        return;
      }
      const fields = {};
      for (const m of header.matchAll(/(\w+)="([^"]*)"/g)) fields[m[1]] = m[2];
      resolve(fields);
    });
    req.on('error', reject);
  });
}

function authorization(ch, method, uri) {
  const nc = '00000001';
  const cnonce = crypto.randomBytes(8).toString('hex');
  const ha1 = md5(`${user}:${ch.realm}:${password}`);
  const ha2 = md5(`${method}:${uri}`);
  const response = md5(`${ha1}:${ch.nonce}:${nc}:${cnonce}:auth:${ha2}`);
  return `Digest username="${user}", realm="${ch.realm}", nonce="${ch.nonce}", uri="${uri}", ` +
         `qop=auth, nc=${nc}, cnonce="${cnonce}", response="${response}"`;
}

function withTimeout(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), WAIT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function open(uri) {
  const ch = await challenge(uri);
  const ws = new WebSocket(`ws://127.0.0.1:${port}${uri}`, {
    headers: { Authorization: authorization(ch, 'GET', uri) },
    perMessageDeflate: false,
  });
  await withTimeout(new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
  }), `open ${uri}`);
  return ws;
}

function roundTrip(ws, text) {
  return withTimeout(new Promise((resolve, reject) => {
    const onClose = () => reject(new Error('closed before the echo'));
    ws.once('close', onClose);
    ws.once('message', (data, isBinary) => {
      ws.off('close', onClose);
      resolve({ text: data.toString('utf8'), isBinary });
    });
    ws.send(text);
  }), `echo of ${Buffer.byteLength(text)} bytes`);
}

function closed(ws) {
  return withTimeout(new Promise((resolve) => ws.once('close', resolve)), 'close');
}

function pattern(n) {
  let text = '';
  for (let i = 0; i < n; i++) text += String.fromCharCode(33 + ((i * 7) % 94));
  return text;
}

async function main() {
  const ws = await open('/echo');
  console.log('open');
  const texts = [0, 125, 126, 65535].map(pattern);
  texts.push('gr\u00fc\u00dfe \u2713');  // multi-byte UTF-8
  for (const text of texts) {
    const echo = await roundTrip(ws, text);
    if (echo.isBinary || echo.text !== text) {
      throw new Error(`echo of ${Buffer.byteLength(text)} bytes differs`);
    }
    console.log(`echo ${Buffer.byteLength(text)} ok`);
  }
  ws.close();

  const pinged = await open('/echo');
  const pingClosed = closed(pinged);
  pinged.ping();
  await pingClosed;
  console.log('ping closed');

  const binary = await open('/echo');
  const binaryClosed = closed(binary);
  binary.send(Buffer.from([1, 2, 3]));
  await binaryClosed;
  console.log('binary closed');

  console.log('DONE');
}

main().then(() => process.exit(0), (err) => {
  console.log(`FAILED: ${err.message}`);
  process.exit(1);
});
