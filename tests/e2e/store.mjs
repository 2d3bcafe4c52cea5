// Rows for a store prepared by hand with the sqlite3 command, as a sign-in would
// leave them: access tokens stored as hashes, Ostrum tokens sealed under the
// master key.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";

export function hasSqlite() {
  try {
    execFileSync("sqlite3", ["-version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// HChaCha20 of a 32-byte key and a 16-byte nonce: the subkey of XChaCha20.
function hchacha20(key, nonce) {
  const s = new Uint32Array(16);
  s.set([0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]);
  for (let i = 0; i < 8; i++) s[4 + i] = key.readUInt32LE(4 * i);
  for (let i = 0; i < 4; i++) s[12 + i] = nonce.readUInt32LE(4 * i);
  const rotl = (v, n) => ((v << n) | (v >>> (32 - n))) >>> 0;
  const quarter = (a, b, c, d) => {
    s[a] = (s[a] + s[b]) >>> 0; s[d] = rotl(s[d] ^ s[a], 16);
    s[c] = (s[c] + s[d]) >>> 0; s[b] = rotl(s[b] ^ s[c], 12);
    s[a] = (s[a] + s[b]) >>> 0; s[d] = rotl(s[d] ^ s[a], 8);
    s[c] = (s[c] + s[d]) >>> 0; s[b] = rotl(s[b] ^ s[c], 7);
  };
  for (let round = 0; round < 10; round++) {
    quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14);
  }
  const out = Buffer.alloc(32);
  [0, 1, 2, 3, 12, 13, 14, 15].forEach((word, i) => out.writeUInt32LE(s[word], 4 * i));
  return out;
}

// XChaCha20-Poly1305 (IETF) without associated data, as the store seals: nonce,
// ciphertext, tag.
export function seal(key, text) {
  const nonce = crypto.randomBytes(24);
  const iv = Buffer.concat([Buffer.alloc(4), nonce.subarray(16)]);
  const cipher = crypto.createCipheriv("chacha20-poly1305", hchacha20(key, nonce.subarray(0, 16)), iv, {
    authTagLength: 16,
  });
  const body = Buffer.concat([cipher.update(text, "utf8"), cipher.final()]);
  return Buffer.concat([nonce, body, cipher.getAuthTag()]);
}

export const sha256 = (text) => crypto.createHash("sha256").update(text, "utf8").digest("hex");
export const quote = (text) => `'${text.replaceAll("'", "''")}'`;
