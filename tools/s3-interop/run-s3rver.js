// Starts s3rver on a free loopback port for the interoperability test.
//
//   node run-s3rver.js <data dir> <port file>
//
// The port is written to <port file> (through a temporary file, renamed into
// place) once the server listens. The server stops when its standard input
// closes, so it never outlives the test that started it.
'use strict';

const fs = require('fs');
const S3rver = require('s3rver');

async function main() {
  const [directory, portFile] = process.argv.slice(2);
  if (!directory || !portFile) {
    console.error('usage: run-s3rver.js <data dir> <port file>');
    process.exit(2);
  }
  const server = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory });
  const { port } = await server.run();
  fs.writeFileSync(portFile + '.tmp', `${port}\n`);
  fs.renameSync(portFile + '.tmp', portFile);
  const stop = () => server.close().finally(() => process.exit(0));
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
