// Writes tests/fixtures/blindrsa/blindrsa_lib.json: RSABSSA-SHA384-PSS-Deterministic runs made by
// an independent implementation (@cloudflare/blindrsa-ts), for zq's own blind RSA to match.
//
//   cd scripts/vectors && npm install && node blindrsa_vectors.mjs
//
// For 2048-, 3072- and 4096-bit keys it makes a key, then for each message (ticket messages of
// zq's shape and a 98-byte token input) blinds with the library, blind-signs, finalises, and
// writes the public key (SPKI), the message, the library's blinded message, inverse, blind
// signature and final signature. The library does not hand out its salt or blinding factor, so
// both are recovered from its output: r is the inverse of inv mod n, and the salt is read out of
// the encoded message sig^e mod n with node's own SHA-384 (MGF1). No private key is written.
// Keys and randomness are fresh on every run, so a rerun writes different (equally valid) data.
import { createHash, randomBytes, webcrypto } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { RSABSSA } from '@cloudflare/blindrsa-ts';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'tests', 'fixtures', 'blindrsa', 'blindrsa_lib.json');

const hex = (b) => Buffer.from(b).toString('hex');
const big = (b) => BigInt('0x' + (Buffer.from(b).toString('hex') || '0'));
const bytes = (n, len) => Buffer.from(n.toString(16).padStart(len * 2, '0'), 'hex');
const b64url = (s) => Buffer.from(s, 'base64url');

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

function modpow(b, e, m) {
  let r = 1n;
  b %= m;
  while (e > 0n) {
    if (e & 1n) r = (r * b) % m;
    b = (b * b) % m;
    e >>= 1n;
  }
  return r;
}

function modinv(a, m) {
  let [r0, r1, s0, s1] = [m, a % m, 0n, 1n];
  while (r1 !== 0n) {
    const q = r0 / r1;
    [r0, r1] = [r1, r0 - q * r1];
    [s0, s1] = [s1, s0 - q * s1];
  }
  check(r0 === 1n, 'inverse exists');
  return ((s0 % m) + m) % m;
}

function mgf1(seed, len) {
  const parts = [];
  for (let c = 0; Buffer.concat(parts).length < len; c++) {
    const ctr = Buffer.alloc(4);
    ctr.writeUInt32BE(c);
    parts.push(createHash('sha384').update(seed).update(ctr).digest());
  }
  return Buffer.concat(parts).subarray(0, len);
}

// The salt of an EMSA-PSS encoding (SHA-384, 48-byte salt), checked all the way through.
function saltOf(em, emBits, msg) {
  const emLen = em.length;
  check(em[emLen - 1] === 0xbc, 'trailer 0xbc');
  const maskedDb = em.subarray(0, emLen - 49);
  const h = em.subarray(emLen - 49, emLen - 1);
  const db = Buffer.from(maskedDb.map((x, i) => x ^ mgf1(h, maskedDb.length)[i]));
  db[0] &= 0xff >> (8 * emLen - emBits);
  check(db.subarray(0, db.length - 49).every((x) => x === 0) && db[db.length - 49] === 1, 'PS');
  const salt = db.subarray(db.length - 48);
  const mPrime = Buffer.concat([Buffer.alloc(8), createHash('sha384').update(msg).digest(), salt]);
  check(Buffer.compare(createHash('sha384').update(mPrime).digest(), h) === 0, 'H');
  return salt;
}

function ticketMessage(scope) {
  const pub = randomBytes(32);
  return Buffer.concat([
    Buffer.from('quor-ticket-v1'),
    Buffer.from(scope),
    createHash('sha256').update(pub).digest(),
    randomBytes(16),
  ]);
}

const suite = RSABSSA.SHA384.PSS.Deterministic();
const keys = [];
for (const bits of [2048, 3072, 4096]) {
  const { publicKey, privateKey } = await RSABSSA.SHA384.generateKey({
    modulusLength: bits,
    publicExponent: new Uint8Array([1, 0, 1]),
  });
  const spki = Buffer.from(await webcrypto.subtle.exportKey('spki', publicKey));
  const jwk = await webcrypto.subtle.exportKey('jwk', publicKey);
  const n = big(b64url(jwk.n));
  const e = big(b64url(jwk.e));
  const k = Math.ceil(bits / 8);
  const emBits = bits - 1;
  const messages = [
    ticketMessage('ep-2026-12'),
    ticketMessage('free/2026.12/a_b-c'),
    ticketMessage('x'.repeat(64)),
    randomBytes(98),
  ];
  const cases = [];
  for (const msg of messages) {
    const prepared = suite.prepare(msg);
    check(Buffer.compare(Buffer.from(prepared), msg) === 0, 'deterministic prepare is identity');
    const { blindedMsg, inv } = await suite.blind(publicKey, prepared);
    const blindSig = await suite.blindSign(privateKey, blindedMsg);
    const sig = await suite.finalize(publicKey, prepared, blindSig, inv);
    check(await suite.verify(publicKey, sig, prepared), 'library verifies its signature');
    const em = bytes(modpow(big(sig), e, n), Math.ceil(emBits / 8));
    const salt = saltOf(em, emBits, msg);
    const r = modinv(big(inv), n);
    check(
      (big(em) * modpow(r, e, n)) % n === big(blindedMsg),
      'blinded message is EM * r^e mod n',
    );
    cases.push({
      msg: hex(msg),
      salt: hex(salt),
      r: hex(bytes(r, k)),
      inv: hex(inv),
      blinded_msg: hex(blindedMsg),
      blind_sig: hex(blindSig),
      sig: hex(sig),
    });
  }
  keys.push({ bits, spki: hex(spki), cases });
}

mkdirSync(dirname(out), { recursive: true });
writeFileSync(
  out,
  JSON.stringify({ source: '@cloudflare/blindrsa-ts 0.4.4, RSABSSA-SHA384-PSS-Deterministic', keys }, null, 1) + '\n',
);
console.log(`wrote ${out}`);
