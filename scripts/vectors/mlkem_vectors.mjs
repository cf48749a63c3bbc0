// Writes tests/fixtures/mlkem/mlkem1024_kat.json: ML-KEM-1024 known answers computed by two
// independent implementations, which must agree on every byte before anything is written.
//
//   cd scripts/vectors && npm install && node mlkem_vectors.mjs
//
// Every input is derived from a fixed label with SHAKE256, so a rerun writes the same file.
import { createHash } from 'node:crypto';
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { createMlKem1024 } from 'mlkem';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'tests', 'fixtures', 'mlkem', 'mlkem1024_kat.json');

const hex = (b) => Buffer.from(b).toString('hex');
const same = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
const derive = (label, n) =>
  new Uint8Array(createHash('shake256', { outputLength: n }).update(label).digest());

function check(cond, what) {
  if (!cond) {
    throw new Error(`implementations disagree: ${what}`);
  }
}

// Ciphertext changes that must take the implicit-rejection path: first byte, a byte inside the
// compressed u vector, the boundary into v, and the last byte.
const tamperings = [
  { byte: 0, xor: 0x01 },
  { byte: 700, xor: 0x80 },
  { byte: 1407, xor: 0x10 },
  { byte: 1408, xor: 0x01 },
  { byte: 1567, xor: 0xff },
];

const seeds = [
  { name: 'zero seed', seed: new Uint8Array(64), m: new Uint8Array(32) },
  { name: 'all ones seed', seed: new Uint8Array(64).fill(0xff), m: new Uint8Array(32).fill(0xff) },
];
for (let i = 0; i < 6; i++) {
  seeds.push({
    name: `derived seed ${i}`,
    seed: derive(`zq mlkem1024 seed ${i}`, 64),
    m: derive(`zq mlkem1024 message ${i}`, 32),
  });
}

const other = await createMlKem1024();
const cases = [];
for (const { name, seed, m } of seeds) {
  const a = ml_kem1024.keygen(seed);
  const [ekB, dkB] = other.deriveKeyPair(seed);
  check(same(a.publicKey, ekB), `${name}: encapsulation key`);
  check(same(a.secretKey, dkB), `${name}: decapsulation key`);
  check(a.publicKey.length === 1568 && a.secretKey.length === 3168, `${name}: key sizes`);

  const enc = ml_kem1024.encapsulate(a.publicKey, m);
  const [ctB, ssB] = other.encap(a.publicKey, m);
  check(same(enc.cipherText, ctB), `${name}: ciphertext`);
  check(same(enc.sharedSecret, ssB), `${name}: shared secret`);

  const dec = ml_kem1024.decapsulate(enc.cipherText, a.secretKey);
  check(same(dec, enc.sharedSecret), `${name}: decapsulated secret (first)`);
  check(same(other.decap(enc.cipherText, a.secretKey), enc.sharedSecret), `${name}: decap (second)`);

  const rejected = [];
  for (const { byte, xor } of tamperings) {
    const ct = Uint8Array.from(enc.cipherText);
    ct[byte] ^= xor;
    const k1 = ml_kem1024.decapsulate(ct, a.secretKey);
    const k2 = other.decap(ct, a.secretKey);
    check(same(k1, k2), `${name}: rejection secret at byte ${byte}`);
    check(!same(k1, enc.sharedSecret), `${name}: tampering at byte ${byte} went unnoticed`);
    rejected.push({ byte, xor, shared: hex(k1) });
  }

  cases.push({
    name,
    seed: hex(seed),
    ek: hex(a.publicKey),
    dk: hex(a.secretKey),
    m: hex(m),
    ct: hex(enc.cipherText),
    shared: hex(enc.sharedSecret),
    tampered: rejected,
  });
}

// Encapsulation keys with one coefficient at or above the modulus: both must refuse them.
function setCoefficient(ek, index, value) {
  const b = Uint8Array.from(ek);
  const at = Math.floor(index / 2) * 3;
  if (index % 2 === 0) {
    b[at] = value & 0xff;
    b[at + 1] = (b[at + 1] & 0xf0) | (value >> 8);
  } else {
    b[at + 1] = (b[at + 1] & 0x0f) | ((value & 0x0f) << 4);
    b[at + 2] = value >> 4;
  }
  return b;
}
const invalid = [];
const base = ml_kem1024.keygen(seeds[2].seed).publicKey;
for (const [index, value] of [[0, 3329], [1, 3329], [511, 4095], [1023, 3330]]) {
  const ek = setCoefficient(base, index, value);
  let refused = 0;
  try { ml_kem1024.encapsulate(ek, seeds[2].m); } catch { refused++; }
  try { other.encap(ek, seeds[2].m); } catch { refused++; }
  check(refused === 2, `coefficient ${index} = ${value} not refused by both`);
  invalid.push({ coefficient: index, value, ek: hex(ek) });
}

const doc = {
  about: 'ML-KEM-1024 known answers; both generators agreed on every value',
  generators: ['@noble/post-quantum 0.7.1', 'mlkem 2.7.0'],
  cases,
  invalid_ek: invalid,
};
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(doc, null, 1) + '\n');
console.log(`wrote ${cases.length} cases to ${out}`);
