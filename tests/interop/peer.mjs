// SPDX-License-Identifier: GPL-3.0-or-later
// The npm age-encryption package as a peer: binary data on stdin/stdout.
// usage: node peer.mjs <keygen-pq | keygen-x25519 | to-recipient ID | encrypt R... |
//                       encrypt-passphrase PASS [logN] | decrypt (ID | pass:PASS)...>
import * as age from "age-encryption";

const [cmd, ...args] = process.argv.slice(2);
const stdin = async () => {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  return new Uint8Array(Buffer.concat(chunks));
};
const out = (b) => process.stdout.write(typeof b === "string" ? b + "\n" : b);

switch (cmd) {
  case "keygen-pq": out(await age.generateHybridIdentity()); break;
  case "keygen-x25519": out(await age.generateX25519Identity()); break;
  case "to-recipient": out(await age.identityToRecipient(args[0])); break;
  case "encrypt": {
    const e = new age.Encrypter();
    for (const r of args) e.addRecipient(r);
    out(await e.encrypt(await stdin()));
    break;
  }
  case "encrypt-passphrase": {
    const e = new age.Encrypter();
    e.setPassphrase(args[0]);
    if (args[1]) e.setScryptWorkFactor(Number(args[1]));
    out(await e.encrypt(await stdin()));
    break;
  }
  case "decrypt": {
    const d = new age.Decrypter();
    for (const a of args) a.startsWith("pass:") ? d.addPassphrase(a.slice(5)) : d.addIdentity(a);
    out(await d.decrypt(await stdin()));
    break;
  }
  default:
    console.error("unknown command");
    process.exit(2);
}
