// ML-KEM-768 encapsulation for the scripted TLS 1.3 server, from an
// implementation independent of the client's (@noble/post-quantum, installed
// by the test into a folder named by NODE_PATH).
// Usage: node mlkem768_encaps.js PUBLIC_KEY_HEX
// Prints the ciphertext and the shared secret in hex, one per line.
'use strict';
const { ml_kem768 } = require('@noble/post-quantum/ml-kem');

const publicKey = Uint8Array.from(Buffer.from(process.argv[2] || '', 'hex'));
if (publicKey.length !== 1184) {
  process.stderr.write('an ML-KEM-768 public key is 1184 bytes\n');
  process.exit(2);
}
const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey);
process.stdout.write(Buffer.from(cipherText).toString('hex') + '\n');
process.stdout.write(Buffer.from(sharedSecret).toString('hex') + '\n');
